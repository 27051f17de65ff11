/*
 * Writes the journal that lets a bulk migration be undone: what a library call may touch is worked
 * out and synced to disk before the call, and what it left is noted afterwards. Open locks the
 * backup folder, fixes the allowed roots and starts the journal; Before and After then bracket a
 * call, tied together by the id Before returns, and Close ends the journal. PathGuard judges the
 * paths a plan names, and one refused path stops that plan before it gets an id. Worker threads
 * share the open plans, the folder set and the id counter under one mutex, with file access kept
 * outside it.
 */
#include "backup.h"

#include <algorithm>
#include <fstream>

#include "api/import_job.h"
#include "base/download_names.h"
#include "cli.h"
#include "crypto/sha1.h"
#include "platform/files.h"
#include "platform_tool/files.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qvtool {
namespace fs = std::filesystem;

std::string FileDigest(const fs::path& p) {
  // Never opened unless a regular file: opening a FIFO would wait for a writer.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(Reachable(p), ec))) return {};
  std::ifstream in(Reachable(p), std::ios::binary);
  if (!in) return {};
  qv::Sha1 sha;
  std::vector<char> buf(1 << 16);
  // The last read is usually short and sets the stream's fail state, but gcount still tells how
  // many bytes came, so they are hashed before the loop ends. An empty file gives the digest of no
  // bytes, not an empty string.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so only badbit tells a real read error from a finished
  // file.
  if (in.bad()) return {};
  return HexDigest(sha.Final());
}

fs::path AbsoluteNormal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // When the current folder cannot be had, the path stays as given, and a relative one is then
  // refused by PathGuard because it is not absolute.
  return (ec ? p : a).lexically_normal();
}

std::string PathText(const fs::path& p) {
  return ToU8(PathU16(p));
}

// Anything but a JSON string gives an empty path, which PathGuard refuses, so a record with a
// missing or mistyped field names nothing to act on.
fs::path TextPath(const nlohmann::json& v) {
  return v.is_string() ? PathFromU16(ToU16(v.get<std::string>())) : fs::path();
}

// A root that cannot be resolved is dropped, which narrows what is allowed and never widens it.
// Call this before the first question: the lists are written without the lock, and verdicts
// already held in folders_ are not judged again.
void PathGuard::SetRoots(const std::vector<fs::path>& roots, const std::vector<fs::path>& flat) {
  roots_.clear();
  flat_.clear();
  for (const auto& [from, to] : {std::pair(&roots, &roots_), std::pair(&flat, &flat_)}) {
    for (const fs::path& root : *from) {
      std::error_code ec;
      fs::path r = fs::weakly_canonical(root, ec);
      if (!ec) to->push_back(r);
    }
  }
}

bool PathGuard::Allows(const fs::path& p, std::string& reason) {
  if (!p.is_absolute() || p != p.lexically_normal() || !p.has_filename()) {
    reason = "not an absolute path in normal form";
    return false;
  }
  // Only the parent is resolved and judged, so a link as the last component is allowed or refused
  // by where the link itself lies, not by where it points.
  return AllowsFolder(p.parent_path(), reason);
}

