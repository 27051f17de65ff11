// rollback: undoes a scan --backup from its journal (backup.h). What to do for each file
// is decided from what is on disk now, so a run cut off at any point, even inside a
// library call, is undone: a temporary file is under its old name, under its new one, or
// (a move interrupted half-way) under both as one file. Everything is checked first, on
// a model of the disk state that the planned actions update; then the actions run.
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "backup.h"
#include "cli.h"
#include "platform/platform.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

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

enum class Kind { kRestore, kRemove, kMoveBack, kMeta };

struct Action {
  Kind kind;
  fs::path path, from;                   // kMoveBack: from -> path
  const nlohmann::json* file = nullptr;  // kRestore, kMeta: the saved file's entry
  uint64_t copyAt = 0;                   // kRestore: offset of the copy in the journal
};

class Planner {
 public:
  Planner(const fs::path& journal, std::vector<fs::path> roots) : journal_(journal) {
    guard_.SetRoots(roots);
  }

  void Undo(const JournalRecord& plan, const nlohmann::json* done, uint64_t pid);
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
      // Written whole under a name of its own, given its mode, owner and time, and only
      // then put in place: the real name never holds a partial or a half-restored file.
      const fs::path temp = RestoreTemp(a.path);
      std::error_code ec;
      if (fs::exists(fs::symlink_status(Reachable(temp), ec)) &&
          !qv::platform::RemoveFile(PathU16(temp))) {
        error = "cannot remove " + PathText(temp);
        return false;
      }
      {
        qv::platform::AppendFile out;
        if (!qv::platform::AppendFile::Create(PathU16(temp), out, false) ||
            !out.Append(bytes.data(), bytes.size()) || !out.Sync()) {
          error = "cannot write " + PathText(temp);
          return false;
        }
      }
      if (!SetMeta(temp, *a.file, error)) return false;
      const bool replace = fs::exists(fs::symlink_status(Reachable(a.path), ec));
      moved.insert(a.path.parent_path());
      if (!(replace ? qv::platform::MoveReplacing(PathU16(temp), PathU16(a.path))
                    : qv::platform::MoveNoReplaceUnflushed(PathU16(temp), PathU16(a.path)) ==
                          qv::platform::MoveOutcome::kMoved)) {
        error = "cannot restore";
        return false;
      }
      return true;
    }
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

}  // namespace

int RunRollback(const std::string& backupDir) {
  const fs::path dir = AbsoluteNormal(ArgumentPath(backupDir));
  const fs::path journal = dir / kJournalName;
  std::error_code ec;
  if (!fs::exists(journal, ec)) {
    if (fs::exists(dir / kRetiredJournalName, ec)) {
      PrintError(backupDir,
                 "this backup was rolled back already (" + std::string(kRetiredJournalName) + ")");
    } else if (fs::exists(dir / "manifest.json", ec)) {
      PrintError(backupDir,
                 "a backup manifest of an earlier version of this tool; not rolled back");
    } else {
      PrintError(backupDir, "no backup manifest (journal) here");
    }
    return kExitUsage;
  }
  std::vector<JournalRecord> records;
  bool cutShort = false;
  std::string error;
  if (!ReadJournal(journal, records, cutShort, error)) {
    PrintError(PathText(journal), error + "; refusing to roll back");
    return kExitUsage;
  }

  if (cutShort) {
    // A plan is synced before its call, so a plan cut short was never acted on; a "done"
    // cut short leaves its call to be judged from the disk alone.
    PrintError(PathText(journal),
               "its last record was cut short (the scan was stopped while "
               "writing it); that record is ignored");
  }
  if (records.empty() && (cutShort || fs::file_size(journal, ec) == 0)) {
    // The opening record is synced before any call is made, so a scan stopped before it
    // was whole changed nothing.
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
  try {
    if (records.empty() || records[0].json.value("t", "") != "open" ||
        records[0].json.value("format", 0) != kJournalFormat) {
      PrintError(PathText(journal), "not a backup journal of this tool");
      return kExitUsage;
    }
    const nlohmann::json& open = records[0].json;
    std::vector<fs::path> roots;
    for (const nlohmann::json& r : open.at("roots")) roots.push_back(TextPath(r));
    // The backup folder is where the journal is now, whatever the scan recorded.
    if (roots.size() != 3) throw std::runtime_error("roots");
    roots[2] = dir;
    for (const fs::path& r : roots) {
      if (!r.is_absolute() || r != r.lexically_normal()) {
        PrintError(PathText(journal), "recorded folder " + PathText(r) + " is not absolute");
        return kExitUsage;
      }
    }
    const uint64_t pid = open.at("pid").get<uint64_t>();
    std::map<int64_t, const nlohmann::json*> done;
    std::vector<const JournalRecord*> plans;
    for (size_t i = 1; i < records.size(); ++i) {
      const nlohmann::json& j = records[i].json;
      const std::string t = j.at("t").get<std::string>();
      if (t == "plan") plans.push_back(&records[i]);
      if (t == "done") done[j.at("id").get<int64_t>()] = &j;
    }
    owned = std::make_unique<Planner>(journal, roots);
    planner = owned.get();
    for (auto it = plans.rbegin(); it != plans.rend(); ++it) {
      auto d = done.find((*it)->json.at("id").get<int64_t>());
      planner->Undo(**it, d == done.end() ? nullptr : d->second, pid);
    }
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
  std::set<fs::path> moved;
  for (const Action& a : planner->actions) {
    std::string why;
    if (!Act(a, journal, moved, why)) {
      PrintError(PathText(a.path), why + "; rollback stopped part-way (run it again)");
      return kExitUsage;
    }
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
  std::cout << "rolled back " << planner->undone << " download(s)\n";
  return 0;
}

}  // namespace qvtool
