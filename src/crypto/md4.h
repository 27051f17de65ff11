// MD4 (RFC 1320), streaming and one-shot, and the ed2k file hash built on it. Our own
// implementation.
//
// ed2k hash of a file: the file is cut into chunks of kEd2kChunkSize bytes (the last one
// shorter, or empty). A file smaller than one chunk hashes to the MD4 of its bytes. From
// one whole chunk on, the hash is the MD4 of the concatenated MD4 digests of every chunk,
// and a size that is an exact multiple of the chunk size counts one more, empty, chunk
// at the end (so a file of exactly one chunk hashes to MD4(MD4(chunk) || MD4(""))). This
// is the rule eMule clients and the usual tools follow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

class Md4 {
 public:
  using Digest = std::array<uint8_t, 16>;
  Md4();
  void Update(const void* data, size_t size);
  // Returns the digest and starts a new message.
  Digest Final();
  static Digest Of(const void* data, size_t size);

 private:
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t block_[64];
  size_t used_ = 0;
};

inline constexpr uint64_t kEd2kChunkSize = 9728000;

// Number of chunk digests the ed2k hash of a file of this size is made of (the empty
// chunk after an exact multiple included).
uint64_t Ed2kChunkCount(uint64_t fileSize);

// The ed2k hash from the MD4 digests of the file's chunks, in order, as Ed2kChunkCount
// counts them (the digest of the trailing empty chunk included).
Md4::Digest Ed2kFromChunkDigests(const std::vector<Md4::Digest>& chunks);

// Streaming ed2k hash: feed the file's bytes in order, in pieces of any size.
class Ed2kHasher {
 public:
  void Update(const void* data, size_t size);
  // Returns the hash and starts a new file.
  Md4::Digest Final();

 private:
  Md4 chunk_;
  uint64_t inChunk_ = 0;  // bytes of the current chunk fed so far
  std::vector<Md4::Digest> done_;
};

}  // namespace qv
