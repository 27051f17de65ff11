// The message framing that MD5 and SHA-1 share: the input is cut into 64-byte blocks,
// and the last block is padded with one 0x80 byte, zeros, and the message length in bits
// as 8 bytes (little-endian for MD5, big-endian for SHA-1). Internal to src/crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv::digest_internal {

// Feeds size bytes at p through compress(blocks, count): whole blocks straight from the
// input, the rest via the partial block (block, used).
template <typename Compress>
inline void Absorb(uint8_t (&block)[64], size_t& used, const uint8_t* p, size_t size,
                   Compress&& compress) {
  if (size == 0) return;  // p may be null then, and memcpy must not see it
  if (used != 0) {
    const size_t take = size < 64 - used ? size : 64 - used;
    std::memcpy(block + used, p, take);
    used += take;
    p += take;
    size -= take;
    if (used < 64) return;
    compress(block, size_t{1});
    used = 0;
  }
  if (size >= 64) {
    const size_t blocks = size / 64;
    compress(p, blocks);
    p += blocks * 64;
    size -= blocks * 64;
  }
  if (size != 0) {
    std::memcpy(block, p, size);
    used = size;
  }
}

// Pads the partial block and compresses the last one or two blocks.
template <typename Compress>
inline void Finish(uint8_t (&block)[64], size_t used, uint64_t length_bytes, bool big_endian,
                   Compress&& compress) {
  const uint64_t bits = length_bytes * 8;
  block[used++] = 0x80;
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    compress(block, size_t{1});
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) {
    block[56 + i] = static_cast<uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
  }
  compress(block, size_t{1});
}

}  // namespace qv::digest_internal
