// Writer of legacy HTTP/FTP configuration files (.np.cfg) for tests, benchmarks and
// samples.
//
// It states the file as the older engine wrote it, field by field in file order, and
// shares no code with the library's reader: the ranges are the MISSING ones, sources,
// block hashes and named values are listings (a repeated key or index is written as
// given), and nothing is merged, sorted or checked. Every number is little-endian; a text
// is a u32 byte count and the bytes.
//
//   u32 Unused, u64 FileSize, u8 Flag12, u32 (Version << 16 | low 16 bits of the header
//   text's length), HeaderText, u8 UrlKind, [UrlKind 2: AltText1, u32 AltWord1,
//   AltText2, u32 AltWord2], Url, u32 UrlWord, Text2, u32 Text2Word, u32 BlockSize,
//   u32 n + n x (u64 offset, u64 length) missing ranges,
//   u32 n + n x (key, u32 m + m x (u64, u64)) sources,
//   u32 HashLength, u32 n + n x (u32 index, HashLength bytes) block hashes,
//   u64 Counter64, u32 CounterWord, 20 x u32 Words,
//   u32 n + n x (name, u64 value) named values,
//   u8 TailFlag, TailText1, TailText2, u32 TailWord1, u64 TailValue1..3, u8 TailByte1,
//   u64 TailValue4, u16 TailShort, u8 TailByte2, u32 TailWord2, then Trailing as given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::testkit {

struct NpRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct NpSource {
  std::string key;
  std::vector<NpRange> ranges;
};

struct NpBlockHash {
  uint32_t index = 0;
  // Written as HashLength bytes: cut, or padded with zero bytes.
  std::string bytes;
};

struct NpCfg {
  uint32_t unused = 0;
  uint64_t fileSize = 1048576;
  uint8_t flag12 = 0;
  uint16_t version = 4;
  std::string headerText;
  uint8_t urlKind = 0;
  // Written only when urlKind is 2.
  std::string altText1;
  uint32_t altWord1 = 0;
  std::string altText2;
  uint32_t altWord2 = 0;
  std::string url = "http://example.com/a.zip";
  uint32_t urlWord = 0;
  std::string text2;
  uint32_t text2Word = 0;
  uint32_t blockSize = 0;
  std::vector<NpRange> missing;
  std::vector<NpSource> sources;
  uint32_t hashLength = 20;
  std::vector<NpBlockHash> hashes;
  uint64_t counter64 = 0;
  uint32_t counterWord = 0;
  std::array<uint32_t, 20> words{};
  std::vector<std::pair<std::string, uint64_t>> namedValues;
  uint8_t tailFlag = 0;
  std::string tailText1;
  std::string tailText2;
  uint32_t tailWord1 = 0;
  uint64_t tailValue1 = 0;
  uint64_t tailValue2 = 0;
  uint64_t tailValue3 = 0;
  uint8_t tailByte1 = 0;
  uint64_t tailValue4 = 0;
  uint16_t tailShort = 0;
  uint8_t tailByte2 = 0;
  uint32_t tailWord2 = 0;
  // Bytes after TailWord2 (the reader ignores them).
  std::string trailing;
};

std::vector<uint8_t> WriteNpCfg(const NpCfg& cfg);

// A download half way through: 2 MiB, missing ranges at unaligned places, two sources
// with several ranges each, block hashes, named values and non-zero tail fields.
NpCfg RealisticNpCfg();

}  // namespace qv::testkit
