// Recording failures without disturbing errno, and the system's error texts.
#include <errno.h>
#include <string.h>

#include <type_traits>

#include "platform/call_slot.h"
#include "platform/platform.h"
#include "base/utf.h"

namespace qv::platform {

void RecordFailure(const char* operation, const std::u16string& path, int systemError) {
  // Callers go on to look at errno after recording.
  const int saved = errno;
  detail::StoreLastFailure(operation, path, systemError);
  errno = saved;
}

void RecordFailure(const char* operation, const std::string& nativePath, int systemError) {
  const int saved = errno;
  detail::StoreLastFailure(operation, Utf8ToUtf16(nativePath), systemError);
  errno = saved;
}

std::string SystemErrorText(int systemError) {
  char buffer[256] = {};
  // The GNU strerror_r returns its text, which need not be in the buffer; the POSIX one
  // fills the buffer and returns 0.
  auto text = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), int>) {
      return result == 0 ? buffer : nullptr;
    } else {
      return result;
    }
  };
  const char* s = text(::strerror_r(systemError, buffer, sizeof buffer));
  if (!s || !*s) return "error " + std::to_string(systemError);
  return s;
}

}  // namespace qv::platform
