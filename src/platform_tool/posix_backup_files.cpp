// POSIX file operations of the tool's backup: append-only files, the replacing move, hard
// links, folder times, owners given away, and the process id.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/call_scope.h"
#include "platform/fault.h"
#include "platform/posix_native.h"
#include "platform_tool/files.h"

namespace qv::platform {
namespace {

// A handle is the descriptor plus one, so that null can mean "no file" although 0 is a valid
// descriptor: descriptor 0 is kept as 1, descriptor 5 as 6.
int Fd(void* handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1;
}

void* Handle(int fd) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

// Flushes the folder that holds native, since fsync on a file need not make its name durable.
// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
bool SyncFolderOf(const std::string& native) {
  size_t sep = native.rfind('/');
  std::string dir = sep == std::string::npos ? "." : sep == 0 ? "/" : native.substr(0, sep);
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = d >= 0 && ::fsync(d) == 0;
  if (d >= 0) ::close(d);
  return ok;
}

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    if (handle_) ::close(Fd(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_) ::close(Fd(handle_));
}

bool AppendFile::Create(const std::u16string& path, AppendFile& out, bool flushFolder) {
  std::string native;
  if (!ToNative(path, native)) return false;
  // O_EXCL makes an existing name an error, a symbolic link included; O_APPEND makes the kernel
  // place each write at the current end.
  int fd = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flushFolder && !SyncFolderOf(native)) {
    ::close(fd);
    return false;
  }
  // Closes whatever file out held; until here a failure leaves out untouched.
  out = AppendFile();
  out.handle_ = Handle(fd);
  return true;
}

bool AppendFile::Append(const void* data, size_t size) {
  if (!handle_) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. When a
    // later write fails, the bytes already written stay in the file.
    ssize_t n = ::write(Fd(handle_), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendFile::Sync() {
  // fdatasync also flushes the new file size, which reading the appended bytes back needs, but may
  // skip the times.
  return handle_ && ::fdatasync(Fd(handle_)) == 0;
}

bool MoveReplacing(const std::u16string& from, const std::u16string& to) {
  std::string src, dst;
  return ToNative(from, src) && ToNative(to, dst) && ::rename(src.c_str(), dst.c_str()) == 0;
}

bool AddHardLink(const std::u16string& existing, const std::u16string& link) {
  if (fault::ShouldFail()) return false;
  std::string src, dst;
  if (!ToNative(existing, src) || !ToNative(link, dst)) return false;
  // The comma operator records the failure with errno, then yields false.
  if (::link(src.c_str(), dst.c_str()) != 0) return RecordFailure("link", link, errno), false;
  return true;
}

bool GetFolderTime(const std::u16string& folder, int64_t& nanoseconds) {
  std::string native;
  struct stat st {};
  if (!ToNative(folder, native) || ::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;
  }
  nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool SetFolderTime(const std::u16string& folder, int64_t nanoseconds) {
  std::string native;
  struct stat st {};
  if (!ToNative(folder, native) || ::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;
  }
  struct timespec times[2] = {};
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  // Before 1970 the remainder is negative, and the nanoseconds must not be.
  if (times[1].tv_nsec < 0) {
    // For -1 ns the division gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
    times[1].tv_nsec += 1000000000;
    --times[1].tv_sec;
  }
  return ::utimensat(AT_FDCWD, native.c_str(), times, 0) == 0;
}

// lchown changes a symbolic link itself, not the file it points to.
bool SetOwner(const std::u16string& path, uint32_t user, uint32_t group) {
  std::string native;
  return ToNative(path, native) &&
         ::lchown(native.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group)) == 0;
}

uint64_t ProcessId() {
  return static_cast<uint64_t>(::getpid());
}

std::u16string SystemSpelling(const std::u16string& path) {
  return path;
}

}  // namespace qv::platform
