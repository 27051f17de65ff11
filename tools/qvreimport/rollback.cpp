// rollback: undoes a scan --backup from its journal (backup.h). What to do for each file
// is decided from what is on disk now, so a run cut off at any point, even inside a
// library call, is undone: a temporary file is under its old name, under its new one, or
// (a move interrupted half-way) under both as one file. Everything is checked first, on
// a model of the disk state that the planned actions update; then the actions run. A
// journal is undone only whole: one still being written (its scan holds the backup's
// lock), one that lost records (a gap in its numbers or chain, or shorter than when its
// scan closed it) is refused with nothing changed.
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "backup.h"
#include "cli.h"
#include "platform/files.h"
#include "platform/temporary_names.h"
#include "platform_tool/files.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

// What a plan of the first format lacks.
const nlohmann::json kNone = nlohmann::json::array();

// What a name holds, as loaded from disk and then as the planned actions leave it.
struct State {
  fs::file_type type = fs::file_type::not_found;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;
  std::optional<std::pair<uint32_t, uint32_t>> owner;
  fs::path source;   // the name whose bytes these are on disk now; empty: a backup copy
  std::string sha1;  // computed on demand for bytes on disk
  bool present() const { return type != fs::file_type::not_found; }
  bool regular() const { return type == fs::file_type::regular; }
};

// kLink, kCopy: a legacy name the call removed beside its new name is given back, as a
// second name of the file there (it was one file) or as a copy of it.
enum class Kind { kRestore, kRemove, kMoveBack, kMeta, kLink, kCopy };

struct Action {
  Kind kind;
  fs::path path, from;                   // kMoveBack, kLink, kCopy: from -> path
  const nlohmann::json* file = nullptr;  // kRestore, kMeta, kCopy: the mode and time to give
  uint64_t copyAt = 0;                   // kRestore: offset of the copy in the journal
};

class Planner {
 public:
  Planner(const fs::path& journal, const std::vector<fs::path>& roots,
          const std::vector<fs::path>& flatRoots)
      : journal_(journal) {
    guard_.SetRoots(roots, flatRoots);
  }

  void Undo(const JournalRecord& plan, const nlohmann::json* done, uint64_t pid);
  bool InsideFolder(const fs::path& folder) {
    std::string reason;
    if (guard_.AllowsFolder(folder, reason)) return true;
    conflicts.push_back(PathText(folder) + ": " + reason);
    return false;
  }
  std::vector<Action> actions;
  std::vector<std::string> conflicts;
  size_t undone = 0;

 private:
  State& At(const fs::path& p) {
    auto it = states_.find(p);
    if (it != states_.end()) return it->second;
    State s;
    std::error_code ec;
    // Recorded paths may pass 260 units: the file functions get the form that reaches them.
    const fs::path reach = Reachable(p);
    fs::file_status st = fs::symlink_status(reach, ec);
    s.type = ec ? fs::file_type::not_found : st.type();
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      s.type = fs::file_type::unknown;
    }
    if (s.regular()) {
      s.size = fs::file_size(reach, ec);
      s.mtime = fs::last_write_time(reach, ec).time_since_epoch().count();
      s.mode = static_cast<uint32_t>(st.permissions());
      uint32_t uid, gid;
      if (qv::platform::GetOwner(PathU16(p), uid, gid)) s.owner = std::make_pair(uid, gid);
      s.source = p;
    }
    return states_.emplace(p, s).first->second;
  }
  std::string Digest(State& s) {
    if (s.sha1.empty() && !s.source.empty()) s.sha1 = FileDigest(s.source);
    return s.sha1;
  }
  bool Inside(const fs::path& p) {
    std::string reason;
    if (guard_.Allows(p, reason)) return true;
    conflicts.push_back(PathText(p) + ": " + reason);
    return false;
  }
  void Restore(const fs::path& p, const nlohmann::json& file, uint64_t payloadAt,
               uint64_t payloadSize);
  void Meta(const fs::path& p, const nlohmann::json& file);
  void Strays(const fs::path& context, uint64_t pid);

  fs::path journal_;
  PathGuard guard_;
  std::map<fs::path, State> states_;
};