bool PathGuard::AllowsFolder(const fs::path& folder, std::string& reason) {
  if (!folder.is_absolute() || folder != folder.lexically_normal()) {
    reason = "not an absolute path in normal form";
    return false;
  }
  for (const fs::path& part : folder) {
    if (part == "..") {
      reason = "leads out of its folder";
      return false;
    }
  }
  const char* outside = "outside the scanned, configuration and backup folders";
  {
    // The lock covers only the lookup, not the disk work below. Two threads may therefore resolve
    // the same folder at once, and each stores its verdict under the same key.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = folders_.find(folder);
    if (it != folders_.end()) {
      if (!it->second) reason = outside;
      return it->second;
    }
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(folder, ec);
  // This failure is not remembered, so a folder that could not be resolved for a moment is tried
  // again the next time it is asked about.
  if (ec) {
    reason = "its folder cannot be resolved: " + ec.message();
    return false;
  }
  // A root written with a trailing separator ends in an empty component.
  auto Trimmed = [](const fs::path& r) {
    return r.has_filename() || r == r.root_path() ? r : r.parent_path();
  };
  bool inside = false;
  for (const fs::path& root : roots_) {
    const fs::path r = Trimmed(root);
    // Compares whole components, not text: with root /data/dl, the folder /data/dl/tv uses up the
    // root and is inside, while /data/dl2 differs at the last component and is outside. The root
    // itself counts as inside.
    auto [a, b] = std::mismatch(r.begin(), r.end(), resolved.begin(), resolved.end());
    if (a == r.end()) inside = true;
  }
  // A flat root must match exactly: with /cfg as flat root, /cfg passes but /cfg/sub does not,
  // unless one of the whole-tree roots holds it.
  for (const fs::path& root : flat_) inside = inside || Trimmed(resolved) == Trimmed(root);
  std::lock_guard<std::mutex> lock(mutex_);
  folders_[folder] = inside;
  if (!inside) reason = outside;
  return inside;
}

bool FolderTime(const fs::path& folder, int64_t& mtime) {
  return qv::platform::GetFolderTime(PathU16(folder), mtime);
}

namespace {

struct Meta {
  uint64_t size = 0;
  int64_t mtime = 0;
};

// True only for a regular file, not for a link to one; on false, m may be partly filled. The time
// is the raw count of the file clock, so it can be compared only with times taken the same way.
bool StatFile(const fs::path& p, Meta& m) {
  std::error_code ec;
  const fs::path reach = Reachable(p);
  if (!fs::is_regular_file(fs::symlink_status(reach, ec))) return false;
  m.size = fs::file_size(reach, ec);
  if (ec) return false;
  m.mtime = fs::last_write_time(reach, ec).time_since_epoch().count();
  return !ec;
}

// Only a definite "not found" counts. A dangling link is there, and a name whose state cannot be
// read is not taken as free, so no caller treats it as a name that can be used.
bool Absent(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(Reachable(p), ec).type() == fs::file_type::not_found;
}

// What the library's commit may do to the temporary files of this job: rename each legacy
// temporary file of the download that is there as a regular file to its current name when
// that is free (renames), or remove it when its current name holds a regular file that is
// the same file or may hold the same bytes (removes: a move cut off before the old name
// went, which the commit finishes).
void PlanRenames(const qv::ImportJob& job, std::vector<std::pair<fs::path, fs::path>>& renames,
                 std::vector<std::pair<fs::path, fs::path>>& removes) {
  std::vector<std::pair<std::u16string, std::u16string>> names;
  if (job.taskFiles.LegacyKind() != qv::kKindBt) {
    names.emplace_back(job.taskPath, job.taskFiles.NewTempPath());
  } else {
    qv::TorrentFileList loaded;
    const std::vector<qv::TorrentFileEntry>* files = &loaded;
    // The job's own parse is reused only when it came from the same path. Otherwise the torrent is
    // loaded here, and if that fails the list stays empty and no temporary file is planned for.
    if (job.parsedTorrent && job.parsedTorrent->path == job.torrentPath) {
      files = &job.parsedTorrent->info.Files;
    } else {
      qv::TorrentFile torrent;
      if (torrent.Load(job.torrentPath)) torrent.ReadFiles(loaded);
    }
    size_t sep = qv::LastSeparator(job.torrentPath);
    // The folder keeps its separator so that names can be appended directly: /dl/a.torrent gives
    // /dl/, and a bare a.torrent gives an empty string.
    std::u16string tdir =
        sep == std::u16string::npos ? std::u16string() : job.torrentPath.substr(0, sep + 1);
    for (const qv::TorrentFileEntry& e : *files) {
      std::u16string sub = qv::Utf8ToUtf16(e.DirPath);
      if (sub.size() > 2 && sub.back() != qv::platform::kSeparator) {
        sub.push_back(qv::platform::kSeparator);
      }
      std::u16string rel = sub + qv::Utf8ToUtf16(e.FileName);
      // The commit skips names that climb out of the torrent's folder or, beside a
      // .torrent named without a folder, start at the root.
      bool escapes = tdir.empty() && !rel.empty() && rel[0] == qv::platform::kSeparator;
      for (const fs::path& part : PathFromU16(rel))
        escapes = escapes || part == "." || part == "..";
      if (escapes) continue;
      std::u16string stem = tdir + rel;
      names.emplace_back(qv::BtTempName(stem, qv::TempForm::kLegacy),
                         qv::BtTempName(stem, qv::TempForm::kCurrent));
    }
  }
  for (const auto& [from, to] : names) {
    if (from.empty() || to.empty()) continue;
    fs::path f = PathFromU16(from), t = PathFromU16(to);
    std::error_code ec;
    // Only a regular file is moved: a link, folder or FIFO at a temporary name is not
    // data the old engine wrote.
    if (!fs::is_regular_file(fs::symlink_status(Reachable(f), ec))) continue;
    // A pair whose new name is held by a regular file of another size lands in neither list, as
    // does one whose new name is a link or a folder.
    if (Absent(t)) {
      renames.emplace_back(f, t);
    } else if (fs::is_regular_file(fs::symlink_status(Reachable(t), ec))) {
      const bool same = fs::equivalent(Reachable(f), Reachable(t), ec) && !ec;
      if (same || fs::file_size(Reachable(f), ec) == fs::file_size(Reachable(t), ec)) {
        removes.emplace_back(f, t);
      }
    }
  }
}

}  // namespace

bool Backup::Open(const fs::path& dir, const fs::path& scanned, const fs::path& configDir,
                  std::string& error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create the backup folder: " + ec.message();
    return false;
  }
  // Taken before the journal exists, so that no rollback ever sees it before the scan
  // holds it.
  switch (qv::platform::FileLock::Take(PathU16(dir / kLockName), lock_)) {
    case qv::platform::FileLock::Outcome::kLocked:
      break;
    case qv::platform::FileLock::Outcome::kHeld:
      error = "another scan or a rollback is using this backup folder";
      return false;
    case qv::platform::FileLock::Outcome::kFailed:
      error = std::string("cannot lock the backup folder (") + kLockName + ")";
      return false;
  }
  // Absent is asked rather than whether the file exists, so a dangling link under one of these
  // names, or one whose state cannot be read, also makes the folder unusable.
  for (const char* name : {kJournalName, kRetiredJournalName, kClosedName, "manifest.json"}) {
    if (!Absent(dir / name)) {
      error = std::string("already holds a backup (") + name + "); choose an empty folder";
      return false;
    }
  }
  // Only the folders the calls write to: the scanned tree and the backup folder, and of
  // the configuration folder (the current folder when none is given, where the library
  // then looks) only its own entries, so that a scan run from "/" does not put the whole
  // disk in reach of its journal.
  std::vector<fs::path> resolved;
  // The order matters: the configuration folder must stay last, because it is taken off the end
  // below and becomes the one flat root, while the other two stay whole-tree roots.
  for (const fs::path& root : {scanned, dir, configDir.empty() ? fs::path(".") : configDir}) {
    resolved.push_back(fs::weakly_canonical(AbsoluteNormal(root), ec));
    if (ec) {
      error = "cannot resolve " + root.string() + ": " + ec.message();
      return false;
    }
  }
  const fs::path configuration = resolved.back();
  resolved.pop_back();
  guard_.SetRoots(resolved, {configuration});
  dir_ = dir;
  if (!journal_.Create(dir / kJournalName, error)) return false;
  nlohmann::json recorded = nlohmann::json::array();
  for (const fs::path& r : resolved) recorded.push_back(PathText(r));
  nlohmann::json open = {{"t", "open"},
                         {"format", kJournalFormat},
                         {"roots", recorded},
                         {"configuration", PathText(configuration)},
                         {"pid", qv::platform::ProcessId()}};
  // Append returns the journal's length after the record, with 0 for failure, and that length is
  // what SyncThrough is given.
  uint64_t end = journal_.Append(open, {});
  if (end == 0 || !journal_.SyncThrough(end)) {
    error = "cannot write the backup journal";
    return false;
  }
  // Set only after the opening record is synced, so Close does nothing after an Open that failed.
  enabled_ = true;
  return true;
}

