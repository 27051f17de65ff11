// The byte layout of one typed value, written once for every encoder and walker of it
// (the value classes, the section builders, the conversion's direct lists, the context
// file's check). docs/formats.md ("Typed values") describes it:
//
//   u16 type code, then
//   Int (2)            i64 value                          10 bytes in all
//   Double (3)         f64 value                          10 bytes in all
//   String (4), RawData (5)  u32 byte count, the bytes    6 + count
//   List (1)           u32 item count, the items          6 + the items' sizes
//
// Every number is little-endian. A Put tries each of its parts in turn, so a buffer too
// short receives the same leading bytes whatever the value, and is true only when the
// whole value went in.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/byte_buffer.h"

namespace qv {

enum ValueType : uint16_t {
  kValueList = 1,
  kValueInt = 2,
  kValueDouble = 3,
  kValueString = 4,
  kValueRawData = 5,
};

inline constexpr uint32_t kIntValueSize = 10;     // u16 type, i64 value
inline constexpr uint32_t kDoubleValueSize = 10;  // u16 type, f64 value
inline constexpr uint32_t kListHeadSize = 6;      // u16 type, u32 item count
inline constexpr uint32_t kBytesHeadSize = 6;     // u16 type, u32 byte count

// A String or RawData value of n bytes.
constexpr uint64_t BytesValueSize(uint64_t n) {
  return kBytesHeadSize + n;
}
// A list of n Int items.
constexpr uint64_t IntListSize(uint64_t n) {
  return kListHeadSize + kIntValueSize * n;
}

// The kIntValueSize bytes of an Int value at p, for writers that fill a block of values
// before one put.
inline void EncodeIntValue(uint8_t* p, int64_t v) {
  const uint16_t type = kValueInt;
  std::memcpy(p, &type, sizeof type);
  std::memcpy(p + sizeof type, &v, sizeof v);
}

inline bool PutIntValue(ByteBuffer& out, int64_t v) {
  const bool typeFits = out.PutU16(kValueInt);
  return out.PutI64(v) && typeFits;
}

inline bool PutDoubleValue(ByteBuffer& out, double v) {
  const bool typeFits = out.PutU16(kValueDouble);
  return out.PutDouble(v) && typeFits;
}

// A String or RawData value (type) of size bytes.
inline bool PutBytesValue(ByteBuffer& out, uint16_t type, const void* data, size_t size) {
  const bool typeFits = out.PutU16(type);
  const bool countFits = out.PutU32(static_cast<uint32_t>(size));
  return out.PutBytes(data, size) && typeFits && countFits;
}

inline bool PutStringValue(ByteBuffer& out, const void* data, size_t size) {
  return PutBytesValue(out, kValueString, data, size);
}

// A list's type and item count; its items follow.
inline bool PutListHead(ByteBuffer& out, uint64_t count) {
  const bool typeFits = out.PutU16(kValueList);
  return out.PutU32(static_cast<uint32_t>(count)) && typeFits;
}

// Steps over one whole value at in's position, lists with their items to maxDepth nested
// lists; false for an unknown type, a value cut off, or a list nested deeper. Every item
// takes at least its type code, so a wrong count runs out of bytes rather than on.
inline bool SkipValue(ByteBuffer& in, int depth, int maxDepth) {
  uint16_t type = 0;
  uint32_t count = 0;
  if (!in.GetU16(type)) return false;
  switch (type) {
    case kValueInt:
    case kValueDouble:
      return in.Skip(8);
    case kValueString:
    case kValueRawData:
      return in.GetU32(count) && in.Skip(count);
    case kValueList:
      if (depth >= maxDepth || !in.GetU32(count)) return false;
      for (uint32_t i = 0; i < count; ++i) {
        if (!SkipValue(in, depth + 1, maxDepth)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace qv
