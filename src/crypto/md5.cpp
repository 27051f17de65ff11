/*
 * Computes MD5 digests, streamed or in one call. Update counts the bytes and passes them to the
 * shared framing, which calls Compress for whole 64-byte blocks and holds back a partial one.
 * Final pads what is left, writes the four state words out as 16 bytes and resets the object, so
 * the digest has to be taken before the state is replaced.
 */
#include "crypto/md5.h"

#include "crypto/block_framing.h"

#include <cstring>

namespace qv {

namespace {

inline uint32_t Rol(uint32_t x, int n) {
  // n must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value; the rounds
  // use 4 to 23.
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  // Input blocks are read straight from the caller's buffer at any alignment, so the word is
  // copied rather than read through a cast pointer. The copy has the host's byte order, hence the
  // swap on big-endian machines.
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The round functions are shaped for short dependency chains: F as a select through
// xor, G split into two additions of disjoint bit sets (so that the part that does not
// depend on b can start early), I with the usual c ^ (b | ~d).
#define QV_F(a, b, c, d, x, s, k) \
  a += (((c) ^ (d)) & (b)) ^ (d); \
  a += (x) + (k);                 \
  a = Rol(a, s) + (b);
// The two masked terms never have a set bit in common, so adding them carries nothing and equals
// an or. With d = 1100, b = 1010 and c = 0110 in binary, they are 0010 and 1000, together 1010:
// b's bits where d is set, c's elsewhere.
#define QV_G(a, b, c, d, x, s, k) \
  a += (x) + (k);                 \
  a += ~(d) & (c);                \
  a += (d) & (b);                 \
  a = Rol(a, s) + (b);
#define QV_H(a, b, c, d, x, s, k)     \
  a += ((b) ^ (c) ^ (d)) + (x) + (k); \
  a = Rol(a, s) + (b);
#define QV_I(a, b, c, d, x, s, k)        \
  a += ((c) ^ ((b) | ~(d))) + (x) + (k); \
  a = Rol(a, s) + (b);

// Updates state in place from blocks * 64 bytes at data; with zero blocks the state comes back
// unchanged.
void Compress(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  while (blocks--) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;

    // Each step changes only its first argument and the next step reads that result, so the calls
    // cannot be reordered. The word index goes up by 1 in the first round, then, modulo 16, by 5
    // from word 1, by 3 from word 5 and by 7 from word 0.
    QV_F(a, b, c, d, x[0], 7, 0xd76aa478u)
    QV_F(d, a, b, c, x[1], 12, 0xe8c7b756u)
    QV_F(c, d, a, b, x[2], 17, 0x242070dbu)
    QV_F(b, c, d, a, x[3], 22, 0xc1bdceeeu)
    QV_F(a, b, c, d, x[4], 7, 0xf57c0fafu)
    QV_F(d, a, b, c, x[5], 12, 0x4787c62au)
    QV_F(c, d, a, b, x[6], 17, 0xa8304613u)
    QV_F(b, c, d, a, x[7], 22, 0xfd469501u)
    QV_F(a, b, c, d, x[8], 7, 0x698098d8u)
    QV_F(d, a, b, c, x[9], 12, 0x8b44f7afu)
    QV_F(c, d, a, b, x[10], 17, 0xffff5bb1u)
    QV_F(b, c, d, a, x[11], 22, 0x895cd7beu)
    QV_F(a, b, c, d, x[12], 7, 0x6b901122u)
    QV_F(d, a, b, c, x[13], 12, 0xfd987193u)
    QV_F(c, d, a, b, x[14], 17, 0xa679438eu)
    QV_F(b, c, d, a, x[15], 22, 0x49b40821u)

    QV_G(a, b, c, d, x[1], 5, 0xf61e2562u)
    QV_G(d, a, b, c, x[6], 9, 0xc040b340u)
    QV_G(c, d, a, b, x[11], 14, 0x265e5a51u)
    QV_G(b, c, d, a, x[0], 20, 0xe9b6c7aau)
    QV_G(a, b, c, d, x[5], 5, 0xd62f105du)
    QV_G(d, a, b, c, x[10], 9, 0x02441453u)
    QV_G(c, d, a, b, x[15], 14, 0xd8a1e681u)
    QV_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u)
    QV_G(a, b, c, d, x[9], 5, 0x21e1cde6u)
    QV_G(d, a, b, c, x[14], 9, 0xc33707d6u)
    QV_G(c, d, a, b, x[3], 14, 0xf4d50d87u)
    QV_G(b, c, d, a, x[8], 20, 0x455a14edu)
    QV_G(a, b, c, d, x[13], 5, 0xa9e3e905u)
    QV_G(d, a, b, c, x[2], 9, 0xfcefa3f8u)
    QV_G(c, d, a, b, x[7], 14, 0x676f02d9u)
    QV_G(b, c, d, a, x[12], 20, 0x8d2a4c8au)

    QV_H(a, b, c, d, x[5], 4, 0xfffa3942u)
    QV_H(d, a, b, c, x[8], 11, 0x8771f681u)
    QV_H(c, d, a, b, x[11], 16, 0x6d9d6122u)
    QV_H(b, c, d, a, x[14], 23, 0xfde5380cu)
    QV_H(a, b, c, d, x[1], 4, 0xa4beea44u)
    QV_H(d, a, b, c, x[4], 11, 0x4bdecfa9u)
    QV_H(c, d, a, b, x[7], 16, 0xf6bb4b60u)
    QV_H(b, c, d, a, x[10], 23, 0xbebfbc70u)
    QV_H(a, b, c, d, x[13], 4, 0x289b7ec6u)
    QV_H(d, a, b, c, x[0], 11, 0xeaa127fau)
    QV_H(c, d, a, b, x[3], 16, 0xd4ef3085u)
    QV_H(b, c, d, a, x[6], 23, 0x04881d05u)
    QV_H(a, b, c, d, x[9], 4, 0xd9d4d039u)
    QV_H(d, a, b, c, x[12], 11, 0xe6db99e5u)
    QV_H(c, d, a, b, x[15], 16, 0x1fa27cf8u)
    QV_H(b, c, d, a, x[2], 23, 0xc4ac5665u)

    QV_I(a, b, c, d, x[0], 6, 0xf4292244u)
    QV_I(d, a, b, c, x[7], 10, 0x432aff97u)
    QV_I(c, d, a, b, x[14], 15, 0xab9423a7u)
    QV_I(b, c, d, a, x[5], 21, 0xfc93a039u)
    QV_I(a, b, c, d, x[12], 6, 0x655b59c3u)
    QV_I(d, a, b, c, x[3], 10, 0x8f0ccc92u)
    QV_I(c, d, a, b, x[10], 15, 0xffeff47du)
    QV_I(b, c, d, a, x[1], 21, 0x85845dd1u)
    QV_I(a, b, c, d, x[8], 6, 0x6fa87e4fu)
    QV_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u)
    QV_I(c, d, a, b, x[6], 15, 0xa3014314u)
    QV_I(b, c, d, a, x[13], 21, 0x4e0811a1u)
    QV_I(a, b, c, d, x[4], 6, 0xf7537e82u)
    QV_I(d, a, b, c, x[11], 10, 0xbd3af235u)
    QV_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu)
    QV_I(b, c, d, a, x[9], 21, 0xeb86d391u)

    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
    data += 64;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

#undef QV_I
#undef QV_H
#undef QV_G
#undef QV_F

}  // namespace

Md5::Md5() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void Md5::Update(const void* data, size_t size) {
  length_ += size;
  // With 10 bytes held and 200 arriving, 54 complete the held block, 128 are compressed directly
  // from data as two blocks, and 18 are kept for the next call.
  digest_internal::Absorb(block_, used_, static_cast<const uint8_t*>(data), size,
                          [this](const uint8_t* p, size_t n) { Compress(state_, p, n); });
}

Md5::Digest Md5::Final() {
  // The padding needs nine bytes: with 55 bytes held it still fits in one block, while 56 make
  // Finish compress a second one. used_ is passed by value and keeps its old count until the reset
  // below.
  digest_internal::Finish(block_, used_, length_, /*big_endian=*/false,
                          [this](const uint8_t* p, size_t n) { Compress(state_, p, n); });

  Digest out;
  for (int i = 0; i < 4; ++i) StoreLe32(out.data() + 4 * i, state_[i]);
  // A finished object starts over, so reuse never continues the old message.
  *this = Md5();
  return out;
}

Md5::Digest Md5::Of(const void* data, size_t size) {
  Md5 h;
  h.Update(data, size);
  return h.Final();
}

}  // namespace qv
