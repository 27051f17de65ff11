// Writer of legacy BitTorrent configuration files (.bt.cfg), the counterpart of
// ReadBtConfig, for tests, benchmarks and the tool's samples. The layout is in
// docs/formats.md.
//
// Every length is computed from what is written unless the description overrides it, so a
// test can declare lengths that do not match the bytes. It shares no code with the
// reader it checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "legacy/byte_range_list.h"

namespace qv::writers {

struct BtSource {
  std::string key;  // raw bytes, written as given (a zero byte ends the key for a reader)
  std::vector<ByteRange> ranges;
  std::optional<uint32_t> entryLength;  // default: 8 + key size + 16 per range
  std::optional<uint32_t> keyLength;    // default: key size
  std::optional<uint32_t> rangeCount;   // default: number of ranges
};

using Hash20 = std::array<uint8_t, 20>;

struct BtBlockHash {
  uint32_t file = 0;
  uint32_t number = 0;
  Hash20 hash{};
};

struct BtFileHash {
  uint32_t file = 0;
  Hash20 hash{};
};

struct BtConfig {
  std::vector<uint32_t> versionWords = {1, 0, 0, 0};

  uint64_t totalSize = 0;
  uint32_t afterTotalSize = 0;
  uint32_t bitCount = 8;
  std::string bitmap = std::string(1, '\0');
  std::optional<int32_t> bitmapLength;      // default: bitmap size
  std::vector<ByteRange> unverifiedRanges;  // received, not yet verified
  std::vector<ByteRange> verifiedRanges;    // received and verified

  std::vector<BtSource> sources;
  bool emptyResourceBlock = false;  // declared length 0, no source count

  std::vector<BtBlockHash> blockHashes;
  std::vector<BtFileHash> fileHashes;
  bool emptyCidBlock = false;  // declared length 0, no counts

  // Replace a block's body by raw bytes (its declared length still follows the bytes
  // unless overridden below).
  std::optional<std::string> rawVersion, rawTask, rawResource, rawCid;
  std::optional<uint32_t> versionLength, taskLength, resourceLength, cidLength;
  std::optional<uint32_t> totalLength;
};

std::string WriteBtConfig(const BtConfig& desc);

// 20 bytes derived from a seed, for distinguishable hashes.
Hash20 SeedHash(uint32_t seed);

}  // namespace qv::writers
