// A legacy BitTorrent download laid out on disk as the older engine left it, for tests,
// benchmarks and the tool's samples.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qv::writers {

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

}  // namespace qv::writers
