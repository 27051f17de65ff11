#include "api/import_job.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_buffer.h"
#include "base/name_rules.h"
#include "context/context_file.h"
#include "platform/platform.h"

namespace qv {
namespace {

enum class Standing { kNone, kComplete, kUnreadable };

// What stands at the current-form context file's name. kComplete: a file that passes the
// header check and reads whole, now loaded into context.
Standing ReadStandingContext(const std::u16string& path, DownloadContext& context) {
  if (path.empty()) return Standing::kNone;
  const platform::NodeKind node = platform::NodeAt(path);
  switch (node) {
    case platform::NodeKind::kRegular:
    case platform::NodeKind::kAliased:
    case platform::NodeKind::kOther:
      break;
    case platform::NodeKind::kMissing:
      return Standing::kNone;
    case platform::NodeKind::kUnknown:
      // A look that failed is no proof that nothing is there.
      return platform::IsAbsent(path) ? Standing::kNone : Standing::kUnreadable;
  }
  // A file that is there but cannot be read whole (held exclusively, a read that fails
  // part-way) may be complete: it is not overwritten on a guess. One that reads whole
  // and is empty or broken is not. A link is read through, as every read is, so a
  // complete file behind it is kept; a folder, FIFO or socket (or a link to one) is no
  // context file anyone wrote, and the migration replaces it as it would replace nothing.
  platform::File file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return node == platform::NodeKind::kOther ? Standing::kNone : Standing::kUnreadable;
  int64_t size = 0;
  if (!file.SizeBySeek(size)) return Standing::kUnreadable;
  if (size == 0) return Standing::kNone;
  std::vector<uint8_t> image;
  if (!platform::ReadWholeFile(path, image) || static_cast<int64_t>(image.size()) != size) {
    return Standing::kUnreadable;
  }
  ByteBuffer cursor(image.data(), static_cast<uint32_t>(image.size()));
  return LoadContextImage(context.Image, cursor).ok() ? Standing::kComplete : Standing::kNone;
}

enum class Data { kMoved, kUnmoved, kUnknown };

// Whether the temporary file named by a legacy path has been moved: nothing is left under
// its legacy name, or its current name exists (and counts as moved). kUnmoved: it is
// there under its legacy name alone.
Data TemporaryData(const TaskFiles& files) {
  if (platform::IsAbsent(files.tempPath)) return Data::kMoved;
  const std::u16string moved = files.NewTempPath();
  if (platform::ExistsAsFile(moved)) return Data::kMoved;
  return platform::IsAbsent(moved) ? Data::kUnmoved : Data::kUnknown;
}

}  // namespace

ImportJob::ImportJob(std::u16string path, std::u16string dir)
    : taskPath(std::move(path)), configDir(std::move(dir)) {
  taskFiles.tempPath = taskPath;
  configDir = FolderWithSeparator(std::move(configDir));
}

ImportResult ImportJob::Run() {
  if (done) return kOk;
  ImportResult rc = Locate();
  if (rc == kOk) rc = Load();
  if (rc == kOk) rc = Commit();
  return rc;
}

ImportResult ImportJob::Locate() {
  parsedTorrent.reset();
  std::u16string cfg = taskFiles.ConfigPathFor();
  if (IsBtConfigPath(cfg)) {
    size_t sep = LastSeparator(taskPath);
    std::u16string dir =
        sep == std::u16string::npos ? std::u16string() : taskPath.substr(0, sep + 1);
    std::u16string hash;
    std::u16string found = FindTorrent(*this, dir, hash, &parsedTorrent);
    if (found.empty()) return kTorrentNotFound;
    torrentPath = found;
    cfg = configDir + hash;
    std::u16string suffix = taskFiles.ConfigSuffix();
    if (!suffix.empty()) cfg += u"." + suffix;
  }

  if (cfg.empty() || platform::FindEntry(cfg) != platform::EntryKind::kFile) return kNoTask;
  taskFiles.cfgPath = cfg;
  return kOk;
}

ImportResult ImportJob::Load() {
  context.reset();
  staleLegacy = false;
  context = std::make_unique<DownloadContext>(taskPath, taskFiles.cfgPath, torrentPath);
  context->ParsedTorrentCache = parsedTorrent;
  context->MovedDataPath = taskFiles.NewTempPath();

  if (context->ContextForm == kLegacyForm && taskFiles.Form() == TempForm::kLegacy) {
    // The commit writes the context file durably before it deletes the configuration, so
    // a complete file at the new name is this library's earlier write or the current
    // engine's, which has been updating it since: the configuration beside it is stale
    // (its deletion failed) and must never overwrite it. The download is what that file
    // says, as a call with the current-form name would report it.
    auto standing =
        std::make_unique<DownloadContext>(taskPath, taskFiles.NewConfigPath(), torrentPath);
    standing->ParsedTorrentCache = parsedTorrent;
    switch (ReadStandingContext(standing->ConfigPath, *standing)) {
      case Standing::kComplete: {
        // The commit moves the data before it writes that file. Data still under its
        // legacy name alone was never moved, so the file is not this download's: deleting
        // the configuration would leave that data without one, and the migration goes on.
        const Data data = TemporaryData(taskFiles);
        if (data == Data::kUnknown) return kLoadFailed;
        if (data == Data::kUnmoved) break;
        standing->Loaded = true;
        context = std::move(standing);
        staleLegacy = true;
        return kOk;
      }
      case Standing::kUnreadable:
        return kLoadFailed;
      case Standing::kNone:
        break;
    }
  }

  bool loaded = false;
  if (context->ContextForm == kCurrentForm) {
    std::vector<uint8_t> image;
    if (platform::ReadWholeFile(context->ConfigPath, image) && image.size() <= UINT32_MAX) {
      ByteBuffer cursor(image.data(), static_cast<uint32_t>(image.size()));
      loaded = LoadContextImage(context->Image, cursor).ok();
    }
  } else {
    loaded = context->ImportLegacy();
  }
  context->Loaded = loaded;
  if (!loaded) return kLoadFailed;
  return kOk;
}

ImportResult ImportJob::Commit() {
  // Only a loaded context may be committed; anything else would write an empty file.
  if (!context || !context->Loaded) return kLoadFailed;
  if (staleLegacy) {
    // Every temporary file moved before that context file was written; whatever carries
    // a legacy name now is not this migration's to move.
    taskFiles.RemoveLegacyConfig();
    done = true;
    return kOk;
  }
  if (!MoveTempFiles(*this, context->GetTaskType())) return kRenameFailed;
  // The moves were the last reader of the torrent's file list: the context file is
  // written from the maps alone, and the list need not stand beside their image.
  parsedTorrent.reset();
  context->ParsedTorrentCache.reset();

  switch (taskFiles.Form()) {
    case TempForm::kLegacy:
      if (!WriteContextFile(*context, taskFiles.NewConfigPath(), taskFiles.cfgPath)) {
        return kCommitFailed;
      }
      // Written: the results are read from the maps.
      context->Image.ReleaseBuiltFile();
      break;
    case TempForm::kCurrent:
      break;
    case TempForm::kNone:
      return kCommitFailed;
  }

  taskFiles.RemoveLegacyConfig();
  done = true;
  return kOk;
}

}  // namespace qv
