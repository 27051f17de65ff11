// POSIX file operations. Paths arrive as UTF-16 and go to the system as UTF-8.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/call_scope.h"
#include "platform/durable_write.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/posix_native.h"
#include "platform/temporary_names.h"

namespace qv::platform {
namespace {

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

// A folder held open, so that its entries are reached by their names alone: the
// temporary name next to a target then fits wherever the target's own name fits, however
// long the path to the folder.
class Folder {
 public:
  explicit Folder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A target split into its folder and its name, the name also as UTF-16 for the
// temporary names derived from it.
struct Target {
  std::string dir, name;
  std::u16string name16;
};

bool SplitTarget(const std::u16string& path, Target& t) {
  std::string native;
  if (!ToNative(path, native)) return false;
  const size_t sep16 = path.rfind(u'/');
  t.name16 = sep16 == std::u16string::npos ? path : path.substr(sep16 + 1);
  t.dir = DirectoryOf(native);
  t.name = native.substr(native.rfind('/') == std::string::npos ? 0 : native.rfind('/') + 1);
  return !t.name.empty() && t.name != "." && t.name != "..";
}

std::string TemporaryNative(const Target& t, unsigned slot) {
  return Utf16ToUtf8(TemporaryName(t.name16, slot));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Two looks at one file that saw it unchanged: every write moves its size or its
// modification time, and every write and change of its metadata its change time (which no
// one can set back).
bool Unchanged(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The lock a write holds on its temporary file for as long as it is open.
int Lock(int fd) {
  if (fault::NoLocksForced()) {
    errno = ENOLCK;
    return -1;
  }
  return ::flock(fd, LOCK_EX | LOCK_NB);
}

// The random-form temporary names of the target that the folder holds now. Listing a
// folder costs as much as the folder holds, so it is done only where a fixed slot could
// not do: every slot taken, or a second name of the target that no slot holds.
std::vector<std::string> ListedTemporaries(int dir, const Target& t) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    // A name of the random form is 40 bytes long.
    if (n != 40 || std::strncmp(e->d_name, ".qvtmp-", 7) != 0) continue;
    if (IsTemporaryNameOf(Utf8ToUtf16(e->d_name, n), t.name16)) names.emplace_back(e->d_name, n);
  }
  ::closedir(d);
  return names;
}

// A temporary file is removed only when it is provably an abandoned one of ours: a
// regular file of our user at that exact name, not a link to anything, and not locked by
// the write that made it (the lock goes with that process, however it ended). Only a lock
// proves that: where the file system has none, nothing is removed. Once locked, the name
// must still lead to the file: it can change no more while the lock is held, since a
// remover unlinks only what it has locked, and a writer only its own file.
bool RemoveIfAbandoned(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  struct stat now {};
  bool removed = false;
  if (::fstat(fd, &opened) == 0 && SameFile(st, opened) && Lock(fd) == 0 &&
      ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, opened)) {
    removed = ::unlinkat(dir, name.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

// Creates name afresh and claims it. A file just created is ours only once it is locked
// and the name still leads to it: between the creation and the lock another call's
// clean-up may have found it unlocked, taken it for abandoned and removed it, and that
// call's own file may stand at the name now. Without locks in the file system the file is
// taken unlocked (no clean-up removes anything there). -1 with errno EEXIST when the name
// is taken or the claim was lost.
int CreateAt(int dir, const std::string& name, mode_t mode) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  const bool held = Lock(fd) == 0 || (errno != EWOULDBLOCK && errno != EINTR);
  struct stat own {};
  struct stat now {};
  if (held && ::fstat(fd, &own) == 0 &&
      ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(own, now)) {
    return fd;
  }
  // The name is not ours now, whatever stands there: it is left alone.
  ::close(fd);
  errno = EEXIST;
  return -1;
}

// Creates a fresh temporary file for the target, locked for as long as it is open. A
// taken slot is freed when it holds an abandoned file of ours, and passed over otherwise;
// with every slot taken, the name gets a random part that no one can have laid in wait.
int CreateTemporary(int dir, const Target& t, mode_t mode, std::string& name) {
  for (unsigned slot = 0; slot < kTemporarySlots; ++slot) {
    name = TemporaryNative(t, slot);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = CreateAt(dir, name, mode);
      if (fd >= 0) return fd;
      // Any other failure (no room, no permission) is the same for every slot.
      if (errno != EEXIST) return -1;
      if (!RemoveIfAbandoned(dir, name)) break;
    }
  }
  for (const std::string& listed : ListedTemporaries(dir, t)) RemoveIfAbandoned(dir, listed);
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t random = 0;
    if (!RandomBytes(&random, sizeof random)) return -1;
    name = Utf16ToUtf8(RandomTemporaryName(t.name16, random));
    const int fd = CreateAt(dir, name, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void RemoveAbandonedTemporaries(int dir, const Target& t) {
  for (unsigned slot = 0; slot < kTemporarySlots; ++slot) {
    RemoveIfAbandoned(dir, TemporaryNative(t, slot));
  }
}

// The temporary names of the target that are second names of the file at the target's
// name (target, as looked at without following a link): fixed slots first, the folder
// listed only when the file has more names than those account for.
std::vector<std::string> SecondNames(int dir, const Target& t, const struct stat& target) {
  std::vector<std::string> names;
  if (!S_ISREG(target.st_mode) || target.st_nlink < 2) return names;
  auto add = [&](const std::string& temp) {
    struct stat st {};
    if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, target)) {
      names.push_back(temp);
    }
  };
  for (unsigned slot = 0; slot < kTemporarySlots; ++slot) add(TemporaryNative(t, slot));
  if (names.size() + 1 < target.st_nlink) {
    for (const std::string& listed : ListedTemporaries(dir, t)) add(listed);
  }
  return names;
}

// A copying move stopped after it removed the source and before it removed its temporary
// name, or whose removal of that name failed, leaves the name as a second name of the
// moved file: it is removed when it is still the very file at the target's name, so that
// nothing of the data goes with it.
void RemoveSecondNames(const std::string& dst, const std::u16string& to) {
  // Most targets have one name (a torrent's entries moved by an earlier call): one look.
  struct stat first {};
  if (::lstat(dst.c_str(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_nlink < 2) return;
  Target t;
  if (!SplitTarget(to, t)) return;
  Folder dir(t.dir);
  struct stat target {};
  if (!dir || ::fstatat(dir.fd(), t.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) return;
  for (const std::string& temp : SecondNames(dir.fd(), t, target)) {
    struct stat now {};
    if (::fstatat(dir.fd(), temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(now, target)) {
      ::unlinkat(dir.fd(), temp.c_str(), 0);
    }
  }
}

// Gives the new file fd the permission bits of like and, where this process may give
// files away, its owner and group (a refusal is expected of any other process, and then
// the group alone is tried, which a user may give to a group of theirs). The special bits
// go only with the owner.
bool TakeAccess(int fd, const struct stat& like) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return false;
  bool owned = own.st_uid == like.st_uid;
  if (!owned || own.st_gid != like.st_gid) {
    if (::fchown(fd, like.st_uid, like.st_gid) == 0) {
      owned = true;
    } else if (errno != EPERM) {
      return false;
    } else if (own.st_gid != like.st_gid &&
               ::fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0 && errno != EPERM) {
      return false;
    }
  }
  return ::fchmod(fd, like.st_mode & (owned ? 07777 : 0777)) == 0;
}

// Byte for byte equality of two open regular files of the same size.
bool SameContent(int a, int b) {
  static constexpr size_t kBlock = 1 << 16;
  std::vector<char> x(kBlock), y(kBlock);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(a, x.data(), kBlock, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = ::pread(b, y.data() + got, static_cast<size_t>(n - got), at + got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

int OpenRegular(const std::string& native, int flags);

// The source of a copy: only a regular file, never waiting on a FIFO, and a link is not
// followed (the rename this copy stands in for would move the link itself, never its
// target's data). On failure errno is ENOENT or ENOTDIR only when nothing is there.
bool OpenSource(const std::string& path, int& fd, struct stat& st) {
  errno = 0;
  fd = OpenRegular(path, O_RDONLY | O_NOFOLLOW);
  if (fd >= 0 && ::fstat(fd, &st) == 0) return true;
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (errno != ENOENT && errno != ENOTDIR) errno = EINVAL;
  return false;
}

// The target is there and a temporary file of ours is a second name of it: an earlier
// move put its copy in place and was stopped before the source was removed. The move is
// finished when the source still holds exactly the bytes that were copied.
MoveOutcome FinishPlacedCopy(const std::string& src, int dir, const std::string& temp,
                             const struct stat& target) {
  int in = -1;
  struct stat st {};
  MoveOutcome outcome = MoveOutcome::kTargetExists;
  if (!OpenSource(src, in, st)) {
    if (errno == ENOENT) outcome = MoveOutcome::kSourceMissing;
  } else {
    const int placed = ::openat(dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    const bool same = placed >= 0 && ::fstat(placed, &opened) == 0 && SameFile(opened, target) &&
                      st.st_size == target.st_size && SameContent(in, placed);
    if (placed >= 0) ::close(placed);
    ::close(in);
    if (same) {
      if (fault::ShouldFail()) return MoveOutcome::kFailed;
      if (::unlink(src.c_str()) != 0) return MoveOutcome::kFailed;
      outcome = MoveOutcome::kMoved;
    }
  }
  // Only a second name of the target is removed here: nothing of the data goes with it.
  struct stat now {};
  if (::fstatat(dir, temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, target)) {
    ::unlinkat(dir, temp.c_str(), 0);
  }
  return outcome;
}

enum class Placed { kRenamed, kLinked, kExists, kFailed };

// Puts the temporary file in place under the target's name without replacing anything.
// A hard link keeps the temporary name as a second name of the target until the source
// is gone, which is how a later move recognises a copy that was already in place.
Placed PlaceTemporary(int dir, const std::string& temp, const std::string& name) {
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0) return Placed::kLinked;
  if (errno == EEXIST) return Placed::kExists;
#if defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, dir, temp.c_str(), dir, name.c_str(), kNoReplace) == 0) {
    return Placed::kRenamed;
  }
  if (errno == EEXIST) return Placed::kExists;
  if (errno != EINVAL && errno != ENOSYS) return Placed::kFailed;
#endif
  // A file system with neither (some network and FUSE file systems): a look, then the
  // rename. Only a name created in between by someone else could be replaced.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Placed::kExists;
  if (errno != ENOENT) return Placed::kFailed;
  return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? Placed::kRenamed : Placed::kFailed;
}

bool WriteAllAt(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// Copies every byte of the source to the same offset of the copy and gives the copy the
// source's length. A sparse source stays sparse: only its data is copied, found by
// SEEK_DATA and SEEK_HOLE (a file system that cannot tell holes reports all of the file
// as data, and a failing look copies the rest whole).
bool CopyAll(int in, int out) {
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    off_t hole = -1;
    if (data < 0 && errno == ENXIO) break;  // only a hole from here to the end
    if (data >= 0) hole = ::lseek(in, data, SEEK_HOLE);
    if (data < 0 || hole < 0) {
      data = at;
      hole = -1;
    }
    for (at = data; hole < 0 || at < hole;) {
      const size_t want =
          hole < 0 ? sizeof buf : std::min<size_t>(sizeof buf, static_cast<size_t>(hole - at));
      const ssize_t n = ::pread(in, buf, want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return ::ftruncate(out, at) == 0;
      if (fault::ShouldFail()) return false;
      if (!WriteAllAt(out, buf, static_cast<size_t>(n), at)) return false;
      at += n;
    }
  }
  const off_t end = ::lseek(in, 0, SEEK_END);
  return end >= 0 && ::ftruncate(out, end) == 0;
}

// The copy stands in for a rename, which would keep the file's owner, permission bits
// and times.
bool KeepAttributes(int out, const struct stat& source) {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  return TakeAccess(out, source) && ::futimens(out, times) == 0;
}

// The source stayed what was copied, and its name still leads to it: only then may the
// name go. A writer still appending to it (an engine left running) moves its size or its
// times, and a file put at its name is another file.
bool SourceUnchanged(int in, const std::string& src, const struct stat& copied) {
  struct stat now {};
  struct stat named {};
  const bool same = ::fstat(in, &now) == 0 && Unchanged(copied, now) &&
                    ::lstat(src.c_str(), &named) == 0 && SameFile(named, copied);
  if (!same) errno = EBUSY;
  return same;
}

// The move of a file to another volume. Every step that can fail before the source is
// removed leaves the source as it was and removes what this call made; nothing but a
// complete, flushed copy ever carries the target's name.
MoveOutcome CopyAcross(const std::string& src, const std::u16string& to) {
  Target t;
  if (!SplitTarget(to, t)) return MoveOutcome::kFailed;
  Folder dir(t.dir);
  if (!dir) {
    struct stat st {};
    const bool sourceMissing =
        ::lstat(src.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    return sourceMissing ? MoveOutcome::kSourceMissing : MoveOutcome::kFailed;
  }
  struct stat target {};
  const bool targetThere = ::fstatat(dir.fd(), t.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (!targetThere && errno != ENOENT) return MoveOutcome::kFailed;
  if (targetThere) {
    const std::vector<std::string> second = SecondNames(dir.fd(), t, target);
    if (!second.empty()) return FinishPlacedCopy(src, dir.fd(), second.front(), target);
  }
  RemoveAbandonedTemporaries(dir.fd(), t);

  if (fault::ShouldFail()) return MoveOutcome::kFailed;
  int in = -1;
  struct stat st {};
  if (!OpenSource(src, in, st)) {
    return errno == ENOENT || errno == ENOTDIR ? MoveOutcome::kSourceMissing : MoveOutcome::kFailed;
  }
  if (targetThere) {
    ::close(in);
    return MoveOutcome::kTargetExists;
  }
  std::string temp;
  const int out = fault::ShouldFail() ? -1 : CreateTemporary(dir.fd(), t, st.st_mode & 0777, temp);
  if (out < 0) {
    RecordFailure("create", to, errno);
    ::close(in);
    return MoveOutcome::kFailed;
  }
  bool ok = CopyAll(in, out) && KeepAttributes(out, st) && !fault::ShouldFail() &&
            ::fsync(out) == 0 && SourceUnchanged(in, src, st);
  if (!ok) RecordFailure("copy", to, errno);
  const Placed placed =
      ok && !fault::ShouldFail() ? PlaceTemporary(dir.fd(), temp, t.name) : Placed::kFailed;
  ok = placed == Placed::kRenamed || placed == Placed::kLinked;
  // The copy must be on disk under its name before the source may go, and the source must
  // still be what was copied: looked at once more right before its name goes.
  ok = ok && !fault::ShouldFail() && ::fsync(dir.fd()) == 0;
  ok = ok && !fault::ShouldFail();
  if (ok && !(SourceUnchanged(in, src, st) && ::unlink(src.c_str()) == 0)) {
    RecordFailure("remove", src, errno);
    ok = false;
  }
  ::close(in);
  // A copy in place that could not be taken back keeps its temporary second name: that
  // name is the only sign that the file at the target is our copy, by which the next move
  // finishes it (FinishPlacedCopy) instead of leaving the source beside it for good.
  bool keepSecondName = false;
  if (!ok && (placed == Placed::kRenamed || placed == Placed::kLinked)) {
    // Put in place but the source could not go: the copy is taken back, so that the
    // move either happened or did not. Should the source have vanished meanwhile, the
    // copy is all there is and stays.
    struct stat own {};
    struct stat now {};
    struct stat source {};
    const bool sourceThere = ::lstat(src.c_str(), &source) == 0;
    if (!sourceThere) {
      ok = true;
    } else if (::fstat(out, &own) == 0 &&
               ::fstatat(dir.fd(), t.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
               SameFile(own, now)) {
      keepSecondName = ::unlinkat(dir.fd(), t.name.c_str(), 0) != 0 && placed == Placed::kLinked;
    }
  }
  if (placed != Placed::kRenamed && !keepSecondName) ::unlinkat(dir.fd(), temp.c_str(), 0);
  ::close(out);
  if (ok) return MoveOutcome::kMoved;
  return placed == Placed::kExists ? MoveOutcome::kTargetExists : MoveOutcome::kFailed;
}

// On a file system that renames but has neither the no-replace rename nor hard links.
MoveOutcome RenameIfAbsent(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return MoveOutcome::kTargetExists;
  if (errno != ENOENT) return MoveOutcome::kFailed;
  if (::rename(src.c_str(), dst.c_str()) == 0) return MoveOutcome::kMoved;
  return ReasonOf(errno);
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

namespace {

bool WriteAt(int fd, off_t at, const uint8_t* data, size_t size) {
  return ::lseek(fd, at, SEEK_SET) == at && WriteAll(fd, data, size);
}

// A durable write's body goes out in pieces of this size, each handed to the disk as soon
// as it is in the page cache: the final flush then waits for the tail alone, not for all
// of the file to start its way then. Small enough that the disk starts early, large enough
// that the extra calls cost nothing next to the copy.
constexpr size_t kWritebackPiece = size_t{4} << 20;

// Starts the disk writing the given bytes of fd without waiting for it. Only a hint: the
// flush that follows decides, so a system without it, or a refusal, changes nothing.
void StartWriteback(int fd, off_t at, size_t size) {
#if defined(__linux__)
  ::sync_file_range(fd, at, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)at;
  (void)size;
#endif
}

// Writes the pieces in order from the descriptor's position (at), starting the disk on
// each kWritebackPiece of them as it goes.
bool WriteBody(int fd, off_t at, const BytePiece* body, size_t pieces) {
  off_t started = at;
  for (size_t i = 0; i < pieces; ++i) {
    const uint8_t* data = body[i].data;
    size_t left = body[i].size;
    while (left > 0) {
      const size_t n = std::min(left, kWritebackPiece - static_cast<size_t>(at - started));
      if (!WriteAll(fd, data, n)) return false;
      data += n;
      left -= n;
      at += static_cast<off_t>(n);
      if (static_cast<size_t>(at - started) == kWritebackPiece) {
        StartWriteback(fd, started, kWritebackPiece);
        started = at;
      }
    }
  }
  return true;
}

}  // namespace

// The header, when there is one, is written after the body, so that whoever makes it may
// take until the body is on its way.
bool WriteDurable(const std::u16string& path, size_t headerSize, const BytePiece* body,
                  size_t pieces, const std::function<bool(uint8_t*)>* header,
                  const std::u16string& accessOf) {
  if (fault::ShouldFail()) return false;
  Target t;
  if (!SplitTarget(path, t)) return false;
  struct stat like {};
  const bool keep = !accessOf.empty();
  std::string likeNative;
  if (keep && (!ToNative(accessOf, likeNative) || ::stat(likeNative.c_str(), &like) != 0)) {
    RecordFailure("create", accessOf, errno);
    return false;
  }
  Folder dir(t.dir);
  if (!dir) RecordFailure("create", path, errno);
  if (!dir) return false;
  RemoveAbandonedTemporaries(dir.fd(), t);
  std::string temp;
  // A file that is to be as private as another starts private: no one opens it before its
  // access is given.
  const int fd = CreateTemporary(dir.fd(), t, keep ? 0600 : 0666, temp);
  if (fd < 0) RecordFailure("create", path, errno);
  if (fd < 0) return false;
  bool ok = !keep || TakeAccess(fd, like);
  ok = ok && (headerSize == 0 || ::lseek(fd, static_cast<off_t>(headerSize), SEEK_SET) >= 0);
  ok = ok && WriteBody(fd, static_cast<off_t>(headerSize), body, pieces);
  if (ok && header) {
    std::vector<uint8_t> bytes(headerSize);
    ok = *header && (*header)(bytes.data()) && WriteAt(fd, 0, bytes.data(), bytes.size());
  }
  ok = ok && ::fsync(fd) == 0;
  if (ok && fault::ShouldFail()) ok = false;
  // Renamed while still open and locked, so that no other call takes it for abandoned.
  if (ok) ok = ::renameat(dir.fd(), temp.c_str(), dir.fd(), t.name.c_str()) == 0;
  if (!ok) RecordFailure("write", path, errno);
  if (!ok) ::unlinkat(dir.fd(), temp.c_str(), 0);
  ::close(fd);
  // The rename is durable only once the folder entry reaches the disk.
  return ok && ::fsync(dir.fd()) == 0;
}

EntryKind FindEntry(const std::u16string& path) {
  bool lookFailed = false;
  return FindEntry(path, lookFailed);
}

EntryKind FindEntry(const std::u16string& path, bool& lookFailed) {
  lookFailed = true;
  if (fault::ShouldFail()) return EntryKind::kNone;
  std::string native;
  lookFailed = false;
  // A name that is not valid UTF-16, or holds a zero unit, is no file's.
  if (!ToNative(path, native)) return EntryKind::kNone;
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) {
    // As NodeAt: one name longer than the file system holds names nothing.
    lookFailed = errno != ENOENT && errno != ENOTDIR &&
                 !(errno == ENAMETOOLONG && native.size() < PATH_MAX);
    return EntryKind::kNone;
  }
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
  // Closed however the listing ends: memory running out while the names are gathered
  // must not leave the host a descriptor short.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (struct dirent* e = ::readdir(d)) {
    std::u16string name = Utf8ToUtf16(e->d_name, std::strlen(e->d_name));
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

namespace {

MoveOutcome Move(const std::u16string& from, const std::u16string& to, bool flush) {
  if (fault::ShouldFail()) return MoveOutcome::kFailed;
  std::string src, dst;
  if (!ToNative(from, src) || !ToNative(to, dst)) return MoveOutcome::kFailed;
  if (fault::CopyFallbackForced()) return CopyAcross(src, to);
  bool unsupported = false;
  if (RenameNoReplace(src.c_str(), dst.c_str(), unsupported)) {
    if (flush) SyncDirectory(DirectoryOf(dst));
    return MoveOutcome::kMoved;
  }
  // errno is that of the last call tried: renameat2, or link on the fallback.
  const int err = errno;
  if (err == EXDEV) return CopyAcross(src, to);
  if (unsupported) return RenameIfAbsent(src, dst);
  if (err == ENOENT) RemoveSecondNames(dst, to);
  if (err == EEXIST) {
    // Both names of one file: a move by hard link was stopped before it removed the
    // source's name, and removing it now finishes that move.
    struct stat a {};
    struct stat b {};
    if (::lstat(src.c_str(), &a) == 0 && ::lstat(dst.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
        SameFile(a, b) && ::unlink(src.c_str()) == 0) {
      return MoveOutcome::kMoved;
    }
  }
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

bool SameFileOrBytes(const std::u16string& a, const std::u16string& b) {
  if (fault::ShouldFail()) return false;
  std::string na, nb;
  if (!ToNative(a, na) || !ToNative(b, nb)) return false;
  const int fa = OpenRegular(na, O_RDONLY | O_NOFOLLOW);
  if (fa < 0) return false;
  const int fb = OpenRegular(nb, O_RDONLY | O_NOFOLLOW);
  struct stat sa {};
  struct stat sb {};
  const bool same = fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 &&
                    (SameFile(sa, sb) || (sa.st_size == sb.st_size && SameContent(fa, fb)));
  if (fb >= 0) ::close(fb);
  ::close(fa);
  return same;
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
