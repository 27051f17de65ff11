// EmuleTaskRecord: what the legacy eMule configuration reader (.emule.np.cfg) decodes.
//
// The byte layout is described in docs/formats.md (".emule.np.cfg"): a header, four
// mandatory length-prefixed sections, an optional fifth and an optional last word; a
// section longer than what this reader consumes has its surplus skipped, a shorter one
// makes the read fail. A field named Unknown... is read and kept, but nothing downstream
// reads it; its name says where it sits.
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

// One entry of the source section: a source key and the ranges received from it.
struct EmuleSourceEntry {
  uint32_t EntryLength = 0;
  std::string Key;
  uint32_t RangeCount = 0;
  std::vector<ByteRange> Ranges;

  friend bool operator==(const EmuleSourceEntry&, const EmuleSourceEntry&) = default;
};

// One item of the hash vector: a word and a 20-byte hash.
struct EmuleHashItem {
  uint32_t Word = 0;
  std::array<uint8_t, 20> Hash{};

  friend bool operator==(const EmuleHashItem&, const EmuleHashItem&) = default;
};

struct EmuleTaskRecord {
  using Hash20 = std::array<uint8_t, 20>;
  using Digest16 = std::array<uint8_t, 16>;

  // The header: the file's byte count after the first field, the header's own length,
  // the format version, the word at offset 12 (the conversion's LegacyWord) and, from
  // version 2 on, a 16-byte hash.
  uint32_t TotalLength = 0;
  uint32_t HeaderLength = 0;
  uint32_t Version = 0;
  uint32_t HeaderWord = 0;
  Digest16 HeaderHash{};
  // The file section: the download's size, two words, and the two lists of received
  // ranges with their stored counts; the conversion counts only the second as verified.
  uint64_t FileSize = 0;
  uint32_t UnknownAfterFileSize = 0;
  uint32_t UnknownBeforeFileName = 0;
  uint32_t UnverifiedRangeCount = 0;
  std::vector<ByteRange> UnverifiedRanges;
  uint32_t VerifiedRangeCount = 0;
  std::vector<ByteRange> VerifiedRanges;
  // The source section: the stored count and the entries kept.
  uint32_t SourceCount = 0;
  std::vector<EmuleSourceEntry> Sources;
  // The hash section: hashes keyed by (Group, Index), then the hash vector.
  std::map<std::pair<uint32_t, uint32_t>, Hash20> HashList;
  std::vector<EmuleHashItem> HashVector;
  // The digest section: 16-byte digests by key, 20-byte hashes by a pair of values.
  std::map<uint32_t, Digest16> KeyedDigests;
  std::map<std::pair<uint64_t, uint64_t>, Hash20> RangeHashes;
  // The fifth section's ranges; without a fifth section, the single range (0, FileSize).
  uint32_t UnknownFifthRangeCount = 0;
  std::vector<ByteRange> UnknownFifthRanges;
  // The optional word after the fifth section.
  uint32_t UnknownLastWord = 0;
  // The stored length of each of the five sections (an absent fifth counts as 20).
  std::array<uint32_t, 5> SectionLengths{};
};

}  // namespace qv