void Planner::Restore(const fs::path& p, const nlohmann::json& file, uint64_t payloadAt,
                      uint64_t payloadSize) {
  const uint64_t at = file.at("at").get<uint64_t>(), size = file.at("size").get<uint64_t>();
  std::string bytes;
  if (at > payloadSize || size > payloadSize - at ||
      !ReadJournalBytes(journal_, payloadAt + at, size, bytes) ||
      Sha1Hex(bytes.data(), bytes.size()) != file.at("sha1").get<std::string>()) {
    conflicts.push_back(PathText(p) + ": its backup copy is damaged (SHA-1 does not match)");
    return;
  }
  actions.push_back({Kind::kRestore, p, {}, &file, payloadAt + at});
  State s;
  s.type = fs::file_type::regular;
  s.size = size;
  s.sha1 = file.at("sha1").get<std::string>();
  s.mtime = file.at("mtime").get<int64_t>();
  s.mode = file.at("mode").get<uint32_t>();
  states_[p] = s;
}

void Planner::Meta(const fs::path& p, const nlohmann::json& file) {
  State& s = At(p);
  bool ownerDiffers =
      file.contains("uid") && s.owner &&
      *s.owner != std::make_pair(file.at("uid").get<uint32_t>(), file.at("gid").get<uint32_t>());
  if (s.mtime != file.at("mtime").get<int64_t>() || s.mode != file.at("mode").get<uint32_t>() ||
      ownerDiffers) {
    actions.push_back({Kind::kMeta, p, {}, &file, 0});
  }
}

// Leftovers of a context file write that was cut off: the durable write's temporary
// files for that context file (qv::platform::TemporaryName), regular files only.
void Planner::Strays(const fs::path& context, uint64_t) {
  const std::u16string name = PathU16(context.filename());
  for (unsigned slot = 0; slot < qv::platform::kTemporarySlots; ++slot) {
    const fs::path p = context.parent_path() / fs::path(qv::platform::TemporaryName(name, slot));
    if (!Inside(p)) continue;
    if (At(p).regular()) {
      actions.push_back({Kind::kRemove, p, {}, nullptr, 0});
      states_[p] = State{};
    }
  }
}

