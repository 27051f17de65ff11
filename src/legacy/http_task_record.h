// The record the legacy HTTP/FTP configuration reader (.np.cfg) fills.
//
// File layout (little-endian; a text is a u32 byte count and that many bytes):
//   0   u32 unused           4  u64 FileSize          12  u8 Flag12 (non-zero = true)
//   13  u32 version (high 16 bits, at most 4) | header text length L (low 16 bits)
//   17  L bytes HeaderText
//   u8 UrlKind; when 2: text AltText1, u32 AltWord1, text AltText2, u32 AltWord2
//   text Url, u32 UrlWord, text Text2, u32 Text2Word
//   u32 BlockSize
//   u32 count, count x (u64 offset, u64 length): the ranges still MISSING
//   u32 count, count x (text key, u32 n, n x (u64 offset, u64 length)): per-source ranges
//   u32 hash length H, u32 count, count x (u32 Index, H bytes)
//   u64 Counter64, u32 CounterWord, 20 x u32 Words
//   u32 count, count x (text name, u64 value): named values
//   u8 TailFlag, text TailText1, text TailText2, u32 TailWord1, u64 TailValue1,
//   u64 TailValue2, u64 TailValue3, u8 TailByte1, u64 TailValue4, u16 TailShort,
//   u8 TailByte2, u32 TailWord2
// Every field is mandatory; the file may go on after TailWord2.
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
  struct BlockHash {
    uint32_t Index = 0;
    // The first 20 stored bytes; a shorter stored hash is padded with zero bytes.
    std::array<uint8_t, 20> Hash{};

    friend bool operator==(const BlockHash&, const BlockHash&) = default;
  };

  uint8_t TailFlag = 0;
  std::string HeaderText;
  bool HasHeaderText = false;
  // Set only when the stored text is not empty.
  std::string TailText1;
  std::string TailText2;
  bool Flag12 = false;
  uint64_t FileSize = 0;
  bool HasFileSize = false;
  uint8_t TailByte2 = 1;
  uint64_t Counter64 = 0;
  std::array<uint32_t, 20> Words{};
  uint32_t CounterWord = 0;
  std::map<std::string, uint64_t> NamedValues;
  // The byte before the URL block, zero-extended; 2 announces the four Alt fields.
  uint32_t UrlKind = 0;
  std::string Url;
  uint32_t UrlWord = 0xFFFFFFFF;
  std::string Text2;
  uint32_t Text2Word = 0xFFFFFFFF;
  std::string AltText1;
  uint32_t AltWord1 = 0xFFFFFFFF;
  std::string AltText2;
  uint32_t AltWord2 = 0xFFFFFFFF;
  // Received ranges per source key, as the file lists them merged with Add; only
  // sources with ranges of a download whose size is known.
  std::map<std::string, ByteRangeList> SourceRanges;
  // Received ranges: the whole file minus the missing ranges the file lists.
  ByteRangeList Ranges;
  uint32_t BlockSize = 0;
  // In file order, each Index once (a repeated Index replaces the earlier Hash).
  std::vector<BlockHash> BlockHashes;
  uint32_t TailWord1 = 0;
  uint64_t TailValue1 = 0;
  uint64_t TailValue2 = 0;
  uint64_t TailValue3 = 0;
  uint8_t TailByte1 = 0;
  uint64_t TailValue4 = ~uint64_t{0};
  uint16_t TailShort = 1;
  uint32_t TailWord2 = 0;
};

}  // namespace qv
