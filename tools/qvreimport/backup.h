// The safety net of a bulk migration. scan --backup keeps BACKUP/journal (journal.h), and
// before each library call appends one "plan" record of everything the call may do, made
// from the job the call has located and then finishes, and synced before the call (a
// scan worker syncs the plans of a few downloads at once, and then makes their calls;
// after a failed sync no more plans are written, so no more calls are made): the renames
// of legacy temporary files (with the size and modification time each file had), the
// legacy temporary names it may remove because their new name is there as the same file
// or a file of the same size (a move cut off before the old name went),
// the modification times of the folders it may change, and a copy of every file it may
// overwrite or delete (the legacy configuration, a context file already there) with its
// SHA-1, mode, owner and modification time. After the call a "done" record says what the
// call left; it is not synced, because rollback decides from what is on disk and needs it
// only to tell a file changed since the migration from one an interrupted call was
// writing. When the scan ends, also when it was stopped, a "close" record is appended and
// synced, and then BACKUP/journal.closed is written (durably): the journal's length,
// number of records and the close record's digest, so that a journal that lost records
// at its end since is told from one that a killed scan left.
//
// Records (JSON; paths absolute, in normal form, UTF-8; every record also has "n" and,
// after the first, "prev", see journal.h):
//   {"t":"open","format":3,"roots":[scanned, backup],"configuration":P,"pid":N}
//   {"t":"plan","id":N,"call":P,"context":P,
//    "renames":[{"from":P,"to":P,"size":N,"mtime":N}],
//    "removes":[{"from":P,"to":P,"same":B,"size":N,"mtime":N,"mode":N,"toMtime":N}],
//    "folders":[{"path":P,"mtime":N}],   folder times: qv::platform::GetFolderTime
//    "files":[{"path":P,"existed":B,"size":N,"sha1":S,"mode":N,"mtime":N,"uid":N,"gid":N,
//              "at":N}]}   at: offset of the copy in the record's payload
//   {"t":"done","id":N,"code":N,"moved":[B per rename],"sha1":[S or null per file],
//    "folders":[N per folder: its modification time after the call]}
//   {"t":"close","plans":N,"stopped":B,"folders":[{"path":P,"mtime":N}]}
// journal.closed: {"records":N,"bytes":N,"sha1":S} (S: the digest of the close record).
// pid is the scan's process id. roots are the folders whose whole trees the calls may
// change; configuration is the folder where the library looks for BitTorrent
// configurations (the --config-dir, else the current folder), of which only its own
// entries are touched. "removes" entries: same tells the legacy name was a second name of
// the file at the new name (mtime is then that file's) rather than a file of its own;
// size, mtime and mode are the legacy file's, toMtime the new name's file's. A context
// file write cut off by a kill leaves its temporary file (qv::platform::TemporaryName of
// the context file's name). Format 2, written by earlier versions, has no numbers, chain,
// removes, folders, close record or journal.closed, and three roots (scanned,
// configuration, backup), all whole trees; rollback reads it as it always did.
//
// The scan holds BACKUP/lock (qv::platform::FileLock) from before it creates the journal
// until it ends; rollback holds BACKUP/rollback.lock and then BACKUP/lock while it runs, so
// that it never works on a journal still being written, nor two rollbacks on one.
//
// rollback (rollback.cpp) acts only on paths inside the recorded folders and the folder
// the journal is in now (see PathGuard), restores a copy only when its SHA-1 matches,
// writes it under <name>.qvreimport-restore first, and renames the journal to
// journal.rolled-back once everything is undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"

namespace qv {
class ImportJob;
}

namespace qvtool {

inline constexpr int kJournalFormat = 3;
inline constexpr int kUnchainedJournalFormat = 2;
inline constexpr const char* kJournalName = "journal";
inline constexpr const char* kRetiredJournalName = "journal.rolled-back";
inline constexpr const char* kClosedName = "journal.closed";
inline constexpr const char* kLockName = "lock";
inline constexpr const char* kRollbackLockName = "rollback.lock";

// Decides whether a path may be acted on: it must be absolute, in normal form, name an
// entry (not end in a separator), and its folder, with symbolic links resolved, must lie
// inside one of the roots or be one of the flat roots (all resolved once). The entry
// itself is not resolved: a link there is handled as a link, never followed. Folders
// already judged are remembered. Safe to share between threads.
class PathGuard {
 public:
  void SetRoots(const std::vector<std::filesystem::path>& roots,
                const std::vector<std::filesystem::path>& flatRoots = {});
  // False and the reason when p may not be acted on.
  bool Allows(const std::filesystem::path& p, std::string& reason);
  // The same for a folder whose own entries (and modification time) are acted on.
  bool AllowsFolder(const std::filesystem::path& folder, std::string& reason);

 private:
  std::vector<std::filesystem::path> roots_, flat_;
  std::mutex mutex_;
  std::map<std::filesystem::path, bool> folders_;
};

class Backup {
 public:
  // False (and a message) when the folder cannot be created, already holds a backup or
  // is in use by another process. The folder stays locked until the object goes.
  bool Open(const std::filesystem::path& dir, const std::filesystem::path& scanned,
            const std::filesystem::path& configDir, std::string& error);
  bool enabled() const { return enabled_; }
  // When the scan ends (stopped: by a stop request): the close record and journal.closed.
  // Nothing may be planned after it.
  bool Close(bool stopped, std::string& error);

  // Before the call of the library for temporary file call, from the job the call
  // located (null when it found nothing): appends the plan of what the call may do.
  // Returns the entry, kNothing when the call cannot change anything, or -1 with a
  // message (the call must then not be made). The plan is not durable yet: see Seal.
  static constexpr int64_t kNothing = -2;
  int64_t Before(const qv::ImportJob* located, const std::filesystem::path& call,
                 std::string& error);
  // Makes the plans of entries durable with one sync; none of their calls may be made
  // before it returns true. On false (and a message) the entries are dropped and their
  // calls must not be made.
  bool Seal(const std::vector<int64_t>& entries, std::string& error);
  // After the call: records what it left.
  bool After(int64_t entry, int32_t code, std::string& error);

 private:
  int64_t Plan(const qv::ImportJob& job, const std::filesystem::path& call, std::string& error);
  bool Record(int64_t entry, int32_t code, std::string& error);
  struct Planned {
    std::vector<std::filesystem::path> from, to, files, folders;
    uint64_t end = 0;  // the journal's length after the plan
  };
  bool enabled_ = false;
  std::filesystem::path dir_;
  qv::platform::FileLock lock_;
  PathGuard guard_;
  JournalWriter journal_;
  std::mutex mutex_;
  std::map<int64_t, Planned> open_;
  std::set<std::filesystem::path> folders_;  // every folder a plan recorded
  int64_t next_ = 0;
};

// A path as the journal holds it: absolute and in normal form.
std::filesystem::path AbsoluteNormal(const std::filesystem::path& p);
std::string PathText(const std::filesystem::path& p);
std::filesystem::path TextPath(const nlohmann::json& v);

// SHA-1 of a whole regular file (a link is not followed) as 40 lower-case digits; empty
// when it is not one or cannot be read.
std::string FileDigest(const std::filesystem::path& p);
// A folder's modification time as the journal holds it (qv::platform::GetFolderTime);
// false when it cannot be had.
bool FolderTime(const std::filesystem::path& folder, int64_t& mtime);

}  // namespace qvtool