void Planner::Undo(const JournalRecord& plan, const nlohmann::json* done, uint64_t pid) {
  const nlohmann::json& j = plan.json;
  const size_t before = actions.size();
  const fs::path context = TextPath(j.at("context"));
  if (!Inside(context)) return;
  const nlohmann::json& files = j.at("files");
  // The call deletes the configuration after writing the context file: undo in reverse.
  for (size_t i = files.size(); i-- > 0;) {
    const nlohmann::json& f = files[i];
    const fs::path p = TextPath(f.at("path"));
    if (!Inside(p)) continue;
    State& s = At(p);
    const bool existed = f.at("existed").get<bool>();
    const bool isContext = p == context;
    std::optional<std::string> after;  // what the call left, when it is known
    bool known = false;
    if (done) {
      const nlohmann::json& a = done->at("sha1").at(i);
      known = true;
      if (a.is_string()) after = a.get<std::string>();
    }
    if (s.present() && !s.regular()) {
      conflicts.push_back(PathText(p) + ": is no longer a regular file");
      continue;
    }
    if (existed) {
      if (!s.present()) {
        if (known && after) {
          conflicts.push_back(PathText(p) + ": deleted since the migration");
        } else {
          Restore(p, f, plan.payloadAt, plan.payloadSize);
        }
      } else if (Digest(s) == f.at("sha1").get<std::string>()) {
        Meta(p, f);
      } else if ((known && after && *after == Digest(s)) || (!known && isContext)) {
        Restore(p, f, plan.payloadAt, plan.payloadSize);
      } else {
        conflicts.push_back(PathText(p) + ": changed since the migration");
      }
    } else if (s.present()) {
      if ((known && after && *after == Digest(s)) || (!known && isContext)) {
        actions.push_back({Kind::kRemove, p, {}, nullptr, 0});
        states_[p] = State{};
      } else if (known) {
        conflicts.push_back(PathText(p) + ": changed since the migration");
      }
    }
  }
  if (!done) Strays(context, pid);

  const nlohmann::json& renames = j.at("renames");
  for (size_t i = renames.size(); i-- > 0;) {
    const nlohmann::json& r = renames[i];
    const fs::path from = TextPath(r.at("from")), to = TextPath(r.at("to"));
    if (!Inside(from) || !Inside(to)) continue;
    const uint64_t size = r.at("size").get<uint64_t>();
    const int64_t mtime = r.at("mtime").get<int64_t>();
    State &f = At(from), &t = At(to);
    std::error_code ec;
    auto AsFound = [&](const State& s) {
      return s.regular() && s.size == size && s.mtime == mtime;
    };
    if (!f.present() && AsFound(t)) {
      actions.push_back({Kind::kMoveBack, from, to, nullptr, 0});
      f = t;
      f.source = from;
      t = State{};
    } else if (AsFound(f) && !t.present()) {
      // not moved
    } else if (AsFound(f) && AsFound(t) && f.source == from && t.source == to &&
               fs::equivalent(Reachable(from), Reachable(to), ec) && !ec) {
      // A move by link and unlink cut off between the two: one file under both names.
      actions.push_back({Kind::kRemove, to, {}, nullptr, 0});
      t = State{};
    } else if (!f.present() && !t.present()) {
      conflicts.push_back(PathText(from) + ": gone under both names (and " + PathText(to) + ")");
    } else if (!f.present() || !t.present()) {
      conflicts.push_back(PathText(f.present() ? from : to) + ": changed since the migration");
    } else {
      conflicts.push_back(PathText(from) + ": exists again beside " + PathText(to) +
                          "; cannot rename back");
    }
  }

  const nlohmann::json& removes = j.contains("removes") ? j.at("removes") : kNone;
  for (size_t i = removes.size(); i-- > 0;) {
    const nlohmann::json& r = removes[i];
    const fs::path from = TextPath(r.at("from")), to = TextPath(r.at("to"));
    if (!Inside(from) || !Inside(to)) continue;
    const bool same = r.at("same").get<bool>();
    State &f = At(from), &t = At(to);
    // Still there: the call found other bytes under it, or never came to it.
    if (f.present()) continue;
    if (!t.regular() || t.size != r.at("size").get<uint64_t>() ||
        t.mtime != r.at("toMtime").get<int64_t>()) {
      conflicts.push_back(PathText(from) + ": gone, and " + PathText(to) +
                          (t.present() ? " changed since the migration" : " is gone too"));
      continue;
    }
    actions.push_back({same ? Kind::kLink : Kind::kCopy, from, to, &r, 0});
    f = t;
    f.source = to;
    if (!same) {
      f.mtime = r.at("mtime").get<int64_t>();
      f.mode = r.at("mode").get<uint32_t>();
    }
  }
  if (actions.size() > before) ++undone;
}

// The name a copy is written under before it takes its real name.
fs::path RestoreTemp(const fs::path& p) {
  fs::path t = p;
  t += ".qvreimport-restore";
  return t;
}

bool SetMeta(const fs::path& p, const nlohmann::json& file, std::string& error) {
  std::error_code ec;
  fs::permissions(Reachable(p), static_cast<fs::perms>(file.at("mode").get<uint32_t>()),
                  fs::perm_options::replace, ec);
  if (ec) {
    error = "cannot restore the mode: " + ec.message();
    return false;
  }
  if (file.contains("uid") && !qv::platform::SetOwner(PathU16(p), file.at("uid").get<uint32_t>(),
                                                      file.at("gid").get<uint32_t>())) {
    // Only a privileged user may give a file to another; the content is what matters.
    PrintError(PathText(p), "owner not restored");
  }
  fs::last_write_time(
      Reachable(p), fs::file_time_type(fs::file_time_type::duration(file.at("mtime").get<int64_t>())), ec);
  if (ec) {
    error = "cannot restore the modification time: " + ec.message();
    return false;
  }
  return true;
}

