// POSIX file operations. Paths arrive as UTF-16 and go to the system as UTF-8.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "torrent/text.h"

namespace qv::platform {
namespace {

// An empty result for a non-empty path means the name is not valid UTF-16: such a name
// cannot exist on this system, so it must never turn into "" (the current folder).
bool ToNative(const std::u16string& path, std::string& out) {
  out = Utf16ToUtf8(path);
  if (path.empty() || out.empty()) return false;
  return out.find('\0') == std::string::npos;
}

std::string NativeOrEmpty(const std::u16string& path) {
  std::string n;
  return ToNative(path, n) ? n : std::string();
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t sep = path.rfind('/');
  if (sep == std::string::npos) return ".";
  if (sep == 0) return "/";
  return path.substr(0, sep);
}

bool SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RecordFailure("flush", dir, errno);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  if (!ok) RecordFailure("flush", dir, errno);
  ::close(fd);
  return ok;
}

bool RenameNoReplace(const char* from, const char* to, bool& unsupported) {
  unsupported = false;
#if defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kNoReplace) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without renameat2: a hard link fails when the target exists.
  if (::link(from, to) == 0) {
    ::unlink(from);
    return true;
  }
  unsupported = errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP;
  return false;
}

MoveOutcome ReasonOf(int err) {
  if (err == ENOENT) return MoveOutcome::kSourceMissing;
  if (err == EEXIST) return MoveOutcome::kTargetExists;
  return MoveOutcome::kFailed;
}

MoveOutcome CopyThenRemove(const std::string& from, const std::string& to) {
  // Only a regular file is copied, whatever took the source's place since it was looked
  // at: the open never waits on a FIFO, and a link is not followed (the rename this copy
  // stands in for would move the link itself, never its target's data).
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return ReasonOf(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return MoveOutcome::kFailed;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    RecordFailure("create", to, errno);
    // The source is there, so a missing folder of the target is not a missing source.
    const MoveOutcome reason = errno == EEXIST ? MoveOutcome::kTargetExists : MoveOutcome::kFailed;
    ::close(in);
    return reason;
  }
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (!ok) {
    RecordFailure("copy", to, errno);
    ::unlink(to.c_str());
    return MoveOutcome::kFailed;
  }
  SyncDirectory(DirectoryOf(to));
  return ::unlink(from.c_str()) == 0 ? MoveOutcome::kMoved : MoveOutcome::kFailed;
}

// Opening a FIFO waits for its other end, and a device can do anything: the open is made
// without waiting, and only a regular file is kept, in blocking mode again so that reads
// and writes behave as for any file. A symbolic link is followed: a user's file may live
// behind one, and reading it changes nothing.
int OpenRegular(const std::string& native, int flags) {
  const int fd = ::open(native.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  const int status = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 ||
      ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_) ::fclose(static_cast<FILE*>(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

File::~File() {
  if (handle_) ::fclose(static_cast<FILE*>(handle_));
}

File File::Open(const std::u16string& path, Mode mode) {
  File f;
  if (fault::ShouldFail()) return f;
  std::string native;
  if (!ToNative(path, native)) return f;
  const int flags = mode == Mode::kRead ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
  const int fd = OpenRegular(native, flags);
  if (fd < 0) return f;
  f.handle_ = ::fdopen(fd, mode == Mode::kRead ? "rb" : "wb");
  if (!f.handle_) ::close(fd);
  return f;
}

bool File::SizeBySeek(int64_t& size) {
  if (!handle_) return false;
  FILE* fp = static_cast<FILE*>(handle_);
  if (::fseeko(fp, 0, SEEK_END) != 0) return false;
  off_t pos = ::ftello(fp);
  if (pos < 0) return false;
  size = pos;
  return true;
}

bool File::Seek(int64_t offset) {
  return handle_ && ::fseeko(static_cast<FILE*>(handle_), offset, SEEK_SET) == 0;
}

size_t File::Read(void* buffer, size_t n) {
  if (!handle_ || fault::ShouldFail()) return 0;
  return ::fread(buffer, 1, n, static_cast<FILE*>(handle_));
}

size_t File::Write(const void* buffer, size_t n) {
  if (!handle_ || fault::ShouldFail()) return 0;
  return ::fwrite(buffer, 1, n, static_cast<FILE*>(handle_));
}

bool ReadFileShared(const std::u16string& path, uint64_t limitExclusive,
                    std::vector<uint8_t>& out) {
  out.clear();
  if (fault::ShouldFail()) return false;
  std::string native;
  if (!ToNative(path, native)) return false;
  int fd = OpenRegular(native, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < limitExclusive;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out.size();
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

bool WriteFileDurable(const std::u16string& path, const uint8_t* data, size_t size) {
  if (fault::ShouldFail()) return false;
  std::string native;
  if (!ToNative(path, native)) return false;
  static std::atomic<uint64_t> serial{0};
  std::string temp =
      native + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) RecordFailure("create", temp, errno);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && fault::ShouldFail()) ok = false;
  if (ok) ok = ::rename(temp.c_str(), native.c_str()) == 0;
  if (!ok) {
    RecordFailure("write", path, errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename is durable only once the folder entry reaches the disk.
  return SyncDirectory(DirectoryOf(native));
}

EntryKind FindEntry(const std::u16string& path) {
  if (fault::ShouldFail()) return EntryKind::kNone;
  std::string native;
  if (!ToNative(path, native)) return EntryKind::kNone;
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return EntryKind::kNone;
  return S_ISDIR(st.st_mode) ? EntryKind::kDirectory : EntryKind::kFile;
}

NodeKind NodeAt(const std::u16string& path) {
  if (fault::ShouldFail()) return NodeKind::kUnknown;
  std::string native;
  // A name with a zero unit, or not valid UTF-16, cannot be a file's: a torrent may still
  // list one, and the old engine wrote no file there.
  if (!ToNative(path, native)) return path.empty() ? NodeKind::kUnknown : NodeKind::kMissing;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return NodeKind::kMissing;
    // A path the system takes whole, one of whose names is longer than its file system
    // holds, names nothing: no file can be there (a torrent may list a file whose
    // temporary name is such). A path too long to pass may still lead to a file.
    if (errno == ENAMETOOLONG && native.size() < PATH_MAX) return NodeKind::kMissing;
    return NodeKind::kUnknown;
  }
  return S_ISREG(st.st_mode) ? NodeKind::kRegular : NodeKind::kOther;
}

bool IsAbsent(const std::u16string& path) {
  if (fault::ShouldFail()) return false;
  std::string native;
  if (!ToNative(path, native)) return false;
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

std::vector<std::u16string> ListBySuffix(const std::u16string& dir, const std::u16string& suffix) {
  std::vector<std::u16string> names;
  if (fault::ShouldFail()) return names;
  std::string native = dir.empty() ? std::string(".") : NativeOrEmpty(dir);
  if (native.empty()) return names;
  DIR* d = ::opendir(native.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::u16string name = Utf8ToUtf16(e->d_name, std::strlen(e->d_name));
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(d);
  return names;
}

namespace {

MoveOutcome Move(const std::u16string& from, const std::u16string& to, bool flush) {
  if (fault::ShouldFail()) return MoveOutcome::kFailed;
  std::string src, dst;
  if (!ToNative(from, src) || !ToNative(to, dst)) return MoveOutcome::kFailed;
  bool unsupported = false;
  if (RenameNoReplace(src.c_str(), dst.c_str(), unsupported)) {
    if (flush) SyncDirectory(DirectoryOf(dst));
    return MoveOutcome::kMoved;
  }
  // errno is that of the last call tried: renameat2, or link on the fallback.
  const int err = errno;
  if (err == EXDEV || unsupported) return CopyThenRemove(src, dst);
  RecordFailure("move", from, err);
  // ENOENT also stands for a missing folder of the target; within one folder that is the
  // source's folder, elsewhere only a look at the source tells the two apart.
  if (err == ENOENT && DirectoryOf(src) != DirectoryOf(dst)) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      return MoveOutcome::kFailed;
    }
  }
  return ReasonOf(err);
}

}  // namespace

MoveOutcome MoveNoReplaceWithReason(const std::u16string& from, const std::u16string& to) {
  return Move(from, to, true);
}

MoveOutcome MoveNoReplaceUnflushed(const std::u16string& from, const std::u16string& to) {
  return Move(from, to, false);
}

bool FlushFolder(const std::u16string& dir) {
  if (fault::ShouldFail()) return false;
  if (dir.empty()) return SyncDirectory(".");
  std::string native;
  if (!ToNative(dir, native)) return false;
  return SyncDirectory(native);
}

bool MoveNoReplace(const std::u16string& from, const std::u16string& to) {
  return MoveNoReplaceWithReason(from, to) == MoveOutcome::kMoved;
}

bool RemoveFile(const std::u16string& path) {
  if (fault::ShouldFail()) return false;
  std::string native;
  if (!ToNative(path, native)) return false;
  if (::unlink(native.c_str()) != 0) return RecordFailure("remove", path, errno), false;
  SyncDirectory(DirectoryOf(native));
  return true;
}

}  // namespace qv::platform
