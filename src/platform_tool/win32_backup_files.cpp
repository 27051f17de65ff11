// Windows file operations of the tool's backup: append-only files, the replacing move,
// hard links, folder times, and the process id; files carry no POSIX owner here.
#include <windows.h>

#include <string>

#include "platform/call_scope.h"
#include "platform/fault.h"
#include "platform/win32_long_form.h"
#include "platform_tool/files.h"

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

bool AddHardLink(const std::u16string& existing, const std::u16string& link) {
  if (fault::ShouldFail()) return false;
  std::wstring src, dst;
  if (!SystemName(existing, src) || !SystemName(link, dst)) return false;
  if (!::CreateHardLinkW(dst.c_str(), src.c_str(), nullptr)) {
    RecordFailure("link", link, static_cast<int>(::GetLastError()));
    return false;
  }
  return true;
}

namespace {

// 100-ns intervals from 1601 to 1970.
constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// A folder opened for its times (a folder opens only with backup semantics).
HANDLE OpenFolder(const std::u16string& folder, DWORD access) {
  std::wstring native;
  if (!SystemName(folder, native)) return INVALID_HANDLE_VALUE;
  HANDLE h = ::CreateFileW(native.c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (h != INVALID_HANDLE_VALUE && (!::GetFileInformationByHandle(h, &info) ||
                                    !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

bool GetFolderTime(const std::u16string& folder, int64_t& nanoseconds) {
  HANDLE h = OpenFolder(folder, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME written{};
  const bool ok = ::GetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  if (!ok) return false;
  const int64_t units = static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) |
                                             written.dwLowDateTime);
  nanoseconds = (units - kFileTimeOf1970) * 100;
  return true;
}

bool SetFolderTime(const std::u16string& folder, int64_t nanoseconds) {
  HANDLE h = OpenFolder(folder, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  const int64_t units = nanoseconds / 100 + kFileTimeOf1970;
  FILETIME written{};
  written.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) & 0xffffffffu);
  written.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  return ok;
}

bool SetOwner(const std::u16string&, uint32_t, uint32_t) {
  return false;
}

uint64_t ProcessId() {
  return ::GetCurrentProcessId();
}

std::u16string SystemSpelling(const std::u16string& path) {
  std::wstring name;
  if (!SystemName(path, name)) return path;
  return std::u16string(name.begin(), name.end());
}

}  // namespace qv::platform