// A restored file is written whole under a name of its own, given its mode, owner and
// time, and only then put in place: the real name never holds a partial or a half-restored
// file. write fills the temporary file.
bool RestoreVia(const fs::path& p, const nlohmann::json& file, std::set<fs::path>& moved,
                const std::function<bool(qv::platform::AppendFile&)>& write, std::string& error) {
  const fs::path temp = RestoreTemp(p);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(Reachable(temp), ec)) &&
      !qv::platform::RemoveFile(PathU16(temp))) {
    error = "cannot remove " + PathText(temp);
    return false;
  }
  {
    qv::platform::AppendFile out;
    if (!qv::platform::AppendFile::Create(PathU16(temp), out, false) || !write(out) ||
        !out.Sync()) {
      error = "cannot write " + PathText(temp);
      return false;
    }
  }
  if (!SetMeta(temp, file, error)) return false;
  const bool replace = fs::exists(fs::symlink_status(Reachable(p), ec));
  moved.insert(p.parent_path());
  if (!(replace ? qv::platform::MoveReplacing(PathU16(temp), PathU16(p))
                : qv::platform::MoveNoReplaceUnflushed(PathU16(temp), PathU16(p)) ==
                      qv::platform::MoveOutcome::kMoved)) {
    error = "cannot restore";
    return false;
  }
  return true;
}

// Copies the file at from, which must still have size bytes.
bool CopyInto(const fs::path& from, uint64_t size, qv::platform::AppendFile& out) {
  qv::platform::File in = qv::platform::File::Open(PathU16(from), qv::platform::File::Mode::kRead);
  if (!in) return false;
  std::vector<char> buf(1 << 20);
  uint64_t copied = 0;
  for (;;) {
    const size_t n = in.Read(buf.data(), buf.size());
    if (n == 0) break;
    if (!out.Append(buf.data(), n)) return false;
    copied += n;
  }
  return copied == size;
}

// Moves are made durable once per folder, with FlushFolder, after the last action.
bool Act(const Action& a, const fs::path& journal, std::set<fs::path>& moved, std::string& error) {
  switch (a.kind) {
    case Kind::kRestore: {
      std::string bytes;
      const uint64_t size = a.file->at("size").get<uint64_t>();
      if (!ReadJournalBytes(journal, a.copyAt, size, bytes) ||
          Sha1Hex(bytes.data(), bytes.size()) != a.file->at("sha1").get<std::string>()) {
        error = "its backup copy cannot be read";
        return false;
      }
      return RestoreVia(
          a.path, *a.file, moved,
          [&](qv::platform::AppendFile& out) { return out.Append(bytes.data(), bytes.size()); },
          error);
    }
    case Kind::kCopy:
      return RestoreVia(
          a.path, *a.file, moved,
          [&](qv::platform::AppendFile& out) {
            return CopyInto(a.from, a.file->at("size").get<uint64_t>(), out);
          },
          error);
    case Kind::kLink:
      moved.insert(a.path.parent_path());
      if (!qv::platform::AddHardLink(PathU16(a.from), PathU16(a.path))) {
        error = "cannot give back this name of " + PathText(a.from);
      }
      return error.empty();
    case Kind::kMeta:
      return SetMeta(a.path, *a.file, error);
    case Kind::kRemove:
      if (!qv::platform::RemoveFile(PathU16(a.path))) error = "cannot remove";
      return error.empty();
    case Kind::kMoveBack:
      moved.insert(a.path.parent_path());
      if (qv::platform::MoveNoReplaceUnflushed(PathU16(a.from), PathU16(a.path)) !=
          qv::platform::MoveOutcome::kMoved) {
        error = "cannot rename back from " + PathText(a.from);
      }
      return error.empty();
  }
  return false;
}

