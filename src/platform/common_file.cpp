// The members of File that are the same on every system: the handle is a C stream once
// opened, and only the opening (names, sharing, what counts as a regular file) and the
// 64-bit seek differ.
#include <cstdio>

#include "platform/fault.h"
#include "platform/files.h"

namespace qv::platform {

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

size_t File::Read(void* buffer, size_t n) {
  if (!handle_ || fault::ShouldFail()) return 0;
  return ::fread(buffer, 1, n, static_cast<FILE*>(handle_));
}

size_t File::Write(const void* buffer, size_t n) {
  if (!handle_ || fault::ShouldFail()) return 0;
  return ::fwrite(buffer, 1, n, static_cast<FILE*>(handle_));
}

}  // namespace qv::platform
