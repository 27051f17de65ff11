// ByteWriter: the one little-endian appender every writer of this library builds bytes
// with, and tests use to hand-craft the bytes a writer will not produce.
//
// It appends to a std::string it does not own (the byte type all writers return). Each
// scalar is written byte by byte from its value, not copied from memory, so the bytes do
// not depend on the machine and share nothing with the library's cursor they are read
// back through. A text is a u32 byte count and the bytes; a range is u64 offset, u64
// length; a range list is a u32 count and the ranges.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/byte_range_list.h"

namespace qv::writers {

class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}

  ByteWriter& U8(uint8_t v) { return Le(v, 1); }
  ByteWriter& U16(uint16_t v) { return Le(v, 2); }
  ByteWriter& U32(uint32_t v) { return Le(v, 4); }
  ByteWriter& U64(uint64_t v) { return Le(v, 8); }
  ByteWriter& I64(int64_t v) { return Le(static_cast<uint64_t>(v), 8); }
  ByteWriter& F64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    return Le(bits, 8);
  }
  ByteWriter& Raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  template <size_t N>
  ByteWriter& Raw(const std::array<uint8_t, N>& bytes) {
    out_.append(reinterpret_cast<const char*>(bytes.data()), N);
    return *this;
  }
  // n copies of one byte (padding, filler a test can tell from real fields).
  ByteWriter& Fill(size_t n, uint8_t byte) {
    out_.append(n, static_cast<char>(byte));
    return *this;
  }
  ByteWriter& Text(std::string_view bytes) {
    return U32(static_cast<uint32_t>(bytes.size())).Raw(bytes);
  }
  ByteWriter& Range(const ByteRange& r) { return U64(r.Offset).U64(r.Length); }
  ByteWriter& Ranges(const std::vector<ByteRange>& ranges) {
    U32(static_cast<uint32_t>(ranges.size()));
    for (const ByteRange& r : ranges) Range(r);
    return *this;
  }

  size_t Size() const { return out_.size(); }

 private:
  ByteWriter& Le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }

  std::string& out_;
};

}  // namespace qv::writers