// False, and the reason printed, when dir holds no journal to roll back.
bool HoldsJournal(const std::string& backupDir, const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / kJournalName, ec)) return true;
  if (fs::exists(dir / kRetiredJournalName, ec)) {
    PrintError(backupDir,
               "this backup was rolled back already (" + std::string(kRetiredJournalName) + ")");
  } else if (fs::exists(dir / "manifest.json", ec)) {
    PrintError(backupDir, "a backup manifest of an earlier version of this tool; not rolled back");
  } else {
    PrintError(backupDir, "no backup manifest (journal) here");
  }
  return false;
}

// Takes the backup's locks: rollback.lock, which only rollbacks take, and then the lock
// the scan holds while it runs, so that a refusal can say which of the two is at work.
bool LockBackup(const std::string& backupDir, const fs::path& dir, qv::platform::FileLock& own,
                qv::platform::FileLock& backup) {
  using Outcome = qv::platform::FileLock::Outcome;
  const Outcome first = qv::platform::FileLock::Take(PathU16(dir / kRollbackLockName), own);
  if (first == Outcome::kHeld) {
    PrintError(backupDir, "another rollback holds this backup's journal; nothing was changed");
    return false;
  }
  const Outcome second = first == Outcome::kLocked
                             ? qv::platform::FileLock::Take(PathU16(dir / kLockName), backup)
                             : Outcome::kFailed;
  if (second == Outcome::kHeld) {
    // The journal's opening record, synced before the scan's first call, names it.
    std::string pid, ignored;
    JournalContents read;
    if (ReadJournal(dir / kJournalName, read, ignored) && !read.records.empty() &&
        read.records[0].json.contains("pid")) {
      pid = " (pid " + read.records[0].json["pid"].dump() + ")";
    }
    PrintError(backupDir, "a scan is still writing this backup" + pid +
                              "; roll it back once the scan has ended; nothing was changed");
    return false;
  }
  if (second != Outcome::kLocked) {
    PrintError(backupDir, "cannot lock the backup folder (" + std::string(kLockName) + ", " +
                              kRollbackLockName + "); nothing was changed");
    return false;
  }
  return true;
}

// journal.closed, when the scan wrote one: the journal must be exactly what the scan closed.
bool MatchesClosing(const fs::path& dir, const JournalContents& read, std::string& error) {
  const fs::path closed = dir / kClosedName;
  std::error_code ec;
  if (fs::symlink_status(closed, ec).type() == fs::file_type::not_found) return true;
  std::vector<uint8_t> bytes;
  nlohmann::json mark;
  if (qv::platform::ReadFileShared(PathU16(closed), 1 << 16, bytes)) {
    mark = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  }
  if (!mark.is_object() || !mark.contains("records") || !mark["records"].is_number_unsigned() ||
      !mark.contains("bytes") || !mark["bytes"].is_number_unsigned() || !mark.contains("sha1") ||
      !mark["sha1"].is_string()) {
    error = PathText(closed) + " is damaged";
    return false;
  }
  const uint64_t records = mark["records"].get<uint64_t>(), size = mark["bytes"].get<uint64_t>();
  if (records == 0) {
    error = PathText(closed) + " is damaged (no records)";
    return false;
  }
  if (read.records.size() != records || read.size != size || read.cutShort ||
      read.records.back().digest != mark["sha1"].get<std::string>()) {
    const bool lost = read.records.size() < records || read.size < size;
    error = std::string(lost ? "the journal lost records" : "the journal changed") +
            " since its scan ended: it held " + std::to_string(records) + " record(s), " +
            std::to_string(size) + " bytes, when the scan closed it (" + kClosedName +
            "), and holds " + std::to_string(read.records.size()) + " whole record(s), " +
            std::to_string(read.size) + " bytes, now";
    return false;
  }
  return true;
}

// A folder's modification time before the run and, when known, after it.
struct FolderTimes {
  int64_t before = 0;
  std::optional<int64_t> left;
};

}  // namespace

