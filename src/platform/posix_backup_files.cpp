// POSIX append-only files and the replacing move.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "platform/posix_native.h"

namespace qv::platform {
namespace {

// A handle is the descriptor plus one: descriptor 0 is stored as 1, so null can mean that no file
// is open.
int Fd(void* handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle)) - 1;
}

void* Handle(int fd) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
}

bool SyncFolderOf(const std::string& native) {
  size_t sep = native.rfind('/');
  // "log" gives ".", "/log" gives "/" and "a/log" gives "a".
  std::string dir = sep == std::string::npos ? "." : sep == 0 ? "/" : native.substr(0, sep);
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = d >= 0 && ::fsync(d) == 0;
  if (d >= 0) ::close(d);
  return ok;
}

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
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
  // O_EXCL refuses a name that exists, even a dangling link, so an earlier file is never appended
  // to.
  int fd = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flushFolder && !SyncFolderOf(native)) {
    ::close(fd);
    return false;
  }
  // Assigning an empty object first closes whatever file out still held, whose descriptor would
  // otherwise leak.
  out = AppendFile();
  out.handle_ = Handle(fd);
  return true;
}

bool AppendFile::Append(const void* data, size_t size) {
  if (!handle_) return false;
  const char* p = static_cast<const char*>(data);
  // A write may take only part of the bytes; a later failure leaves that part in the file.
  while (size > 0) {
    ssize_t n = ::write(Fd(handle_), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AppendFile::Sync() {
  return handle_ && ::fdatasync(Fd(handle_)) == 0;
}

bool MoveReplacing(const std::u16string& from, const std::u16string& to) {
  std::string src, dst;
  // rename replaces an existing target in one step, but fails between file systems, and nothing is
  // flushed here.
  return ToNative(from, src) && ToNative(to, dst) && ::rename(src.c_str(), dst.c_str()) == 0;
}

}  // namespace qv::platform
