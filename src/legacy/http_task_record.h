// HttpTaskRecord: what the legacy HTTP/FTP configuration reader (.np.cfg) decodes.
//
// The byte layout is described in docs/formats.md (".np.cfg"). A field named Unknown...
// is read and kept so that the file is checked field by field, but nothing downstream
// reads it; its name says where it sits.
//
// Field order below is the record's own order, not the file's. A new record holds 0,
// false and empty values except where an initialiser says otherwise; a field that a
// successful read does not reach keeps that starting value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/byte_range_list.h"

namespace qv {

struct HttpTaskRecord {
  // One block hash: the block's index and the first 20 stored hash bytes.
  struct BlockHash {
    uint32_t Index = 0;
    // The first 20 stored bytes; a shorter stored hash is padded with zero bytes.
    std::array<uint8_t, 20> Hash{};

    friend bool operator==(const BlockHash&, const BlockHash&) = default;
  };

  // The byte right after the named values.
  uint8_t UnknownAfterNamedValues = 0;
  // The text at offset 17 (its length is the low half of the version word).
  std::string HeaderText;
  bool HasHeaderText = false;
  // The two texts after UnknownAfterNamedValues; set only when the stored text is not
  // empty.
  std::string UnknownFirstClosingText;
  std::string UnknownSecondClosingText;
  // The byte at offset 12 is not 0.
  bool UnknownFlagAt12 = false;
  // Size of the download in bytes (offset 4).
  uint64_t FileSize = 0;
  bool HasFileSize = false;
  // The byte before UnknownLastWord.
  uint8_t UnknownLastByte = 1;
  // The value after the block hashes; the conversion's LegacyCounter.
  uint64_t LegacyCounter = 0;
  // The first is the conversion's LegacyWord; nothing reads the other nineteen.
  std::array<uint32_t, 20> LegacyWords{};
  uint32_t UnknownAfterLegacyCounter = 0;
  // Named 64-bit values; a later value replaces an earlier one of the same name.
  std::map<std::string, uint64_t> NamedValues;
  // The byte before the URL block, zero-extended; 2 announces the two extra texts.
  uint32_t UrlKind = 0;
  // The URL block: the download URL, the second text (carried to property 2 byte for
  // byte) and the word after each.
  std::string Url;
  uint32_t UnknownAfterUrl = 0xFFFFFFFF;
  std::string SecondUrlText;
  uint32_t UnknownAfterSecondUrlText = 0xFFFFFFFF;
  // The two texts before the URL, each with the word after it, present when UrlKind is 2.
  std::string UnknownExtraText1;
  uint32_t UnknownAfterExtraText1 = 0xFFFFFFFF;
  std::string UnknownExtraText2;
  uint32_t UnknownAfterExtraText2 = 0xFFFFFFFF;
  // Received ranges per source key, as the file lists them merged with Add; only
  // sources with ranges of a download whose size is known.
  std::map<std::string, ByteRangeList> SourceRanges;
  // Received ranges: the whole file minus the missing ranges the file lists.
  ByteRangeList Ranges;
  // Bytes covered by one block hash.
  uint32_t BlockSize = 0;
  // In file order, each Index once (a repeated Index replaces the earlier Hash).
  std::vector<BlockHash> BlockHashes;
  // The closing fields, in file order after the two closing texts, up to the end of
  // the record (the file may go on after UnknownLastWord).
  uint32_t UnknownAfterClosingTexts = 0;
  uint64_t UnknownClosingValue1 = 0;
  uint64_t UnknownClosingValue2 = 0;
  uint64_t UnknownClosingValue3 = 0;
  uint8_t UnknownAfterClosingValue3 = 0;
  uint64_t UnknownClosingValue4 = ~uint64_t{0};
  uint16_t UnknownAfterClosingValue4 = 1;
  uint32_t UnknownLastWord = 0;
};

}  // namespace qv
