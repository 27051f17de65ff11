// Writer of legacy eMule configuration files (.emule.np.cfg), the counterpart of
// ReadEmuleConfig, and of the trailer of an eMule temporary data file, for tests,
// benchmarks and the tool's samples. Both layouts are in docs/formats.md.
//
// It states the file as the older engine laid it out and shares no code with the
// library's reader: every section length is computed here from what the section holds
// (plus any surplus bytes a test asks for, or replaced by a stated length), maps are
// written as listings (a repeated key is written as given), and nothing is checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "legacy/byte_range_list.h"

namespace qv::writers {

// Framing shared by every section: bytes appended after the contents (counted in the
// length), or a stated length written instead of the computed one.
struct EmuleFraming {
  uint32_t surplus = 0;
  std::optional<uint32_t> length;
};

struct EmuleSource {
  std::string key;
  std::vector<ByteRange> ranges;
  // Bytes appended after the ranges and counted in EntryLength.
  uint32_t surplus = 0;
  // Written instead of the computed EntryLength (a value below the contents makes the
  // reader drop the entry).
  std::optional<uint32_t> entryLength;
};

struct EmuleBlockHash {
  uint32_t group = 0;
  uint32_t index = 0;
  std::array<uint8_t, 20> hash{};
};

struct EmuleWordHash {
  uint32_t word = 0;
  std::array<uint8_t, 20> hash{};
};

struct EmuleKeyedDigest {
  uint32_t key = 0;
  std::array<uint8_t, 16> digest{};
};

struct EmuleRangeHash {
  uint64_t first = 0;
  uint64_t second = 0;
  std::array<uint8_t, 20> hash{};
};

struct EmuleConfig {
  // Written instead of the computed TotalLength (the file's size minus 4).
  std::optional<uint32_t> totalLength;
  // 8: Version and HeaderWord only; 24 with the HeaderHash (version 2 and later).
  uint32_t headerLength = 8;
  uint32_t version = 1;
  uint32_t headerWord = 0;
  std::array<uint8_t, 16> headerHash{};

  uint64_t fileSize = 1048576;
  uint32_t afterFileSize = 0;
  uint32_t beforeFileName = 0;
  std::string name;
  std::vector<ByteRange> unverifiedRanges;  // received, not yet verified
  std::vector<ByteRange> verifiedRanges;    // received and verified
  EmuleFraming fileSection;

  // Written instead of the number of entries listed.
  std::optional<uint32_t> sourceCount;
  std::vector<EmuleSource> sources;
  EmuleFraming sourceSection;

  std::vector<EmuleBlockHash> hashes;
  std::vector<EmuleWordHash> hashVector;
  EmuleFraming hashSection;

  std::vector<EmuleKeyedDigest> keyedDigests;
  std::vector<EmuleRangeHash> rangeHashes;
  EmuleFraming digestSection;

  // The fifth section is written only when set.
  std::optional<std::vector<ByteRange>> fifthRanges;
  EmuleFraming fifthSection;

  std::optional<uint32_t> lastWord;
  // Bytes after everything else, counted in the computed TotalLength.
  std::string trailing;
};

std::string WriteEmuleConfig(const EmuleConfig& cfg);

// A download part way through: several unaligned ranges in both lists, three sources
// (one holding no whole 4 KiB block), block hashes in two groups listed out
// of order, a root hash, digests, a version-2 header with its hash and a last word.
EmuleConfig RealisticEmuleConfig();

// The 28 trailer bytes: u64 size, the hash, u32 trailer length.
std::string WriteEmuleTrailer(uint64_t fileSize, const std::array<uint8_t, 16>& hash,
                              uint32_t trailerLength = 24);

// An eMule temporary data file: content followed by the trailer. False when it cannot be
// written.
bool WriteEmuleTempFile(const std::filesystem::path& path, const std::string& content,
                        uint64_t fileSize, const std::array<uint8_t, 16>& hash);

// The deterministic content of a sample's temporary file.
std::string EmuleSampleContent(uint64_t bytes);

}  // namespace qv::writers
