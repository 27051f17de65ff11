// BuiltFile: the context file of an image built in this process, held as the blocks its
// sections were built in. The file is the 36-byte header (magic, digest, BodyLength,
// SectionFlags, as docs/formats.md, "Context file", lays it out) and then the blocks in
// order; their bytes are exactly what writing the image's maps gives.
//
// The digest of a large body is computed on a worker thread beside the caller's work;
// Digest and Header wait for it. The blocks are shared with the encoded lists read from
// them and never change; the worker is joined before the BuiltFile lets go of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/worker.h"

namespace qv {

inline constexpr uint32_t kContextHeaderSize = 36;

class ByteBuffer;
// Puts the 36 header bytes at out's position.
void PutContextHeader(ByteBuffer& out, uint64_t magic, const std::array<uint8_t, 16>& digest,
                      uint32_t bodyLength, uint64_t flags);

class BuiltFile {
 public:
  using Block = std::shared_ptr<const std::vector<uint8_t>>;
  // Bodies shorter than this are hashed by the constructor. Starting a thread costs the
  // caller about what hashing 16 KiB takes; from 64 KiB on the worker takes most of the
  // digest's time off the call.
  static constexpr size_t kHashBesideFrom = 64 * 1024;

  // Starts hashing the blocks. Their sizes add up to at most UINT32_MAX - kContextHeaderSize.
  BuiltFile(uint64_t magic, uint64_t flags, std::array<Block, 3> blocks);
  BuiltFile(const BuiltFile&) = delete;
  BuiltFile& operator=(const BuiltFile&) = delete;
  ~BuiltFile();

  const std::array<Block, 3>& Blocks() const { return blocks_; }
  uint32_t BodyLength() const { return bodyLength_; }
  // The MD5 of the body; waits until it is computed.
  const std::array<uint8_t, 16>& Digest() const;
  // The header's bytes, with the digest (so it waits as Digest does).
  std::array<uint8_t, kContextHeaderSize> Header() const;

 private:
  uint64_t magic_;
  uint64_t flags_;
  uint32_t bodyLength_ = 0;
  std::array<Block, 3> blocks_;
  std::array<uint8_t, 16> digest_{};
  // Join is for one thread at a time; readers on several threads take turns.
  mutable platform::Lock joinLock_;
  // Last: destroyed first, so its thread has ended before the blocks and the digest go.
  mutable platform::Worker worker_;
};

}  // namespace qv
