// The call's own state and the failure record it carries.
#include "platform/call_scope.h"
#include "platform/call_slot.h"
#include "platform/code_pages.h"
#include "platform/scope_detector.h"

namespace qv::platform {

// The pointer found in the slot is kept before this scope takes its place, so scopes on one thread
// nest like a stack and must end in reverse order.
CallScope::CallScope(LastFailure* failures) : failures_(failures) {
  previous_ = static_cast<CallScope*>(detail::SlotValue());
  installed_ = detail::SetSlotValue(this);
}

// The text services are released while an installed scope is still the current one. A scope that
// never got into the slot leaves it untouched.
CallScope::~CallScope() {
  ReleaseTextState(textState_);
  textState_ = nullptr;
  if (installed_) detail::SetSlotValue(previous_);
}

CallScope* CallScope::Current() {
  return static_cast<CallScope*>(detail::SlotValue());
}

void* ScopeDetector(CallScope& scope, int32_t& creationResult) {
  constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002u);  // E_NOINTERFACE
  detail::DetectorSlot* slot = detail::DetectorSlotOf(scope);
  if (slot == nullptr) {
    creationResult = kNoInterface;
    return nullptr;
  }
  if (!slot->tried) {
    // Marked before the attempt, so a failed creation is not repeated and later calls get the
    // stored code.
    slot->tried = true;
    slot->creationResult = CreateDetector(&slot->detector);
  }
  creationResult = slot->creationResult;
  return slot->detector;
}

namespace detail {

void StoreLastFailure(const char* operation, const std::u16string& path, int systemError) {
  CallScope* scope = CallScope::Current();
  if (scope == nullptr || scope->failures() == nullptr) return;
  LastFailure& f = *scope->failures();
  // Only the pointer is stored, so the operation's text must outlive the record, as a string
  // literal does.
  f.operation = operation;
  f.systemError = systemError;
  // A record without its path still tells the step and the reason.
  try {
    f.path = path;
  } catch (...) {
    f.path.clear();
  }
}

}  // namespace detail
}  // namespace qv::platform
