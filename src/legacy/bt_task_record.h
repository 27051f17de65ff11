// BtTaskRecord: what the legacy BitTorrent configuration reader (.bt.cfg) decodes.
//
// The byte layout is described in docs/formats.md (".bt.cfg"): four length-prefixed
// blocks (version, task, resource download, content identifiers).
//
// A new record has every number 0, an empty bitmap and empty lists and maps. The range
// lists are filled through ByteRangeList::Add, so they are sorted and disjoint.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "legacy/byte_range_list.h"
#include "legacy/piece_bitmap.h"

namespace qv {

using Sha1Bytes = std::array<uint8_t, 20>;

// One element of FileHashes: Flag 1 where a hash was read, 0 for a filler.
struct BtFileHash {
  uint8_t Flag = 0;
  Sha1Bytes Hash{};

  friend bool operator==(const BtFileHash&, const BtFileHash&) = default;
};

struct BtTaskRecord {
  uint32_t HeaderWord = 0;  // second word of the version block (file offset 12)
  // The task block.
  uint64_t TotalSize = 0;              // size of the whole torrent content
  uint32_t UnknownAfterTotalSize = 0;  // not used downstream
  PieceBitmap Pieces;                  // one bit per piece, as stored; not used downstream
  // Received ranges, the block's second list: they decide the pieces and files done
  // and are counted as verified.
  ByteRangeList VerifiedRanges;
  // Received ranges, the block's first list: counted as received only.
  ByteRangeList UnverifiedRanges;
  // Received ranges per source key; keys in byte order.
  std::map<std::string, ByteRangeList> SourceRanges;
  // (file index, number) -> hash, ordered by file index and then number.
  std::map<std::pair<uint32_t, uint32_t>, Sha1Bytes> FileBlockHashes;
  // Position = file index.
  std::vector<BtFileHash> FileHashes;
};

}  // namespace qv
