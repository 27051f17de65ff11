// Files carry no POSIX owner on Windows; the process id is the system's.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace qv::platform {

bool GetOwner(const std::u16string&, uint32_t&, uint32_t&) {
  return false;
}

bool SetOwner(const std::u16string&, uint32_t, uint32_t) {
  return false;
}

bool ProcessUser(uint32_t&) {
  return false;
}

uint64_t ProcessId() {
  return ::GetCurrentProcessId();
}

}  // namespace qv::platform
