#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/import_job.h"
#include "platform/platform.h"
#include "torrent/text.h"
#include "torrent/torrent_file.h"

namespace qv {
namespace {

// A component made only of dots (and on Windows, where trailing dots and spaces are
// trimmed away, only of dots and spaces) would climb out of the torrent's folder.
bool IsEscapingComponent(std::u16string_view c) {
  if (c.empty()) return false;
  for (char16_t u : c) {
#if defined(_WIN32)
    if (u != u'.' && u != u' ') return false;
#else
    if (u != u'.') return false;
#endif
  }
  return true;
}

bool HasEscapingComponent(const std::u16string& path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    bool sep = i == path.size() || path[i] == platform::kSeparator
#if defined(_WIN32)
               || path[i] == u'/'
#endif
        ;
    if (!sep) continue;
    if (IsEscapingComponent(std::u16string_view(path).substr(start, i - start))) return true;
    start = i + 1;
  }
  return false;
}

bool HasSeparator(const std::u16string& name) {
  for (char16_t u : name) {
#if defined(_WIN32)
    if (u == u'/') return true;
#endif
    if (u == platform::kSeparator) return true;
  }
  return false;
}

bool StartsWithSeparator(const std::u16string& path) {
  if (path.empty()) return false;
#if defined(_WIN32)
  if (path[0] == u'/') return true;
#endif
  return path[0] == platform::kSeparator;
}

}  // namespace

bool MoveTempFiles(const ImportJob& job, uint32_t taskType) {
  if (taskType == kKindBt) return MoveBtTempFiles(job);
  if (taskType != kKindHttp && taskType != kKindEmule) return false;
  switch (job.taskFiles.Form()) {
    case TempForm::kLegacy: {
      std::u16string target = job.taskFiles.NewTempPath();
      if (!target.empty() && platform::ExistsAsFile(target)) {
        // A move stopped after its copy was in place is finished (the old name goes only
        // when it is the same file or holds the same bytes); otherwise nothing changes.
        platform::MoveNoReplace(job.taskPath, target);
        return true;
      }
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

  // ReadAll's Files are what ReadFiles gives on the same tree, so the torrent discovery
  // read for this path serves as well as loading it again.
  std::vector<TorrentFileEntry> loaded;
  const std::vector<TorrentFileEntry>* files = &loaded;
  if (job.parsedTorrent && job.parsedTorrent->path == job.torrentPath) {
    files = &job.parsedTorrent->info.Files;
  } else {
    TorrentFile torrent;
    if (!torrent.Load(job.torrentPath)) return false;
    torrent.ReadFiles(loaded);
  }

  size_t sep = LastSeparator(job.torrentPath);
  std::u16string tdir =
      sep == std::u16string::npos ? std::u16string() : job.torrentPath.substr(0, sep + 1);

  // Entries of one folder usually follow each other: the folder's text, its checks and
  // what is known of it are kept from the previous entry while the folder bytes repeat.
  bool first = true;
  std::string dirBytes;
  std::u16string sub, folder;
  bool subEscapes = false;
  // Folders found absent: nothing in them can be moved, so their entries are skipped
  // without a look. A folder is looked at once, after a source in it was missing.
  std::unordered_map<std::u16string, bool> folderAbsent;
  const bool* absent = nullptr;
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

  for (const TorrentFileEntry& entry : *files) {
    if (first || entry.DirPath != dirBytes) {
      first = false;
      dirBytes = entry.DirPath;
      sub = Utf8ToUtf16(entry.DirPath);
      subEscapes = HasEscapingComponent(sub);
      if (sub.size() > 2 && sub.back() != platform::kSeparator) sub.push_back(platform::kSeparator);
      folder.clear();
      if (!sub.empty() && sub.back() == platform::kSeparator) {
        folder = tdir + sub.substr(0, sub.size() - 1);
      }
      auto it = folderAbsent.find(folder);
      absent = it == folderAbsent.end() ? nullptr : &it->second;
    }
    if (subEscapes) continue;
    if (absent && *absent) continue;
    std::u16string name = Utf8ToUtf16(entry.FileName);
    if (HasEscapingComponent(name)) continue;
    // Beside a .torrent named without a folder, a path starting with a separator (an
    // empty first component) would name the root instead. (The separator appended to
    // sub above never changes the first unit.)
    if (tdir.empty() && StartsWithSeparator(sub + name)) continue;
    std::u16string stem = tdir + sub + name;
    std::u16string oldPath = stem + u".bt.np";
    std::u16string newPath = stem + u".bt.qvnp";
    // The move is tried first; a move never replaces a target, so a file moved before
    // stays as it is. Both names lie in one folder, so a missing source means the
    // temporary file is not there (or its folder is not), and it is skipped. Only other
    // failures need a look at the names.
    const platform::MoveOutcome moved = platform::MoveNoReplaceUnflushed(oldPath, newPath);
    if (moved == platform::MoveOutcome::kMoved) {
      NoteFolder(newPath);
      continue;
    }
    if (moved == platform::MoveOutcome::kSourceMissing) {
      // Only a folder that is certainly the file's own is looked at: the name must not
      // lead further down.
      if (!absent && !folder.empty() && !HasSeparator(name)) {
        auto [it, inserted] = folderAbsent.emplace(folder, platform::IsAbsent(folder));
        absent = &it->second;
      }
      continue;
    }
    // A file already under its new name counts as moved. One that is there but could not
    // be moved must fail the commit: the legacy configuration is deleted next, and
    // nothing could migrate that file's data afterwards. Failing keeps the configuration
    // for a later call.
    if (platform::ExistsAsFile(newPath)) {
      // Moved by an earlier call that may have stopped before its flush.
      NoteFolder(newPath);
      continue;
    }
    if (!platform::ExistsAsFile(oldPath)) continue;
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

}  // namespace qv
