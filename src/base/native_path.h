// A std::filesystem path in the two forms the library and the tool work with.
//
// Windows paths are UTF-16 already; POSIX paths are bytes, read as UTF-8.
#pragma once

#include <filesystem>
#include <string>

namespace qv {

// The whole path as UTF-16 units. False when a POSIX path is not valid UTF-8 (out is
// then empty); never false on Windows.
bool NativePathToUnits(const std::filesystem::path& path, std::u16string& out);

// The path's bytes for showing: the POSIX bytes as they are, or the UTF-8 of the Windows
// units (a lone surrogate in its three-byte form), so that nothing is lost before escaping.
std::string NativePathBytes(const std::filesystem::path& path);

}  // namespace qv
