// UTF-8 and UTF-16 conversions, the only text forms the library handles without the
// platform.
//
// Every conversion yields an empty string on failure. Utf8ToUtf16 is strict (well-formed
// UTF-8 only, as the Unicode standard defines it); Utf16ToUtf8 writes a lone surrogate as
// the three-byte form of its own value, and fails only on a high surrogate as the last
// unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

std::string Utf16ToUtf8(const char16_t* units, size_t count);
inline std::string Utf16ToUtf8(const std::u16string& s) {
  return Utf16ToUtf8(s.data(), s.size());
}
std::u16string Utf8ToUtf16(const char* bytes, size_t count);
inline std::u16string Utf8ToUtf16(std::string_view s) {
  return Utf8ToUtf16(s.data(), s.size());
}

}  // namespace qv
