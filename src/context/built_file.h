// BuiltFile: the context file of an image built in this process, held as the blocks its
// sections were built in. The file is the 36-byte header (magic, digest, BodyLength,
// SectionFlags, as docs/formats.md, "Context file", lays it out) and then the blocks in
// order.
//
// This is the one place the built file's invariant and states are written down.
//
// Invariant: while an image holds a built file, the file's header fields and blocks are
// exactly what writing the image's maps gives, so the writer takes them as they are
// instead of encoding the maps again. The image keeps its maps and header fields private
// and hands them out for change only through calls that drop the file first (see
// context/context_image.h); the sanitizer builds check the invariant each time the file
// is written as built, and abort on a mismatch.
//
// States, and what moves an image between them:
//   built    LoadSections found that writing the maps read from freshly built sections
//            gives those sections back, read the maps from them and gave the image the
//            file (AdoptBuiltFile). Other values are read at once; a list stays as its
//            bytes in its block (EncodedListValue) until something asks for its items,
//            which are then read once and serve every later call. Sections that would
//            not write back unchanged are loaded as a file read from disk, and no built
//            file is kept.
//   hashing  From the constructor on, the MD5 of a body of kHashBesideFrom bytes or more
//            runs on a worker beside the caller's work; a smaller one is hashed by the
//            constructor. Digest and Header wait for it. The worker only reads the
//            blocks, which never change, and is joined before the file lets them go.
//   written  WriteContextImage writes the blocks as the body and the header last
//            (platform::WriteFileDurableHeaderLast), so the wait for the digest comes
//            after the body is written; the write is durable and all or nothing. The
//            import job drops the file once it is written: the results are read from
//            the maps.
//   dropped  ReleaseBuiltFile keeps the digest as the image's header digest and lets the
//            file go; the lists read from it keep its blocks alive. Every change drops
//            it first: ChangeMaps, SetHeader, SetSectionPresent, ClearMaps, and the
//            loaders (CheckHeader, ReadSection, LoadSections). A dropped file never
//            comes back; from then on the writer encodes the maps.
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
  uint64_t Magic() const { return magic_; }
  uint64_t Flags() const { return flags_; }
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
