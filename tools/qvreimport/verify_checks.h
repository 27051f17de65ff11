// The checks of one migrated download: what its context file claims against its data.
//
// Every kind: each data file in which the context claims received bytes is there, is a
// regular file and is not shorter than the end of the last byte claimed in it.
// BitTorrent: the SHA-1 of every piece the context lists as done, read across the data
// files at their offsets in the torrent, against the torrent's piece hashes.
// eMule: when the received ranges cover the whole file, its ed2k hash against the file
// hash the context stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv {
class TorrentCatalogue;
}

namespace qvtool {

struct FileCheck {
  std::string name;  // as the download names it: the torrent's path, or the file's name
  std::filesystem::path path;
  enum class State {
    kPresent,
    kMissing,
    kLegacyNameOnly,
    kNotRegular,
    kOutside,
    kPad  // a torrent's pad file: zeros by definition, never on disk
  } state = State::kMissing;
  uint64_t size = 0;        // on disk, when present
  uint64_t claimedEnd = 0;  // end of the last byte the context claims in it; 0: none
  bool Short() const { return state == State::kPresent && size < claimedEnd; }
  bool Problem() const {
    return state != State::kPad && claimedEnd > 0 &&
           (state != State::kPresent || size < claimedEnd);
  }
};

// Consecutive pieces with one verdict, and the files they span.
struct PieceRun {
  uint64_t first = 0, last = 0;
  std::vector<std::string> files;
};

struct Problem {
  std::string kind;  // "context", "torrent", "missing-file", "short-file", "bad-pieces", ...
  std::string message;
};

struct DownloadCheck {
  std::filesystem::path path;  // what the report names: the .torrent, or the temporary file
  std::filesystem::path contextPath, torrentPath;
  uint32_t type = 0;  // the context's task type; the name's kind when it cannot be read
  std::vector<FileCheck> files;
  std::vector<Problem> problems;
  std::vector<std::string> notes;
  // BitTorrent.
  uint64_t pieceCount = 0, claimedPieces = 0, checkedPieces = 0, badPieces = 0;
  std::vector<PieceRun> bad, unclaimedPresent;
  std::vector<std::pair<uint64_t, uint64_t>> claimedRuns;  // first and last index of each run
  // eMule.
  bool ed2kChecked = false;
  std::string ed2kStored, ed2kComputed;  // lower-case hex
  uint64_t bytesRead = 0;
  bool Sound() const { return problems.empty(); }
};

struct CheckSettings {
  unsigned jobs = 1;
  bool all = false;
  std::atomic<uint64_t>* progress = nullptr;  // bytes read, across downloads
  std::function<void()> onRead;
  std::function<void(uint64_t)> onPlan;  // bytes the download is about to read
  // The run's catalogue of torrents, for the search of each download's .torrent.
  qv::TorrentCatalogue* torrents = nullptr;
};

// Locates and loads the download of a current-form temporary file through the library
// (nothing is written) and checks it.
DownloadCheck CheckDownload(const std::filesystem::path& tempFile, const std::u16string& configDir,
                            const CheckSettings& settings);

}  // namespace qvtool
