// ImportJob: one migration of one download, created and destroyed within one exported
// call. Run() finds the configuration (and for BitTorrent the .torrent), loads the
// DownloadContext from the legacy configuration or from a current-form context file,
// and commits the migration on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/task_files.h"
#include "base/load_status.h"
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
  // torrentPath; kNoTask only when the configuration is certainly not there, kLoadFailed
  // when the look failed otherwise. Load: replaces the context and fills it; with a
  // complete context file of another download at the new name (or one whose data is not
  // at its new name) it gives kRenameFailed and the call changes nothing. Commit: moves,
  // writes, deletes and sets done; nothing fails once the context file is written.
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
  // Set by Load when a complete context file of this download (DownloadIdentity, and on
  // POSIX an owner that may be its own) already stands at the new name beside the legacy
  // configuration, and its data was moved: the data's new name holds a regular file (that
  // may be its own) and nothing of it is under its legacy name alone, nor under both names
  // without counting as moved (TakenAsMoved); for BitTorrent, no entry of the torrent. The
  // context was read from that file, and Commit only deletes the configuration.
  bool staleLegacy = false;
  bool done = false;
  // Why Locate or Load gave kLoadFailed, naming the file at fault; for kTorrentNotFound,
  // why a .torrent was passed over (see FindTorrent), or ok. Ok after any other result.
  LoadStatus failure;
};

// Searches dir and its ancestors for a .torrent file that lists the job's task file.
// Empty path when none was found; otherwise the path and the 40-digit info-hash, and,
// when parsed is given, the torrent as read there. When none was found and passedOver is
// given, it gets why a candidate that may have been the download's was passed over: one
// that lists the task's file but is not valid, else the first that cannot be loaded (ok
// when there was none). A search that finds its torrent copies nothing for it.
std::u16string FindTorrent(const ImportJob& job, const std::u16string& dir,
                           std::u16string& infoHashHex,
                           std::shared_ptr<const ParsedTorrent>* parsed = nullptr,
                           LoadStatus* passedOver = nullptr);
// Whether candidate lists the task's file and is valid. When it is not and why is given,
// why gets the reason (without the file) when the candidate cannot be loaded or lists
// the file but is not valid, and stays as it was when it does not list the file.
bool TorrentMatchesTask(const ImportJob& job, const std::u16string& candidate,
                        std::u16string& infoHashHex,
                        std::shared_ptr<const ParsedTorrent>* parsed = nullptr,
                        LoadStatus* why = nullptr);

// Commit steps. The BitTorrent moves take the job's parsedTorrent when it was read from
// torrentPath, and load torrentPath otherwise.
//
// A temporary file whose legacy and current names both hold a regular file counts as
// moved only when the two are one file (a hard link) or hold the same bytes, and the one
// under the current name may be this download's (MayBeOwnFile): otherwise the moves fail
// (kRenameFailed) and the configuration stays. A file under its current name alone
// counts as moved (an earlier call moved it and stopped before the commit's end).
bool MoveTempFiles(const ImportJob& job, uint32_t taskType);
bool MoveBtTempFiles(const ImportJob& job);
// That rule for one temporary file whose legacy and current names both hold a regular file.
bool TakenAsMoved(const TaskFiles& files, const std::u16string& legacy,
                  const std::u16string& current);

// Whether a file at one of the download's current names may be its own: on POSIX, owned
// by the process's user, the superuser or the owner of the legacy configuration
// (files.cfgPath); everywhere else true. False when the owner cannot be read.
bool MayBeOwnFile(const TaskFiles& files, const std::u16string& path);

// Whether some entry of the torrent is still under its legacy temporary name alone (a
// regular file there, none under its current name: kSome), with the names the moves give
// the entries. kForeign when an entry's two names hold files that do not count as moved
// (TakenAsMoved); kUnknown when the torrent cannot be read or a look failed. infoHashHex
// gets the torrent's info-hash as 40 upper-case digits (empty when unknown).
enum class Unmoved { kNone, kSome, kForeign, kUnknown };
Unmoved FindUnmovedBtEntry(const ImportJob& job, std::string& infoHashHex);

}  // namespace qv