int64_t Backup::Before(const fs::path& call, const std::u16string& configDir, std::string& error,
                       qv::TorrentCatalogue* torrents) {
  // Called on the scan's worker threads, where an exception would end the process.
  try {
    return Plan(call, configDir, error, torrents);
  } catch (const std::exception& e) {
    error = std::string("cannot plan the backup: ") + e.what();
    return -1;
  }
}

// Locates the download with a job of its own, then fills two things side by side: the JSON record
// for the journal, and planned, which Record later uses to look at the same paths again. The
// entries of both must stay in the same order, since the "done" record refers to renames, files
// and folders by position alone.
int64_t Backup::Plan(const fs::path& call, const std::u16string& configDir, std::string& error,
                     qv::TorrentCatalogue* torrents) {
  qv::ImportJob job(PathU16(call), configDir);
  job.torrents = torrents;
  // A call that finds nothing, or reads a migrated download back, changes nothing.
  if (job.Locate() != qv::kOk || job.taskFiles.Form() != qv::TempForm::kLegacy) return kNothing;

  std::vector<std::pair<fs::path, fs::path>> renames, removes;
  PlanRenames(job, renames, removes);
  const fs::path config = PathFromU16(job.taskFiles.cfgPath);
  const fs::path context = PathFromU16(job.taskFiles.NewConfigPath());

  Planned planned;
  nlohmann::json record = {{"t", "plan"},
                           {"call", PathText(AbsoluteNormal(call))},
                           {"context", PathText(AbsoluteNormal(context))},
                           {"renames", nlohmann::json::array()},
                           {"removes", nlohmann::json::array()},
                           {"folders", nlohmann::json::array()},
                           {"files", nlohmann::json::array()}};
  std::string payload;
  auto Inside = [&](const fs::path& p) {
    // This first text is reported only when the round trip through UTF-8 changes the name; once
    // Allows is asked, it sets its own reason for a refusal.
    std::string reason = "its name cannot be recorded";
    // A name the journal cannot give back exactly could never be rolled back.
    if (TextPath(PathText(p)) == p && guard_.Allows(p, reason)) return true;
    error = PathText(p) + ": " + reason + "; not migrated, so that the backup can undo the run";
    return false;
  };
  for (const auto& [from, to] : renames) {
    Meta m;
    fs::path f = AbsoluteNormal(from), t = AbsoluteNormal(to);
    if (!Inside(f) || !Inside(t)) return -1;
    // Looked at again because the file may have gone or changed kind since PlanRenames saw it; the
    // size and time recorded are those found now.
    if (!StatFile(f, m)) {
      error = PathText(f) + ": not a regular file; not migrated with --backup";
      return -1;
    }
    record["renames"].push_back(
        {{"from", PathText(f)}, {"to", PathText(t)}, {"size", m.size}, {"mtime", m.mtime}});
    planned.from.push_back(f);
    planned.to.push_back(t);
  }
  for (const auto& [from, to] : removes) {
    Meta m, n;
    fs::path f = AbsoluteNormal(from), t = AbsoluteNormal(to);
    if (!Inside(f) || !Inside(t)) return -1;
    std::error_code ec;
    if (!StatFile(f, m) || !StatFile(t, n)) {
      error = PathText(f) + ": not a regular file; not migrated with --backup";
      return -1;
    }
    const bool same = fs::equivalent(Reachable(f), Reachable(t), ec) && !ec;
    record["removes"].push_back(
        {{"from", PathText(f)},
         {"to", PathText(t)},
         {"same", same},
         {"size", m.size},
         {"mtime", m.mtime},
         {"mode", static_cast<uint32_t>(fs::symlink_status(Reachable(f), ec).permissions())},
         {"toMtime", n.mtime}});
  }
  // The order is fixed: the legacy configuration is entry 0 and the context file entry 1, here and
  // in the digests of the "done" record. A file that is absent still takes its place, so the
  // positions hold.
  for (const fs::path& saved : {config, context}) {
    fs::path p = AbsoluteNormal(saved);
    if (!Inside(p)) return -1;
    planned.files.push_back(p);
    if (Absent(p)) {
      record["files"].push_back({{"path", PathText(p)}, {"existed", false}});
      continue;
    }
    Meta m;
    std::vector<uint8_t> bytes;
    if (!StatFile(p, m) || !qv::platform::ReadFileShared(PathU16(p), UINT64_MAX, bytes)) {
      error = "cannot back up " + PathText(p) + " (not a regular file that can be read)";
      return -1;
    }
    std::error_code ec;
    uint32_t uid = 0, gid = 0;
    // The size is that of the bytes read, not the one from StatFile, so it always fits the copy
    // and its SHA-1. "at" is taken before the bytes are appended: with a configuration of 300
    // bytes, its copy is at 0 and the context file's at 300.
    nlohmann::json file = {{"path", PathText(p)},
                           {"existed", true},
                           {"size", bytes.size()},
                           {"sha1", Sha1Hex(bytes.data(), bytes.size())},
                           {"mode", static_cast<uint32_t>(fs::symlink_status(Reachable(p), ec).permissions())},
                           {"mtime", m.mtime},
                           {"at", payload.size()}};
    // Without an owner to read, uid and gid are left out of the record rather than written as 0,
    // which would name a real user.
    if (qv::platform::GetOwner(PathU16(p), uid, gid)) {
      file["uid"] = uid;
      file["gid"] = gid;
    }
    record["files"].push_back(file);
    payload.append(bytes.begin(), bytes.end());
  }
  // Every folder the call may add a name to or remove one from, with its time now: the
  // first plan to name a folder holds its time before the run.
  std::set<fs::path> folders;
  for (const nlohmann::json& list : {record["renames"], record["removes"]}) {
    for (const nlohmann::json& r : list) {
      folders.insert(TextPath(r["from"]).parent_path());
      folders.insert(TextPath(r["to"]).parent_path());
    }
  }
  for (const fs::path& p : planned.files) folders.insert(p.parent_path());
  for (const fs::path& folder : folders) {
    int64_t mtime = 0;
    // A folder without a readable time is left out of both lists, so the times in the "done"
    // record still match the folders here one for one.
    if (!FolderTime(folder, mtime)) continue;
    record["folders"].push_back({{"path", PathText(folder)}, {"mtime", mtime}});
    planned.folders.push_back(folder);
  }
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_++;
    // Must come before the move below, which empties planned. The set gathers the folders of all
    // plans for Close, and keeps them even if this plan's journal write fails.
    folders_.insert(planned.folders.begin(), planned.folders.end());
    open_[id] = std::move(planned);
  }
  record["id"] = id;
  // Durable before the call, so that whatever the call does is undone after any crash.
  uint64_t end = journal_.Append(record, payload);
  // The entry was opened before the write, so it is taken back here. Its id is not reused, and a
  // failed plan leaves a gap in the numbers.
  if (end == 0 || !journal_.SyncThrough(end)) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(id);
    error = "cannot write the backup journal";
    return -1;
  }
  return id;
}

