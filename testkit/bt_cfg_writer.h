// Writer of legacy .bt.cfg files for tests, benchmarks and samples.
//
// Layout (little-endian): u32 total length (bytes after this field), then four blocks,
// each a u32 declared length and its body:
//   version   u32 words (the second is the header word)
//   task      u64 total size, u32 task word, u32 bit count, i32 bitmap length, bitmap
//             bytes, u32 count + ranges of the first list, u32 count + ranges of the
//             second list (a range is u64 offset, u64 length)
//   resource  u32 source count, then per source: u32 entry length (bytes after it),
//             u32 key length, key bytes, u32 range count, ranges
//   cid       u32 count + items (u32 file, u32 number, 20 hash bytes), u32 count +
//             items (u32 file, 20 hash bytes)
// Every length is computed from what is written unless the description overrides it, so a
// test can declare lengths that do not match the bytes. It shares no code with the
// reader it checks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::testkit {

struct BtCfgRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct BtCfgSource {
  std::string key;  // raw bytes, written as given (a zero byte ends the key for a reader)
  std::vector<BtCfgRange> ranges;
  std::optional<uint32_t> entryLength;  // default: 8 + key size + 16 per range
  std::optional<uint32_t> keyLength;    // default: key size
  std::optional<uint32_t> rangeCount;   // default: number of ranges
};

using Hash20 = std::array<uint8_t, 20>;

struct BtCfgBlockHash {
  uint32_t file = 0;
  uint32_t number = 0;
  Hash20 hash{};
};

struct BtCfgFileHash {
  uint32_t file = 0;
  Hash20 hash{};
};

struct BtCfgRecipe {
  std::vector<uint32_t> versionWords = {1, 0, 0, 0};

  uint64_t totalSize = 0;
  uint32_t taskWord = 0;
  uint32_t bitCount = 8;
  std::string bitmap = std::string(1, '\0');
  std::optional<int32_t> bitmapLength;  // default: bitmap size
  std::vector<BtCfgRange> firstList;    // the reader's list B
  std::vector<BtCfgRange> secondList;   // the reader's list A

  std::vector<BtCfgSource> sources;
  bool emptyResourceBlock = false;  // declared length 0, no source count

  std::vector<BtCfgBlockHash> blockHashes;
  std::vector<BtCfgFileHash> fileHashes;
  bool emptyCidBlock = false;  // declared length 0, no counts

  // Replace a block's body by raw bytes (its declared length still follows the bytes
  // unless overridden below).
  std::optional<std::string> rawVersion, rawTask, rawResource, rawCid;
  std::optional<uint32_t> versionLength, taskLength, resourceLength, cidLength;
  std::optional<uint32_t> totalLength;
};

std::string BuildBtCfg(const BtCfgRecipe& desc);

// Little-endian field appenders, for tests that hand-craft block bodies.
void AppendU32(std::string& out, uint32_t v);
void AppendU64(std::string& out, uint64_t v);

// 20 bytes derived from a seed, for distinguishable hashes.
Hash20 SeedHash(uint32_t seed);

// A legacy BitTorrent download on disk: the .torrent, one temporary file per torrent
// file beside it (in the torrent's own folder structure) and the configuration named
// after the info-hash in its own folder. The info-hash is taken with the library's
// SHA-1; tests that check hashing compare it with an independent digest.
struct BtDownloadLayout {
  enum class TempState { kMissing, kLegacy, kMoved, kBoth };
  struct Temp {
    std::filesystem::path stem;  // torrent folder + folders + file name, without suffix
    std::string content;
    TempState state = TempState::kLegacy;
    // Built in the path's own encoding: a narrow string would go through the ANSI code
    // page on Windows and lose names it cannot hold.
    std::filesystem::path Legacy() const { return stem.native() + Suffix(".bt.np"); }
    std::filesystem::path Current() const { return stem.native() + Suffix(".bt.qvnp"); }
    static std::filesystem::path::string_type Suffix(const char* ascii) {
      return std::filesystem::path(ascii).native();
    }
  };
  std::filesystem::path torrentPath;
  std::string torrentBytes;
  std::filesystem::path configDir;
  std::string cfgBytes;
  std::vector<Temp> temps;
  // Filled by WriteBtDownload.
  std::string infoHashHex;
  std::filesystem::path LegacyConfig() const { return configDir / (infoHashHex + ".bt.cfg"); }
  std::filesystem::path ContextFile() const { return configDir / (infoHashHex + ".qvbt.cfg"); }
};

// 40 upper-case hexadecimal digits of the SHA-1 of bytes (the library's own SHA-1).
std::string Sha1HexOf(const std::string& bytes);

// Writes every file of the layout (creating folders) and fills infoHashHex from the
// info dictionary at [infoOffset, infoOffset + infoLength) of the torrent bytes.
bool WriteBtDownload(BtDownloadLayout& layout, size_t infoOffset, size_t infoLength);

// A realistic sample under root: dl/movie/m.torrent (a multi-file torrent "movie" with
// x.bin, sub/y.bin, sub/deep/z.bin and readme.txt), the temporary files in the states
// given (one per file, in that order; missing entries count as kLegacy), two torrents
// that do not list these files (dl/movie/sub/other.torrent and dl/decoy.torrent), a
// folder named dl/movie/sub/dir.torrent, and cfg/<hash>.bt.cfg with ranges, sources and
// hashes. Not yet written: call WriteBtSample.
struct BtSample {
  BtDownloadLayout layout;
  std::filesystem::path root;
  size_t infoOffset = 0, infoLength = 0;
  std::vector<std::pair<std::filesystem::path, std::string>> extraFiles;
  std::vector<std::filesystem::path> extraDirs;
};
BtSample MakeBtSample(const std::filesystem::path& root,
                      std::vector<BtDownloadLayout::TempState> states = {});
bool WriteBtSample(BtSample& sample);

}  // namespace qv::testkit
