// The system thread slot that holds the calling thread's CallScope: a TLS index on
// Windows, a POSIX thread key elsewhere, made at first use. It holds a plain pointer and
// has no destructor, so nothing runs for it at thread exit.
#pragma once

#include <string>

namespace qv::platform::detail {

// Fills the failure record of the calling thread's scope, if it has one; for the
// platform's RecordFailure functions, which keep the system's current error around it.
void StoreLastFailure(const char* operation, const std::u16string& path, int systemError);

// The pointer the calling thread set; null when none was set or there is no slot. Leaves
// the system's current error (errno, GetLastError) as it was.
void* SlotValue();
// False when the slot cannot be had (the system has no index or key left) or the value
// cannot be set.
bool SetSlotValue(void* value);
// Gives the slot back to the system (the Windows DLL, when it is unloaded).
void ReleaseSlot();

}  // namespace qv::platform::detail
