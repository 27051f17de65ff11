// Recording failures without disturbing the last error.
#include <windows.h>

#include <cerrno>

#include "base/utf.h"
#include "platform/call_scope.h"
#include "platform/call_slot.h"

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

}  // namespace qv::platform
