// The calling thread's last failing file operation, and the system's error texts.
#include <windows.h>

#include <cerrno>

#include "platform/platform.h"
#include "torrent/text.h"

namespace qv::platform {
namespace {

thread_local LastFailure t_lastFailure;

}  // namespace

LastFailure GetLastFailure() {
  return t_lastFailure;
}

void ClearLastFailure() {
  t_lastFailure = LastFailure{};
}

void RecordFailure(const char* operation, const std::u16string& path, int systemError) {
  // Callers go on to look at the last error after recording; reaching thread-local
  // storage may reset it.
  const DWORD saved = ::GetLastError();
  const int savedErrno = errno;
  t_lastFailure.operation = operation;
  t_lastFailure.path = path;
  t_lastFailure.systemError = systemError;
  errno = savedErrno;
  ::SetLastError(saved);
}

void RecordFailure(const char* operation, const std::string& nativePath, int systemError) {
  const DWORD saved = ::GetLastError();
  RecordFailure(operation, Utf8ToUtf16(nativePath), systemError);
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
  while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n' ||
                            units.back() == u' ' || units.back() == u'.')) {
    units.pop_back();
  }
  std::string out = Utf16ToUtf8(units);
  if (out.empty()) return "error " + std::to_string(systemError);
  return out;
}

}  // namespace qv::platform
