// ImportJob: one migration of one download, created and destroyed within one exported
// call. Run() finds the configuration (and for BitTorrent the .torrent), loads the
// DownloadContext from the legacy configuration or from a current-form context file,
// and commits the migration on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/task_files.h"
#include "model/download_context.h"

namespace qv {

class TorrentCatalogue;

enum ImportResult : int32_t {
  kOk = 0,
  kNoTask = 1,
  kLoadFailed = 2,
  kRenameFailed = 3,
  kCommitFailed = 4,
  kTorrentNotFound = 5,
};

class ImportJob {
 public:
  ImportJob(std::u16string taskPath, std::u16string configDir);
  ImportResult Run();

  // The three stages of Run, for callers that must stop before the commit (a dry run
  // touches nothing on disk). Each returns kOk or the code Run would return there.
  // Locate: finds the configuration (and the .torrent); fills taskFiles.cfgPath and
  // torrentPath. Load: replaces the context and fills it. Commit: moves, writes, deletes
  // and sets done.
  ImportResult Locate();
  ImportResult Load();
  ImportResult Commit();

  std::u16string taskPath;
  std::u16string configDir;
  TaskFiles taskFiles;
  std::u16string torrentPath;
  // The torrent discovery found and read, for the later steps of this call; null when
  // Locate found none (or has not run).
  std::shared_ptr<const ParsedTorrent> parsedTorrent;
  std::unique_ptr<DownloadContext> context;
  // When set (it outlives the job), the torrent search takes its candidates from this
  // catalogue of a run instead of listing and reading the folders itself.
  TorrentCatalogue* torrents = nullptr;
  // Set by Load when a complete context file already stands at the new name beside the
  // legacy configuration: the context was read from that file, and Commit only deletes
  // the configuration.
  bool staleLegacy = false;
  bool done = false;
};

// Searches dir and its ancestors for a .torrent file that lists the job's task file.
// Empty path when none was found; otherwise the path and the 40-digit info-hash, and,
// when parsed is given, the torrent as read there.
std::u16string FindTorrent(const ImportJob& job, const std::u16string& dir,
                           std::u16string& infoHashHex,
                           std::shared_ptr<const ParsedTorrent>* parsed = nullptr);
bool TorrentMatchesTask(const ImportJob& job, const std::u16string& candidate,
                        std::u16string& infoHashHex,
                        std::shared_ptr<const ParsedTorrent>* parsed = nullptr);

// Commit steps. The BitTorrent moves take the job's parsedTorrent when it was read from
// torrentPath, and load torrentPath otherwise.
bool MoveTempFiles(const ImportJob& job, uint32_t taskType);
bool MoveBtTempFiles(const ImportJob& job);

}  // namespace qv
