#include "api/import_job.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_buffer.h"
#include "base/name_rules.h"
#include "context/context_file.h"
#include "platform/files.h"

namespace qv {
namespace {

enum class Standing { kNone, kComplete, kUnreadable };

constexpr char kCannotBeLookedAt[] = "cannot be looked at";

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

bool IsFile(platform::NodeKind kind) {
  return kind == platform::NodeKind::kRegular || kind == platform::NodeKind::kAliased;
}

enum class Data { kMoved, kUnmoved, kForeign, kUnknown };

// Whether the temporary file named by a legacy path has been moved. kUnmoved: it is there
// under its legacy name alone (a regular file there, none under its current name);
// kMoved: no file is under its legacy name, or the two names hold files that count as
// moved (TakenAsMoved); kForeign: they hold files that do not.
Data TemporaryData(const TaskFiles& files) {
  const platform::NodeKind legacy = platform::NodeAt(files.tempPath);
  if (legacy == platform::NodeKind::kUnknown) return Data::kUnknown;
  if (!IsFile(legacy)) return Data::kMoved;
  const std::u16string moved = files.NewTempPath();
  const platform::NodeKind current = platform::NodeAt(moved);
  if (current == platform::NodeKind::kUnknown) return Data::kUnknown;
  if (!IsFile(current)) return Data::kUnmoved;
  return TakenAsMoved(files, files.tempPath, moved) ? Data::kMoved : Data::kForeign;
}

// What a complete context file at the new name means for this call. kStale: it is this
// download's, written after every temporary file moved (the configuration beside it is
// stale). kMigrate: it is this download's, but some of its data was never moved, so the
// migration goes on and rewrites it. kInTheWay: another download's, or one whose data is
// not there: nothing may be deleted or overwritten. kUnknown: a look failed.
// kLegacyUnreadable: the configuration it would be compared with cannot be read.
enum class Verdict { kStale, kMigrate, kInTheWay, kUnknown, kLegacyUnreadable };

Verdict JudgeStanding(ImportJob& job, const DownloadContext& standing, LoadStatus& why) {
  DownloadIdentity ours;
  Data data = Data::kUnknown;
  if (job.taskFiles.LegacyKind() == kKindBt) {
    // The torrent gives the info-hash, and the moves' names of every entry.
    std::string infoHashHex;
    const Unmoved unmoved = FindUnmovedBtEntry(job, infoHashHex);
    if (unmoved == Unmoved::kUnknown) {
      why = LoadStatus::Whole("its files cannot be looked at, or its .torrent read")
                .In(job.torrentPath);
      return Verdict::kUnknown;
    }
    ours = DownloadIdentity{kKindBt, infoHashHex, 0};
    data = unmoved == Unmoved::kSome      ? Data::kUnmoved
           : unmoved == Unmoved::kForeign ? Data::kForeign
                                          : Data::kMoved;
  } else {
    // The eMule hash is read from the temporary file's trailer, under its legacy name
    // where that file is still there.
    why = job.context->ImportLegacy();
    if (!why) return Verdict::kLegacyUnreadable;
    job.context->Loaded = true;
    ours = IdentityOf(*job.context);
    data = TemporaryData(job.taskFiles);
  }
  if (!SameDownload(ours, IdentityOf(standing)) ||
      !MayBeOwnFile(job.taskFiles, standing.ConfigPath)) {
    return Verdict::kInTheWay;
  }
  if (data == Data::kUnknown) {
    why = LoadStatus::Whole(kCannotBeLookedAt).In(job.taskFiles.tempPath);
    return Verdict::kUnknown;
  }
  if (data == Data::kForeign) return Verdict::kInTheWay;
  if (data == Data::kUnmoved) return Verdict::kMigrate;
  // The commit moves the data before it writes that file: only this download's data at
  // its new name makes the file the migration's (or the current engine's) own.
  const std::u16string moved = job.taskFiles.NewTempPath();
  const platform::NodeKind at = platform::NodeAt(moved);
  if (at == platform::NodeKind::kUnknown) {
    why = LoadStatus::Whole(kCannotBeLookedAt).In(moved);
    return Verdict::kUnknown;
  }
  return IsFile(at) && MayBeOwnFile(job.taskFiles, moved) ? Verdict::kStale : Verdict::kInTheWay;
}

// The last step, once the context file is complete on disk: the migration is committed
// whatever happens here. A configuration left behind is stale, and the next call only
// deletes it; memory running out on the way must not turn the committed migration into a
// failure.
void RemoveCommittedConfig(const TaskFiles& files) noexcept {
  try {
    files.RemoveLegacyConfig();
  } catch (...) {
  }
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
  failure = {};
  std::u16string cfg = taskFiles.ConfigPathFor();
  if (IsBtConfigPath(cfg)) {
    size_t sep = LastSeparator(taskPath);
    std::u16string dir =
        sep == std::u16string::npos ? std::u16string() : taskPath.substr(0, sep + 1);
    std::u16string hash;
    std::u16string found = FindTorrent(*this, dir, hash, &parsedTorrent, &failure);
    if (found.empty()) return kTorrentNotFound;
    torrentPath = found;
    cfg = configDir + hash;
    std::u16string suffix = taskFiles.ConfigSuffix();
    if (!suffix.empty()) cfg = Dotted(cfg, suffix);
  }

  if (cfg.empty()) return kNoTask;
  // 1 tells the host that there is nothing to migrate: only a configuration that is
  // certainly not there gives it. A look that failed (no permission for a moment, an I/O
  // error, memory running out) proves nothing, and the next call may find it.
  bool lookFailed = false;
  const platform::EntryKind entry = platform::FindEntry(cfg, lookFailed);
  if (entry != platform::EntryKind::kFile) {
    if (!lookFailed) return kNoTask;
    failure = LoadStatus::Whole(kCannotBeLookedAt).In(cfg);
    return kLoadFailed;
  }
  taskFiles.cfgPath = cfg;
  return kOk;
}

ImportResult ImportJob::Load() {
  context.reset();
  staleLegacy = false;
  failure = {};
  context = std::make_unique<DownloadContext>(taskPath, taskFiles.cfgPath, torrentPath);
  context->ParsedTorrentCache = parsedTorrent;
  context->MovedDataPath = taskFiles.NewTempPath();

  if (context->ContextForm == kLegacyForm && taskFiles.Form() == TempForm::kLegacy) {
    // The commit writes the context file durably before it deletes the configuration, so
    // a complete file of this download at the new name is this library's earlier write
    // or the current engine's, which has been updating it since: the configuration beside
    // it is stale (its deletion failed) and must never overwrite it. The download is what
    // that file says, as a call with the current-form name would report it. A file of
    // another download there is neither overwritten nor taken for this one's.
    auto standing =
        std::make_unique<DownloadContext>(taskPath, taskFiles.NewConfigPath(), torrentPath);
    standing->ParsedTorrentCache = parsedTorrent;
    switch (ReadStandingContext(standing->ConfigPath, *standing)) {
      case Standing::kComplete:
        switch (JudgeStanding(*this, *standing, failure)) {
          case Verdict::kStale:
            standing->Loaded = true;
            context = std::move(standing);
            staleLegacy = true;
            return kOk;
          case Verdict::kMigrate:
            break;
          case Verdict::kInTheWay:
            return kRenameFailed;
          case Verdict::kUnknown:
          case Verdict::kLegacyUnreadable:
            return kLoadFailed;
        }
        break;
      case Standing::kUnreadable:
        failure = LoadStatus::Whole("cannot be looked at, or read whole").In(standing->ConfigPath);
        return kLoadFailed;
      case Standing::kNone:
        break;
    }
  }

  // Read already when a context file of this download stood at the new name.
  if (context->Loaded) return kOk;
  if (context->ContextForm == kCurrentForm) {
    std::vector<uint8_t> image;
    if (!platform::ReadWholeFile(context->ConfigPath, image) || image.size() > UINT32_MAX) {
      failure = LoadStatus::Whole(kEmptyOrUnreadable);
    } else {
      ByteBuffer cursor(image.data(), static_cast<uint32_t>(image.size()));
      failure = StatusOf(LoadContextImage(context->Image, cursor));
    }
    failure.In(context->ConfigPath);
  } else {
    failure = context->ImportLegacy();
  }
  context->Loaded = failure.ok();
  if (!context->Loaded) return kLoadFailed;
  return kOk;
}

ImportResult ImportJob::Commit() {
  // Only a loaded context may be committed; anything else would write an empty file.
  if (!context || !context->Loaded) return kLoadFailed;
  if (staleLegacy) {
    // Every temporary file moved before that context file was written; whatever carries
    // a legacy name now is not this migration's to move.
    RemoveCommittedConfig(taskFiles);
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

  RemoveCommittedConfig(taskFiles);
  done = true;
  return kOk;
}

}  // namespace qv
