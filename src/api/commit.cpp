#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/import_job.h"
#include "base/download_names.h"
#include "base/name_rules.h"
#include "base/paths.h"
#include "platform/files.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qv {
namespace {

// The torrent folder's relative path of an entry's folders: each component followed by a
// separator, "." and empty components dropped (they name the folder they are in, in
// either path form). False when the entry must not be moved: its folder bytes do not
// convert (an empty text would name another folder), a component leaves or aliases, or
// beside a .torrent named without a folder it starts at a separator (the root).
bool EntryFolder(std::string_view bytes, bool torrentFolderEmpty, std::u16string& sub) {
  sub.clear();
  if (bytes.empty()) return true;
  const std::u16string units = Utf8ToUtf16(bytes.data(), bytes.size());
  if (units.empty()) return false;
  if (torrentFolderEmpty && IsSeparatorUnit(units[0])) return false;
  size_t start = 0;
  for (size_t i = 0; i <= units.size(); ++i) {
    if (i < units.size() && !IsSeparatorUnit(units[i])) continue;
    const std::u16string_view c = std::u16string_view(units).substr(start, i - start);
    start = i + 1;
    if (c.empty() || c == u".") continue;
    if (ComponentLeavesOrAliases(c)) return false;
    sub.append(c);
    sub.push_back(platform::kSeparator);
  }
  return true;
}

// The entry's file name, or false when the entry must not be moved: the name's bytes do
// not convert (the empty text would make the temporary name another file's). A file name
// never leaves the folder: the temporary suffix follows it, so ".." names the file
// "...bt.np" there. A name that a system reads as a device (CON.bt.np) is a file's to
// the platform layer, which never hands it to the system in the form that reads it so.
bool EntryName(std::string_view bytes, std::u16string& name) {
  name = Utf8ToUtf16(bytes.data(), bytes.size());
  return !name.empty();
}

bool HasSeparator(const std::u16string& name) {
  for (char16_t u : name) {
    if (IsSeparatorUnit(u)) return true;
  }
  return false;
}

// Only a regular file under its own name is a temporary file the old engine wrote.
bool IsOwnDataFile(platform::NodeKind kind) {
  return kind == platform::NodeKind::kRegular;
}

// The torrent's entries named as the moves name them. Entries of one folder usually follow
// each other: the folder's text and its checks are kept from the previous entry while the
// folder bytes repeat.
class EntryNames {
 public:
  explicit EntryNames(const std::u16string& torrentPath) {
    const size_t sep = LastSeparator(torrentPath);
    if (sep != std::u16string::npos) tdir_ = torrentPath.substr(0, sep + 1);
  }

  // Takes the entry's folder; true when it is another than the previous entry's.
  bool EnterFolder(const TorrentFileEntry& entry) {
    if (!first_ && entry.DirPath == dirBytes_) return false;
    first_ = false;
    dirBytes_ = entry.DirPath;
    subUsable_ = EntryFolder(entry.DirPath, tdir_.empty(), sub_);
    folder_.clear();
    if (!sub_.empty()) folder_ = tdir_ + sub_.substr(0, sub_.size() - 1);
    return true;
  }
  // The folder as a path without its last separator; empty for the torrent's own.
  const std::u16string& Folder() const { return folder_; }
  // The folders between the torrent's and Folder(), outermost first, each as a path
  // without its last separator (sub's components are whole: no "." or "..", so each is
  // the parent of the next as the system resolves them too).
  template <typename Visit>
  void ForEachFolderAbove(Visit&& visit) const {
    for (size_t i = 0; i + 1 < sub_.size(); ++i) {
      if (sub_[i] == platform::kSeparator)
        visit(std::u16string_view(folder_).substr(0, tdir_.size() + i));
    }
  }
  bool FolderUsable() const { return subUsable_; }
  // The entry's path without its temporary suffix, or false when it must not be moved.
  bool Stem(const TorrentFileEntry& entry, std::u16string& stem) {
    if (!subUsable_ || !EntryName(entry.FileName, name_)) return false;
    stem = tdir_ + sub_ + name_;
    return true;
  }
  // The file name of the last Stem.
  const std::u16string& Name() const { return name_; }

 private:
  std::u16string tdir_;
  bool first_ = true;
  std::string_view dirBytes_;  // views the list, which outlives the walk
  std::u16string sub_, folder_, name_;
  bool subUsable_ = false;
};

// The job's torrent: the summary discovery read for this path, or the one loaded into
// loaded (its file list, and with the info-hash also the rest but the peer lists). Null
// when it cannot be read.
const TorrentInfo* JobTorrent(const ImportJob& job, TorrentInfo& loaded, bool withInfoHash) {
  // ReadAll's Files are what ReadFiles gives on the same tree, so the torrent discovery
  // read for this path serves as well as loading it again.
  if (job.parsedTorrent && job.parsedTorrent->path == job.torrentPath) {
    return &job.parsedTorrent->info;
  }
  TorrentFile torrent;
  if (!torrent.Load(job.torrentPath)) return nullptr;
  if (withInfoHash) {
    return torrent.ReadAll(loaded, TorrentFile::PeerLists::kSkip) ? &loaded : nullptr;
  }
  torrent.ReadFiles(loaded.Files);
  return &loaded;
}

}  // namespace

