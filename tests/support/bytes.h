// Byte images as the writers return them (std::string) and as the readers take them,
// digests as text, and random input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

// An exactly sized copy: a reader that runs past the end of it is seen by the address
// sanitizer, which a std::string's terminator and spare capacity would hide.
inline std::vector<uint8_t> AsBytes(std::string_view bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A digest in lower-case hexadecimal, as outside tools print it.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& digest) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : digest) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// n bytes drawn from rng.
inline std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace qv::test
