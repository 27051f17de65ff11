// Writer of legacy HTTP/FTP configuration files (.np.cfg), the counterpart of
// ReadHttpConfig, for tests, benchmarks and the tool's samples. The layout is in
// docs/formats.md.
//
// It states the file as the older engine wrote it, field by field in file order, and
// shares no code with the library's reader: the ranges are the MISSING ones, sources,
// block hashes and named values are listings (a repeated key or index is written as
// given), and nothing is merged, sorted or checked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "legacy/byte_range_list.h"

namespace qv::writers {

struct HttpSource {
  std::string key;
  std::vector<ByteRange> ranges;
};

struct HttpBlockHash {
  uint32_t index = 0;
  // Written as HashLength bytes: cut, or padded with zero bytes.
  std::string bytes;
};

struct HttpConfig {
  uint32_t unknownAt0 = 0;
  uint64_t fileSize = 1048576;
  uint8_t flagAt12 = 0;
  uint16_t version = 4;
  std::string headerText;
  uint8_t urlKind = 0;
  // Written only when urlKind is 2.
  std::string extraText1;
  uint32_t afterExtraText1 = 0;
  std::string extraText2;
  uint32_t afterExtraText2 = 0;
  std::string url = "http://example.com/a.zip";
  uint32_t afterUrl = 0;
  std::string secondUrlText;
  uint32_t afterSecondUrlText = 0;
  uint32_t blockSize = 0;
  std::vector<ByteRange> missing;
  std::vector<HttpSource> sources;
  uint32_t hashLength = 20;
  std::vector<HttpBlockHash> hashes;
  uint64_t legacyCounter = 0;
  uint32_t afterLegacyCounter = 0;
  std::array<uint32_t, 20> legacyWords{};
  std::vector<std::pair<std::string, uint64_t>> namedValues;
  uint8_t afterNamedValues = 0;
  std::string firstClosingText;
  std::string secondClosingText;
  uint32_t afterClosingTexts = 0;
  uint64_t closingValue1 = 0;
  uint64_t closingValue2 = 0;
  uint64_t closingValue3 = 0;
  uint8_t afterClosingValue3 = 0;
  uint64_t closingValue4 = 0;
  uint16_t afterClosingValue4 = 0;
  uint8_t lastByte = 0;
  uint32_t lastWord = 0;
  // Bytes after lastWord (the reader ignores them).
  std::string trailing;
};

std::string WriteHttpConfig(const HttpConfig& cfg);

// A download half way through: 2 MiB, missing ranges at unaligned places, two sources
// with several ranges each, block hashes, named values and non-zero tail fields.
HttpConfig RealisticHttpConfig();

}  // namespace qv::writers
