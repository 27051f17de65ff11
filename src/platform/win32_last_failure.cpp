// Recording failures without disturbing the last error, and the system's error texts.
#include <windows.h>

#include <cerrno>

#include "platform/call_slot.h"
#include "platform/platform.h"
#include "base/utf.h"

namespace qv::platform {

void RecordFailure(const char* operation, const std::u16string& path, int systemError) {
  // Callers go on to look at the last error after recording.
  const DWORD saved = ::GetLastError();
  const int savedErrno = errno;
  detail::StoreLastFailure(operation, path, systemError);
  errno = savedErrno;
  ::SetLastError(saved);
}

void RecordFailure(const char* operation, const std::string& nativePath, int systemError) {
  const DWORD saved = ::GetLastError();
  const int savedErrno = errno;
  detail::StoreLastFailure(operation, Utf8ToUtf16(nativePath), systemError);
  errno = savedErrno;
  ::SetLastError(saved);
}

std::string SystemErrorText(int systemError) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(systemError), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string units;
  for (DWORD i = 0; i < n; ++i) units.push_back(static_cast<char16_t>(text[i]));
  if (text) ::LocalFree(text);
  // The system's texts end with a full stop and a line end.
  while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n' ||
                            units.back() == u' ' || units.back() == u'.')) {
    units.pop_back();
  }
  std::string out = Utf16ToUtf8(units);
  if (out.empty()) return "error " + std::to_string(systemError);
  return out;
}

}  // namespace qv::platform