bool MayBeOwnFile(const TaskFiles& files, const std::u16string& path) {
  // Another user can plant files in a shared folder, never under this process's user, the
  // superuser or the user the configuration belongs to.
  uint32_t self = 0;
  if (!platform::ProcessUser(self)) return true;
  uint32_t user = 0, group = 0;
  if (!platform::GetOwner(path, user, group)) return false;
  if (user == self || user == 0) return true;
  uint32_t configUser = 0;
  return platform::GetOwner(files.cfgPath, configUser, group) && configUser == user;
}

bool TakenAsMoved(const TaskFiles& files, const std::u16string& legacy,
                  const std::u16string& current) {
  return platform::SameFileOrBytes(legacy, current) && MayBeOwnFile(files, current);
}

bool MoveTempFiles(const ImportJob& job, uint32_t taskType) {
  if (taskType == kKindBt) return MoveBtTempFiles(job);
  if (taskType != kKindHttp && taskType != kKindEmule) return false;
  switch (job.taskFiles.Form()) {
    case TempForm::kLegacy: {
      std::u16string target = job.taskFiles.NewTempPath();
      // The caller names this file, so a spelling the system resolves (short name, case)
      // is the caller's own; anything but a regular file is neither moved nor taken for
      // one moved before.
      auto isFile = [](platform::NodeKind k) {
        return k == platform::NodeKind::kRegular || k == platform::NodeKind::kAliased;
      };
      if (!target.empty() && isFile(platform::NodeAt(target))) {
        const platform::NodeKind source = platform::NodeAt(job.taskPath);
        // Data under the current name alone was moved by an earlier call; one stopped
        // after the source went leaves its own temporary name, which only the move knows.
        // A name that cannot be looked at may still hold the data.
        if (source == platform::NodeKind::kMissing) {
          platform::MoveNoReplace(job.taskPath, target);
          return true;
        }
        if (!isFile(source)) return source != platform::NodeKind::kUnknown;
        // Both names: a move stopped after its copy was in place is finished (the old
        // name goes only when it is the same file or holds the same bytes). Otherwise the
        // file at the current name is taken for this download's only when it is one file
        // with the old one or holds its bytes: a user's file or another download's there
        // would be paired with this download's progress.
        if (platform::MoveNoReplace(job.taskPath, target)) return true;
        return TakenAsMoved(job.taskFiles, job.taskPath, target);
      }
      if (!isFile(platform::NodeAt(job.taskPath))) return false;
      return platform::MoveNoReplace(job.taskPath, target);
    }
    case TempForm::kCurrent:
      return true;
    default:
      return false;
  }
}

