// Files carry no POSIX owner on Windows, and a process acts as no POSIX user.
#include <windows.h>

#include <string>

#include "platform/files.h"

namespace qv::platform {

bool GetOwner(const std::u16string&, uint32_t&, uint32_t&) {
  return false;
}

bool ProcessUser(uint32_t&) {
  return false;
}

}  // namespace qv::platform
