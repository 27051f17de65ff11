// The part of a scope's text services that is the same on every system: its detector,
// made by the scope's one creation attempt. Each system's TextState holds one, and hands
// it to the shared ScopeDetector through DetectorSlotOf.
#pragma once

#include <cstdint>

namespace qv::platform {

class CallScope;

namespace detail {

struct DetectorSlot {
  void* detector = nullptr;
  int32_t creationResult = 0;
  bool tried = false;
};

// The slot of the scope's text services (made at need); null when they cannot be had.
DetectorSlot* DetectorSlotOf(CallScope& scope);

}  // namespace detail
}  // namespace qv::platform
