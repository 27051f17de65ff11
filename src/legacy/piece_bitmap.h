// PieceBitmap: a bit array as the legacy bt configuration stores its piece bitmap.
//
// Bits holds ByteCount bytes for BitCount bits (ByteCount = BitCount / 8 rounded up).
// Bit order inside the bytes is the file's; nothing in this library reads single bits.
//
// The bit count comes from an untrusted file, so Resize refuses counts that are
// negative or that the stored bytes do not match: a short file must never be able to
// demand a large allocation. The reader resizes only once it has the stored bytes in
// hand (see ResizeFor).
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// The stored bits of a legacy BitTorrent configuration's piece bitmap.
class PieceBitmap {
 public:
  PieceBitmap() = default;
  PieceBitmap(const PieceBitmap&) = default;
  PieceBitmap& operator=(const PieceBitmap&) = default;
  PieceBitmap(PieceBitmap&&) = default;
  PieceBitmap& operator=(PieceBitmap&&) = default;
  virtual ~PieceBitmap() = default;

  // Same count: every byte becomes 0. Another count: BitCount and ByteCount take the
  // new values and the array is replaced by ByteCount zero bytes. A negative count
  // leaves the bitmap as it is and returns false.
  bool Resize(int32_t bitCount);

  // Sizes the bitmap for bitCount bits stored in storedBytes bytes, and copies them in,
  // only when storedBytes is exactly the byte count those bits need
  // (bitCount <= storedBytes * 8 <= bitCount + 7). Otherwise the bitmap is left empty
  // (no bits, no bytes). True when the bytes were taken.
  bool ResizeFor(uint32_t bitCount, const uint8_t* bytes, uint32_t storedBytes);

  static constexpr uint32_t BytesFor(uint32_t bitCount) {
    return static_cast<uint32_t>((uint64_t{bitCount} + 7) / 8);
  }

  std::vector<uint8_t> Bits;
  int32_t BitCount = 0;
  int32_t ByteCount = 0;
};

}  // namespace qv
