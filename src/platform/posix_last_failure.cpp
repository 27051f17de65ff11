// Recording failures without disturbing errno.
#include <errno.h>

#include "base/utf.h"
#include "platform/call_scope.h"
#include "platform/call_slot.h"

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

}  // namespace qv::platform
