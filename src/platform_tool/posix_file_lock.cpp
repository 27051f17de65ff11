// POSIX advisory file locks (flock), which the kernel drops with the last descriptor of
// the open file, so also when the process is killed.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix_native.h"
#include "platform_tool/files.h"

namespace qv::platform {
namespace {

int Fd(void* handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1;
}

void* Handle(int fd) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_) ::close(Fd(handle_));
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_) ::close(Fd(handle_));
}

FileLock::Outcome FileLock::Take(const std::u16string& path, FileLock& out) {
  std::string native;
  if (!ToNative(path, native)) return Outcome::kFailed;
  // Read access is all flock needs; without O_NONBLOCK a FIFO planted at the name would
  // hold the open until a writer came.
  int fd = ::open(native.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Outcome::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Outcome::kFailed;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Outcome::kHeld : Outcome::kFailed;
  }
  out = FileLock();
  out.handle_ = Handle(fd);
  return Outcome::kLocked;
}

}  // namespace qv::platform