int RunRollback(const std::string& backupDir) {
  const fs::path dir = AbsoluteNormal(ArgumentPath(backupDir));
  const fs::path journal = dir / kJournalName;
  std::error_code ec;
  // Looked at before the locks, which are files made in the folder, and again once held:
  // another rollback may have retired the journal meanwhile.
  if (!HoldsJournal(backupDir, dir)) return kExitUsage;
  qv::platform::FileLock ownLock, backupLock;
  if (!LockBackup(backupDir, dir, ownLock, backupLock)) return kExitUsage;
  if (!HoldsJournal(backupDir, dir)) return kExitUsage;

  JournalContents read;
  std::string error;
  if (!ReadJournal(journal, read, error) || !MatchesClosing(dir, read, error)) {
    PrintError(PathText(journal), error + "; refusing to roll back, nothing was changed");
    return kExitUsage;
  }
  const std::vector<JournalRecord>& records = read.records;

  if (read.cutShort) {
    // A plan is synced before its call, so a plan cut short was never acted on; a "done"
    // cut short leaves its call to be judged from the disk alone.
    PrintError(PathText(journal),
               "its last record was cut short (the scan was stopped while "
               "writing it); that record is ignored");
  }
  if (records.empty()) {
    // The opening record is synced before any call is made, so a scan stopped before it
    // was whole changed nothing (one that closed its journal is refused above).
    fs::rename(journal, dir / kRetiredJournalName, ec);
    if (ec) {
      PrintError(PathText(journal), "cannot retire the journal: " + ec.message());
      return kExitUsage;
    }
    std::cout << "rolled back 0 download(s): the scan stopped before its first call\n";
    return 0;
  }
  Planner* planner = nullptr;
  std::unique_ptr<Planner> owned;
  std::map<fs::path, FolderTimes> folders;
  try {
    const nlohmann::json& open = records[0].json;
    const int format = open.value("t", "") == "open" ? open.value("format", 0) : 0;
    if ((format != kJournalFormat && format != kUnchainedJournalFormat) ||
        read.chained != (format == kJournalFormat)) {
      PrintError(PathText(journal), "not a backup journal of this tool");
      return kExitUsage;
    }
    std::vector<fs::path> roots, flat;
    for (const nlohmann::json& r : open.at("roots")) roots.push_back(TextPath(r));
    // The backup folder is where the journal is now, whatever the scan recorded.
    if (roots.size() != (format == kJournalFormat ? 2u : 3u)) throw std::runtime_error("roots");
    roots.back() = dir;
    if (format == kJournalFormat) flat.push_back(TextPath(open.at("configuration")));
    for (const std::vector<fs::path>* list : {&roots, &flat}) {
      for (const fs::path& r : *list) {
        if (!r.is_absolute() || r != r.lexically_normal()) {
          PrintError(PathText(journal), "recorded folder " + PathText(r) + " is not absolute");
          return kExitUsage;
        }
      }
    }
    if (format == kUnchainedJournalFormat) {
      PrintError(PathText(journal),
                 "written by an earlier version of this tool, whose journal cannot show "
                 "records lost whole; rolling back what it holds");
    }
    const uint64_t pid = open.at("pid").get<uint64_t>();
    std::map<int64_t, const nlohmann::json*> done;
    std::map<int64_t, const JournalRecord*> plans;
    std::vector<const JournalRecord*> order;
    const nlohmann::json* close = nullptr;
    for (size_t i = 1; i < records.size(); ++i) {
      const nlohmann::json& j = records[i].json;
      const std::string t = j.at("t").get<std::string>();
      const std::string where = "journal record at byte " + std::to_string(records[i].at);
      if (close) {
        // Nothing is written after it: records beyond it were put there since.
        PrintError(PathText(journal), where +
                                          " follows the closing record; refusing to roll "
                                          "back, nothing was changed");
        return kExitUsage;
      }
      if (t == "plan") {
        if (!plans.emplace(j.at("id").get<int64_t>(), &records[i]).second) {
          PrintError(PathText(journal), where + " repeats a plan; refusing to roll back");
          return kExitUsage;
        }
        order.push_back(&records[i]);
      } else if (t == "done") {
        // A plan is durable before its call, so a "done" without one lost it since.
        if (!plans.count(j.at("id").get<int64_t>())) {
          PrintError(PathText(journal), where +
                                            " ends a call whose plan is missing: records "
                                            "were lost; refusing to roll back");
          return kExitUsage;
        }
        done[j.at("id").get<int64_t>()] = &j;
      } else if (t == "close") {
        close = &j;
      }
    }
    if (read.cutShort && close) {
      PrintError(PathText(journal),
                 "bytes follow the closing record; refusing to roll back, "
                 "nothing was changed");
      return kExitUsage;
    }
    owned = std::make_unique<Planner>(journal, roots, flat);
    planner = owned.get();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      auto d = done.find((*it)->json.at("id").get<int64_t>());
      planner->Undo(**it, d == done.end() ? nullptr : d->second, pid);
    }
    // Folder times: before the run from the first plan that names the folder, after it
    // from the closing record, else from the last call that reported it.
    for (const JournalRecord* plan : order) {
      const nlohmann::json& list = plan->json.contains("folders") ? plan->json["folders"] : kNone;
      auto d = done.find(plan->json.at("id").get<int64_t>());
      for (size_t k = 0; k < list.size(); ++k) {
        FolderTimes& times = folders
                                 .emplace(TextPath(list[k].at("path")),
                                          FolderTimes{list[k].at("mtime").get<int64_t>(), {}})
                                 .first->second;
        if (d != done.end() && d->second->contains("folders") &&
            d->second->at("folders").at(k).is_number_integer()) {
          times.left = d->second->at("folders").at(k).get<int64_t>();
        }
      }
    }
    if (close) {
      for (const nlohmann::json& f : close->at("folders")) {
        auto it = folders.find(TextPath(f.at("path")));
        if (it != folders.end()) it->second.left = f.at("mtime").get<int64_t>();
      }
    }
    for (const auto& [folder, times] : folders) planner->InsideFolder(folder);
  } catch (const std::exception& e) {
    PrintError(PathText(journal),
               std::string("a record is malformed (") + e.what() + "); refusing to roll back");
    return kExitUsage;
  }
  if (!planner->conflicts.empty()) {
    for (const std::string& c : planner->conflicts) PrintError(c, "refusing to roll back");
    std::cerr << "qvreimport: nothing was changed\n";
    return kExitUsage;
  }
  // A folder's time before the run is given back only where it is still what the run
  // left: a folder changed since holds someone else's work too, and keeps the time of
  // that work rather than that of the rollback's own changes.
  std::vector<std::pair<fs::path, int64_t>> retime;
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& [folder, times] : folders) {
    int64_t now = 0;
    if (!FolderTime(folder, now)) continue;
    if (times.left && now == *times.left) {
      retime.emplace_back(folder, times.before);
    } else {
      retime.emplace_back(folder, now);
      notes.emplace_back(PathText(folder),
                         times.left ? "the folder changed after the run; it keeps its time"
                                    : "the scan stopped before it noted what it left; the "
                                      "folder keeps its time");
    }
  }
  std::set<fs::path> moved;
  for (const Action& a : planner->actions) {
    std::string why;
    if (!Act(a, journal, moved, why)) {
      PrintError(PathText(a.path), why + "; rollback stopped part-way (run it again)");
      return kExitUsage;
    }
  }
  for (const auto& [folder, mtime] : retime) {
    if (!qv::platform::SetFolderTime(PathU16(folder), mtime)) {
      notes.emplace_back(PathText(folder), "it cannot be set");
    }
    moved.insert(folder);
  }
  for (const fs::path& folder : moved) {
    if (!qv::platform::FlushFolder(PathU16(folder))) {
      PrintError(PathText(folder), "cannot flush the folder; run rollback again");
      return kExitUsage;
    }
  }
  // A second rollback of the same run must not apply again.
  fs::rename(journal, dir / kRetiredJournalName, ec);
  if (ec) {
    PrintError(PathText(journal), "rolled back, but cannot retire the journal: " + ec.message());
    return kExitUsage;
  }
  for (const auto& [folder, why] : notes) {
    PrintError(folder, "modification time not restored (" + why + ")");
  }
  std::cout << "rolled back " << planner->undone << " download(s)\n";
  return 0;
}

}  // namespace qvtool