bool Backup::After(int64_t entry, int32_t code, std::string& error) {
  try {
    return Record(entry, code, error);
  } catch (const std::exception& e) {
    error = std::string("cannot record the call: ") + e.what();
    return false;
  }
}

bool Backup::Record(int64_t entry, int32_t code, std::string& error) {
  Planned planned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(entry);
    // Ids start at 0, so -1 and kNothing find no entry: a call that had no plan is accepted
    // without a record.
    if (it == open_.end()) return true;
    planned = std::move(it->second);
    open_.erase(it);
  }
  nlohmann::json moved = nlohmann::json::array(), digests = nlohmann::json::array();
  for (size_t i = 0; i < planned.from.size(); ++i) {
    // True only when the old name is gone and the new one is there; a call that failed halfway can
    // give true for some renames and false for others.
    moved.push_back(Absent(planned.from[i]) && !Absent(planned.to[i]));
  }
  for (const fs::path& p : planned.files) {
    // Null stands both for a file that is gone and for one that cannot be read as a regular file.
    std::string d = Absent(p) ? std::string() : FileDigest(p);
    digests.push_back(d.empty() ? nlohmann::json() : nlohmann::json(d));
  }
  nlohmann::json folders = nlohmann::json::array();
  for (const fs::path& folder : planned.folders) {
    int64_t mtime = 0;
    folders.push_back(FolderTime(folder, mtime) ? nlohmann::json(mtime) : nlohmann::json());
  }
  nlohmann::json record = {{"t", "done"},    {"id", entry},     {"code", code},
                           {"moved", moved}, {"sha1", digests}, {"folders", folders}};
  if (journal_.Append(record, {}) == 0) {
    error = "cannot write the backup journal";
    return false;
  }
  return true;
}

