// The name a Windows file operation hands to the system for a path, shared by the
// operations outside win32_file.cpp so that each reaches the file its caller meant by
// the same rule: the "\\?\" form from 260 units on and for a last name that some Windows
// version reads as a device, after the system's own normalisation; the path as it is
// otherwise. False when no file can have the name (empty, or holding a zero unit).
#pragma once

#include <string>

namespace qv::platform {

bool SystemName(const std::u16string& path, std::wstring& out);

}  // namespace qv::platform
