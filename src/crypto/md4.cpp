/*
 * Computes MD4 digests of streamed input and builds the ed2k file hash from them. Bytes given to
 * Md4::Update go through the shared framing, which hands 64-byte blocks to Compress and keeps a
 * remainder in the object until more input or Final completes it. Ed2kHasher runs one Md4 over
 * chunk after chunk, collects the digests and combines them at the end.
 */
#include "crypto/md4.h"

#include <cstring>

#include "crypto/block_framing.h"

namespace qv {

namespace {

inline uint32_t Rol(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// F as a select through xor; G (majority) in the form with one fewer operation.
#define QV_R1(a, b, c, d, k, s)            \
  a += ((((c) ^ (d)) & (b)) ^ (d)) + x[k]; \
  a = Rol(a, s);
#define QV_R2(a, b, c, d, k, s)                                  \
  a += (((b) & (c)) | (((b) | (c)) & (d))) + x[k] + 0x5A827999u; \
  a = Rol(a, s);
#define QV_R3(a, b, c, d, k, s)                \
  a += ((b) ^ (c) ^ (d)) + x[k] + 0x6ED9EBA1u; \
  a = Rol(a, s);

void Compress(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  while (blocks--) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0;

    for (int k = 0; k < 16; k += 4) {
      QV_R1(a, b, c, d, k, 3)
      QV_R1(d, a, b, c, k + 1, 7)
      QV_R1(c, d, a, b, k + 2, 11)
      QV_R1(b, c, d, a, k + 3, 19)
    }
    // Here the words are taken by columns: k = 0 uses words 0, 4, 8, 12 and k = 1 uses 1, 5, 9,
    // 13. After four steps a, b, c and d are back in their first roles, so the next pass can start
    // with a again.
    for (int k = 0; k < 4; ++k) {
      QV_R2(a, b, c, d, k, 3)
      QV_R2(d, a, b, c, k + 4, 5)
      QV_R2(c, d, a, b, k + 8, 9)
      QV_R2(b, c, d, a, k + 12, 13)
    }
    static constexpr int kOrder3[4] = {0, 2, 1, 3};
    for (int k : kOrder3) {
      QV_R3(a, b, c, d, k, 3)
      QV_R3(d, a, b, c, k + 8, 9)
      QV_R3(c, d, a, b, k + 4, 11)
      QV_R3(b, c, d, a, k + 12, 15)
    }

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

#undef QV_R3
#undef QV_R2
#undef QV_R1

}  // namespace

Md4::Md4() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void Md4::Update(const void* data, size_t size) {
  length_ += size;
  digest_internal::Absorb(block_, used_, static_cast<const uint8_t*>(data), size,
                          [this](const uint8_t* p, size_t n) { Compress(state_, p, n); });
}

Md4::Digest Md4::Final() {
  digest_internal::Finish(block_, used_, length_, /*big_endian=*/false,
                          [this](const uint8_t* p, size_t n) { Compress(state_, p, n); });
  Digest out;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(state_[i] >> (8 * k));
  }
  *this = Md4();
  return out;
}

Md4::Digest Md4::Of(const void* data, size_t size) {
  Md4 h;
  h.Update(data, size);
  return h.Final();
}

// A size of 0 or 9727999 gives 1, and 9728000 gives 2.
uint64_t Ed2kChunkCount(uint64_t fileSize) {
  // Every whole chunk, then the last partial one, which is empty after an exact multiple.
  return fileSize / kEd2kChunkSize + 1;
}

Md4::Digest Ed2kFromChunkDigests(const std::vector<Md4::Digest>& chunks) {
  // A lone digest is already the file's hash; hashing it again would change the result for files
  // below one chunk.
  if (chunks.size() == 1) return chunks.front();
  Md4 h;
  for (const Md4::Digest& d : chunks) h.Update(d.data(), d.size());
  return h.Final();
}

void Ed2kHasher::Update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const uint64_t room = kEd2kChunkSize - inChunk_;
    const size_t take = size < room ? size : static_cast<size_t>(room);
    chunk_.Update(p, take);
    inChunk_ += take;
    p += take;
    size -= take;
    // A chunk is closed as soon as it is full, even when no more data follows, so Final finds an
    // open chunk that is empty after an exact multiple.
    if (inChunk_ == kEd2kChunkSize) {
      done_.push_back(chunk_.Final());
      inChunk_ = 0;
    }
  }
}

Md4::Digest Ed2kHasher::Final() {
  // Pushed without a test for emptiness: this supplies the trailing empty chunk, and the single
  // digest of an empty file. It also resets chunk_ for the next file.
  done_.push_back(chunk_.Final());
  Md4::Digest out = Ed2kFromChunkDigests(done_);
  done_.clear();
  inChunk_ = 0;
  return out;
}

}  // namespace qv
