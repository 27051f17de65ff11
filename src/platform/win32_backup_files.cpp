// Windows append-only files and the replacing move.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32_long_form.h"

namespace qv::platform {

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_) ::CloseHandle(handle_);
}

bool AppendFile::Create(const std::u16string& path, AppendFile& out, bool) {
  std::wstring native;
  if (!SystemName(path, native)) return false;
  // NTFS journals the new name; Sync flushes what was appended. The file is new and only
  // this handle writes it, so writes at the file pointer are appends (and FlushFileBuffers
  // wants GENERIC_WRITE, which FILE_APPEND_DATA alone is not).
  HANDLE h = ::CreateFileW(native.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out = AppendFile();
  out.handle_ = h;
  return true;
}

bool AppendFile::Append(const void* data, size_t size) {
  return handle_ && WriteAll(handle_, static_cast<const uint8_t*>(data), size);
}

bool AppendFile::Sync() {
  return handle_ && ::FlushFileBuffers(handle_) != 0;
}

bool MoveReplacing(const std::u16string& from, const std::u16string& to) {
  std::wstring src, dst;
  if (!SystemName(from, src) || !SystemName(to, dst)) return false;
  return ::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace qv::platform
