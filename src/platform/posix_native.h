// The one conversion of a path from the library's UTF-16 to the bytes a POSIX call takes
// (UTF-8), for the POSIX sources of this folder and of platform_tool/ only.
#pragma once

#include <string>

#include "base/utf.h"

namespace qv::platform {

// False for an empty path, for a name that is not valid UTF-16 (its conversion is empty:
// such a name cannot exist on this system, and must never turn into "", the current
// folder) and for one holding a NUL, which no POSIX call can take.
inline bool ToNative(const std::u16string& path, std::string& out) {
  out = Utf16ToUtf8(path);
  if (path.empty() || out.empty()) return false;
  return out.find('\0') == std::string::npos;
}

}  // namespace qv::platform