bool Backup::Close(bool stopped, std::string& error) {
  // Also makes a second Close a harmless success, even when the first one failed, because the flag
  // is cleared before anything is written.
  if (!enabled_) return true;
  std::set<fs::path> folders;
  int64_t plans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    folders = folders_;
    // This is the number of ids given out, so it also counts a plan whose journal write failed.
    plans = next_;
  }
  try {
    nlohmann::json left = nlohmann::json::array();
    for (const fs::path& folder : folders) {
      int64_t mtime = 0;
      // Folder times are read now, after the calls, and a folder that has gone since its plan is
      // left out.
      if (FolderTime(folder, mtime)) left.push_back({{"path", PathText(folder)}, {"mtime", mtime}});
    }
    nlohmann::json close = {
        {"t", "close"}, {"plans", plans}, {"stopped", stopped}, {"folders", left}};
    const uint64_t end = journal_.Append(close, {});
    if (end == 0 || !journal_.SyncThrough(end)) {
      error = "cannot write the backup journal's closing record";
      return false;
    }
    // Taken after the close record is appended, so the record count, length and digest include it;
    // taken earlier, they would describe a journal without its end.
    const JournalWriter::Position at = journal_.At();
    const std::string closed =
        nlohmann::json{{"records", at.records}, {"bytes", at.bytes}, {"sha1", at.digest}}.dump() +
        "\n";
    if (!qv::platform::WriteFileDurable(PathU16(dir_ / kClosedName),
                                        reinterpret_cast<const uint8_t*>(closed.data()),
                                        closed.size())) {
      error = std::string("cannot write ") + PathText(dir_ / kClosedName);
      return false;
    }
  } catch (const std::exception& e) {
    error = std::string("cannot close the backup journal: ") + e.what();
    return false;
  }
  return true;
}

}  // namespace qvtool
