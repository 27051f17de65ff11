// Windows advisory file locks: a byte-range lock (LockFileEx), which the system drops with
// the handle, so also when the process is ended.
#include <windows.h>

#include <string>

#include "platform_tool/files.h"

namespace qv::platform {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_) ::CloseHandle(handle_);
}

FileLock::Outcome FileLock::Take(const std::u16string& path, FileLock& out) {
  if (path.empty() || path.find(u'\0') != std::u16string::npos) return Outcome::kFailed;
  std::wstring native(path.begin(), path.end());
  // Every sharing allowed, so that the lock never keeps anyone from the folder's files;
  // a reparse point at the name is opened as itself and then refused.
  HANDLE h = ::CreateFileW(
      native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Outcome::kFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    ::CloseHandle(h);
    return Outcome::kFailed;
  }
  // A lock beyond the end of the file is allowed, and one far beyond it keeps the bytes
  // readable (a Windows range lock is binding on reads of its range).
  OVERLAPPED at{};
  at.OffsetHigh = 0x7fffffff;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const bool held = ::GetLastError() == ERROR_LOCK_VIOLATION;
    ::CloseHandle(h);
    return held ? Outcome::kHeld : Outcome::kFailed;
  }
  out = FileLock();
  out.handle_ = h;
  return Outcome::kLocked;
}

}  // namespace qv::platform
