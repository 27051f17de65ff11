// Byte images as the writers return them (std::string) and as the readers take them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::test {

// An exactly sized copy: a reader that runs past the end of it is seen by the address
// sanitizer, which a std::string's terminator and spare capacity would hide.
inline std::vector<uint8_t> AsBytes(std::string_view bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qv::test
