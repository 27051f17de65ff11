// The safety net of a bulk migration. scan --backup keeps BACKUP/journal (journal.h), and
// before each library call appends and syncs one "plan" record of everything the call may
// do: the renames of legacy temporary files (with the size and modification time each
// file had), and a copy of every file it may overwrite or delete (the legacy
// configuration, a context file already there) with its SHA-1, mode, owner and
// modification time. After the call a "done" record says what the call left; it is not
// synced, because rollback decides from what is on disk and needs it only to tell a file
// changed since the migration from one an interrupted call was writing.
//
// Records (JSON; paths absolute, in normal form, UTF-8):
//   {"t":"open","format":2,"roots":[scanned, configuration, backup],"pid":N}
//   {"t":"plan","id":N,"call":P,"context":P,
//    "renames":[{"from":P,"to":P,"size":N,"mtime":N}],
//    "files":[{"path":P,"existed":B,"size":N,"sha1":S,"mode":N,"mtime":N,"uid":N,"gid":N,
//              "at":N}]}   at: offset of the copy in the record's payload
//   {"t":"done","id":N,"code":N,"moved":[B per rename],"sha1":[S or null per file]}
// pid is the scan's process id. A context file write cut off by a kill leaves its
// temporary file (qv::platform::TemporaryName of the context file's name). rollback
// (rollback.cpp) acts only on paths inside the scanned and configuration folders
// recorded and the folder the journal is in now (see PathGuard), restores a copy only
// when its SHA-1 matches, writes it under <name>.qvreimport-restore first, and renames
// the journal to journal.rolled-back once everything is undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"

namespace qvtool {

inline constexpr int kJournalFormat = 2;
inline constexpr const char* kJournalName = "journal";
inline constexpr const char* kRetiredJournalName = "journal.rolled-back";

// Decides whether a path may be acted on: it must be absolute, in normal form, name an
// entry (not end in a separator), and its folder, with symbolic links resolved, must lie
// inside one of the roots (themselves resolved once). The entry itself is not resolved:
// a link there is handled as a link, never followed. Folders already judged are
// remembered. Safe to share between threads.
class PathGuard {
 public:
  void SetRoots(const std::vector<std::filesystem::path>& roots);
  const std::vector<std::filesystem::path>& roots() const { return roots_; }
  // False and the reason when p may not be acted on.
  bool Allows(const std::filesystem::path& p, std::string& reason);

 private:
  std::vector<std::filesystem::path> roots_;
  std::mutex mutex_;
  std::map<std::filesystem::path, bool> folders_;
};

class Backup {
 public:
  // False (and a message) when the folder cannot be created or already holds a backup.
  bool Open(const std::filesystem::path& dir, const std::filesystem::path& scanned,
            const std::filesystem::path& configDir, std::string& error);
  bool enabled() const { return enabled_; }

  // Before the call of the library for temporary file call: records what it may do.
  // Returns the entry, kNothing when the call cannot change anything, or -1 with a
  // message (the call must then not be made).
  static constexpr int64_t kNothing = -2;
  int64_t Before(const std::filesystem::path& call, const std::u16string& configDir,
                 std::string& error);
  // After the call: records what it left.
  bool After(int64_t entry, int32_t code, std::string& error);

 private:
  int64_t Plan(const std::filesystem::path& call, const std::u16string& configDir,
               std::string& error);
  bool Record(int64_t entry, int32_t code, std::string& error);
  struct Planned {
    std::vector<std::filesystem::path> from, to, files;
  };
  bool enabled_ = false;
  PathGuard guard_;
  JournalWriter journal_;
  std::mutex mutex_;
  std::map<int64_t, Planned> open_;
  int64_t next_ = 0;
};

// A path as the journal holds it: absolute and in normal form.
std::filesystem::path AbsoluteNormal(const std::filesystem::path& p);
std::string PathText(const std::filesystem::path& p);
std::filesystem::path TextPath(const nlohmann::json& v);

// SHA-1 of a whole regular file (a link is not followed) as 40 lower-case digits; empty
// when it is not one or cannot be read.
std::string FileDigest(const std::filesystem::path& p);

}  // namespace qvtool
