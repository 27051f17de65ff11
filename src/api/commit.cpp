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
      if (!target.empty() && platform::ExistsAsFile(target)) return true;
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

  for (const TorrentFileEntry& entry : *files) {
    std::u16string name = Utf8ToUtf16(entry.FileName);
    std::u16string sub = Utf8ToUtf16(entry.DirPath);
    if (HasEscapingComponent(sub) || HasEscapingComponent(name)) continue;
    // Beside a .torrent named without a folder, a path starting with a separator (an
    // empty first component) would name the root instead.
    if (tdir.empty() && StartsWithSeparator(sub + name)) continue;
    if (sub.size() > 2 && sub.back() != platform::kSeparator) sub.push_back(platform::kSeparator);
    std::u16string stem = tdir + sub + name;
    std::u16string oldPath = stem + u".bt.np";
    std::u16string newPath = stem + u".bt.qvnp";
    // The move is tried first; a move never replaces a target, so a file moved before
    // stays as it is. Both names lie in one folder, so a missing source means the
    // temporary file is not there (or its folder is not), and it is skipped. Only other
    // failures need a look at the names.
    const platform::MoveOutcome moved = platform::MoveNoReplaceWithReason(oldPath, newPath);
    if (moved == platform::MoveOutcome::kMoved || moved == platform::MoveOutcome::kSourceMissing) {
      continue;
    }
    // A file already under its new name counts as moved. One that is there but could not
    // be moved must fail the commit: the legacy configuration is deleted next, and
    // nothing could migrate that file's data afterwards. Failing keeps the configuration
    // for a later call.
    if (!platform::ExistsAsFile(oldPath) || platform::ExistsAsFile(newPath)) continue;
    return false;
  }
  return true;
}

}  // namespace qv