bool MoveBtTempFiles(const ImportJob& job) {
  TempForm form = job.taskFiles.Form();
  if (form != TempForm::kLegacy) return form == TempForm::kCurrent;

  TorrentInfo loaded;
  const TorrentInfo* torrent = JobTorrent(job, loaded, false);
  if (!torrent) return false;

  EntryNames names(job.torrentPath);
  // Folders found absent: nothing in them can be moved, so their entries are skipped
  // without a look. A folder is looked at once, after a source in it was missing, and
  // from the outermost of the folders above it down: a folder found absent says the same
  // of every folder below it, so a download that started few of its files costs looks in
  // proportion to the folders that are there, not to the entries.
  std::unordered_map<std::u16string, bool> folderAbsent;
  const bool* absent = nullptr;
  auto AbsentAbove = [&]() {
    bool gone = false;
    names.ForEachFolderAbove([&](std::u16string_view above) {
      if (gone) return;
      auto it = folderAbsent.find(std::u16string(above));
      gone = it != folderAbsent.end() && it->second;
    });
    return gone;
  };
  // Folders moved into (or holding files moved before), each flushed once at the end.
  std::set<std::u16string> flush;
  std::u16string lastFolder;
  bool anyFolder = false;
  auto NoteFolder = [&](const std::u16string& target) {
    size_t cut = LastSeparator(target);
    std::u16string_view dir = cut == std::u16string::npos
                                  ? std::u16string_view()
                                  : std::u16string_view(target).substr(0, cut + 1);
    if (anyFolder && dir == lastFolder) return;
    anyFolder = true;
    lastFolder.assign(dir);
    flush.insert(lastFolder);
  };

  std::u16string stem;
  for (const TorrentFileEntry& entry : torrent->Files) {
    if (names.EnterFolder(entry)) {
      auto it = folderAbsent.find(names.Folder());
      if (it == folderAbsent.end() && AbsentAbove())
        it = folderAbsent.emplace(names.Folder(), true).first;
      absent = it == folderAbsent.end() ? nullptr : &it->second;
    }
    if (!names.FolderUsable()) continue;
    if (absent && *absent) continue;
    if (!names.Stem(entry, stem)) continue;
    std::u16string oldPath = BtTempName(stem, TempForm::kLegacy);
    std::u16string newPath = BtTempName(stem, TempForm::kCurrent);
    // The entry is looked at before anything is moved: a folder, a link, a FIFO or any
    // other kind of entry at a temporary name is not data the old engine wrote, and is
    // left as it is. A move never replaces a target, so a file moved before stays as it
    // is. Both names lie in one folder, so a missing source means the temporary file is
    // not there (or its folder is not), and it is skipped.
    const platform::NodeKind source = platform::NodeAt(oldPath);
    if (source == platform::NodeKind::kMissing) {
      // A move to another volume stopped between removing the source and removing its own
      // temporary name leaves that name beside the moved file, and only the move knows it
      // (within one volume the move just finds the source missing).
      if (IsOwnDataFile(platform::NodeAt(newPath))) {
        platform::MoveNoReplaceUnflushed(oldPath, newPath);
      }
      // Only a folder that is certainly the file's own is looked at: the name must not
      // lead further down.
      const std::u16string& folder = names.Folder();
      if (!absent && !folder.empty() && !HasSeparator(names.Name())) {
        bool gone = false;
        names.ForEachFolderAbove([&](std::u16string_view above) {
          if (gone) return;
          auto [it, inserted] = folderAbsent.try_emplace(std::u16string(above), false);
          if (inserted) it->second = platform::IsAbsent(it->first);
          gone = it->second;
        });
        auto [it, inserted] = folderAbsent.emplace(folder, gone || platform::IsAbsent(folder));
        absent = &it->second;
      }
      continue;
    }
    if (source == platform::NodeKind::kOther || source == platform::NodeKind::kAliased) continue;
    // A move that reports a missing source for a file just seen (a name too long for the
    // target, as some systems answer it) is not taken at its word: the names are looked
    // at below.
    if (IsOwnDataFile(source) &&
        platform::MoveNoReplaceUnflushed(oldPath, newPath) == platform::MoveOutcome::kMoved) {
      NoteFolder(newPath);
      continue;
    }
    // A file already under its new name counts as moved only when it is one file with the
    // one under the old name or holds its bytes (a move stopped before the old name went):
    // anything else there would have this entry's progress claimed for bytes that are not
    // its own. One that is there but could not be moved (or could not be looked at) must
    // fail the commit: the legacy configuration is deleted next, and nothing could migrate
    // that file's data afterwards. Failing keeps the configuration for a later call.
    if (IsOwnDataFile(platform::NodeAt(newPath))) {
      if (!TakenAsMoved(job.taskFiles, oldPath, newPath)) return false;
      // Moved by an earlier call that may have stopped before its flush.
      NoteFolder(newPath);
      continue;
    }
    const platform::NodeKind again = platform::NodeAt(oldPath);
    if (again == platform::NodeKind::kMissing || again == platform::NodeKind::kOther ||
        again == platform::NodeKind::kAliased) {
      continue;
    }
    return false;
  }
  // The moves must be on disk before the legacy configuration can go: one flush per
  // folder, rather than one per file, which for a torrent of many files is the
  // difference between a moment and minutes.
  for (const std::u16string& dir : flush) {
    if (!platform::FlushFolder(dir)) return false;
  }
  return true;
}

Unmoved FindUnmovedBtEntry(const ImportJob& job, std::string& infoHashHex) {
  infoHashHex.clear();
  TorrentInfo loaded;
  const TorrentInfo* torrent = JobTorrent(job, loaded, true);
  if (!torrent || torrent->InfoHash.empty()) return Unmoved::kUnknown;
  infoHashHex = HexUpper(torrent->InfoHash);
  EntryNames names(job.torrentPath);
  std::u16string stem;
  // Every entry is looked at: one in the way stops the call before anything moves.
  bool some = false;
  for (const TorrentFileEntry& entry : torrent->Files) {
    names.EnterFolder(entry);
    if (!names.Stem(entry, stem)) continue;
    const std::u16string oldPath = BtTempName(stem, TempForm::kLegacy);
    const platform::NodeKind source = platform::NodeAt(oldPath);
    if (source == platform::NodeKind::kUnknown) return Unmoved::kUnknown;
    if (!IsOwnDataFile(source)) continue;
    const std::u16string newPath = BtTempName(stem, TempForm::kCurrent);
    const platform::NodeKind moved = platform::NodeAt(newPath);
    if (moved == platform::NodeKind::kUnknown) return Unmoved::kUnknown;
    if (!IsOwnDataFile(moved)) {
      some = true;
    } else if (!TakenAsMoved(job.taskFiles, oldPath, newPath)) {
      return Unmoved::kForeign;
    }
  }
  return some ? Unmoved::kSome : Unmoved::kNone;
}

}  // namespace qv
