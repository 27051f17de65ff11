// The record the legacy eMule configuration reader (.emule.np.cfg) fills.
//
// File layout (little-endian):
//   0   u32 TotalLength (bytes after this field)
//   4   u32 HeaderLength (header bytes after this field, at least 8)
//   8   u32 Version      12  u32 HeaderWord
//   16  16 bytes HeaderHash, only when HeaderLength >= 9 and Version >= 2
//   The sections start at 8 + HeaderLength when HeaderLength exceeds the basic header
//   (8, or 24 with the hash), else right after the fields read (16 or 32).
//
// Then four mandatory sections and an optional fifth, each a u32 section length and that
// many bytes. A section longer than what this reader consumes has its surplus skipped (a
// newer writer may append fields); a shorter one makes the read fail.
//   1 file:    u64 FileSize, u32 FileWord1, u32 FileWord2, u32 n + n name bytes (not
//              kept), u32 RangeCountA + ranges, u32 RangeCountB + ranges
//   2 sources: u32 SourceCount, then per entry u32 EntryLength (bytes after it), u32 n +
//              n Key bytes, u32 RangeCount + ranges; an entry whose EntryLength is below
//              its contents is dropped, a longer one has its surplus skipped
//   3 hashes:  u32 n, n x (u32 Group, u32 Index, 20 bytes); u32 m, m x (u32 Word, 20 bytes)
//   4 digests: u32 n, n x (u32 key, 16 bytes); u32 m, m x (u64, u64, 20 bytes)
//   5 ranges:  u32 RangeCountC + ranges; read only when TotalLength reaches past the
//              four sections
//   then an optional u32 TailWord when TotalLength reaches past the fifth section.
// A range is u64 offset, u64 length. In every map the first item of a key stays.
//
// A new record has every number 0 and every list empty. The stored counts stay as read:
// after a successful read they equal their lists' lengths, except SourceCount when
// entries were dropped.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "legacy/byte_range_list.h"

namespace qv {

struct EmuleSourceEntry {
  uint32_t EntryLength = 0;
  std::string Key;
  uint32_t RangeCount = 0;
  std::vector<ByteRange> Ranges;

  friend bool operator==(const EmuleSourceEntry&, const EmuleSourceEntry&) = default;
};

struct EmuleHashItem {
  uint32_t Word = 0;
  std::array<uint8_t, 20> Hash{};

  friend bool operator==(const EmuleHashItem&, const EmuleHashItem&) = default;
};

struct EmuleTaskRecord {
  using Hash20 = std::array<uint8_t, 20>;
  using Digest16 = std::array<uint8_t, 16>;

  uint32_t TotalLength = 0;
  uint32_t HeaderLength = 0;
  uint32_t Version = 0;
  uint32_t HeaderWord = 0;
  Digest16 HeaderHash{};
  uint64_t FileSize = 0;
  uint32_t FileWord1 = 0;
  uint32_t FileWord2 = 0;
  uint32_t RangeCountA = 0;
  std::vector<ByteRange> RangesA;
  uint32_t RangeCountB = 0;
  std::vector<ByteRange> RangesB;
  uint32_t SourceCount = 0;
  std::vector<EmuleSourceEntry> Sources;
  // Keyed by (Group, Index).
  std::map<std::pair<uint32_t, uint32_t>, Hash20> HashList;
  std::vector<EmuleHashItem> HashVector;
  std::map<uint32_t, Digest16> KeyedDigests;
  std::map<std::pair<uint64_t, uint64_t>, Hash20> RangeHashes;
  // Without a fifth section: the single range (0, FileSize).
  uint32_t RangeCountC = 0;
  std::vector<ByteRange> RangesC;
  uint32_t TailWord = 0;
  // The stored length of each of the five sections (an absent fifth counts as 20).
  std::array<uint32_t, 5> SectionLengths{};
};

}  // namespace qv
