// The calling thread's last failing file operation.
#include "platform/last_failure_store.h"
#include "platform/platform.h"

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

// Overwrites the thread's previous record. Only the operation pointer is kept, not its text, so
// the string must outlive the record, as a literal does; the path is copied.
void detail::StoreLastFailure(const char* operation, const std::u16string& path, int systemError) {
  t_lastFailure.operation = operation;
  t_lastFailure.path = path;
  t_lastFailure.systemError = systemError;
}

}  // namespace qv::platform
