#include "legacy/piece_bitmap.h"

#include <algorithm>

namespace qv {

bool PieceBitmap::Resize(int32_t bitCount) {
  if (bitCount < 0) return false;
  if (bitCount == BitCount) {
    std::fill(Bits.begin(), Bits.end(), uint8_t{0});
    return true;
  }
  BitCount = bitCount;
  ByteCount = static_cast<int32_t>(BytesFor(static_cast<uint32_t>(bitCount)));
  Bits.assign(static_cast<size_t>(ByteCount), 0);
  return true;
}

bool PieceBitmap::ResizeFor(uint32_t bitCount, const uint8_t* bytes, uint32_t storedBytes) {
  // storedBytes * 8 is computed in 64 bits: 2^32 - 1 stored bytes must not wrap.
  const uint64_t storedBits = uint64_t{storedBytes} * 8;
  const bool matches = bitCount <= storedBits && storedBits <= uint64_t{bitCount} + 7;
  // A count that does not fit the signed field cannot be matched by any real file
  // either: 2^31 bits would need 256 MiB of stored bytes inside one configuration file.
  if (!matches || bitCount > static_cast<uint32_t>(INT32_MAX) || bytes == nullptr) {
    Bits.clear();
    BitCount = 0;
    ByteCount = 0;
    return false;
  }
  Resize(static_cast<int32_t>(bitCount));
  std::copy(bytes, bytes + storedBytes, Bits.begin());
  return true;
}

}  // namespace qv
