#include "api/import_job.h"

#include <vector>

#include "context/byte_buffer.h"
#include "context/context_file.h"
#include "platform/platform.h"

namespace qv {

ImportJob::ImportJob(std::u16string path, std::u16string dir)
    : taskPath(std::move(path)), configDir(std::move(dir)) {
  taskFiles.tempPath = taskPath;
#if defined(_WIN32)
  // "D:" stays as it is: it names the drive's current folder, not its root.
  if (configDir.size() > 2 && configDir.back() != u'\\') configDir.push_back(u'\\');
#else
  if (!configDir.empty() && configDir.back() != platform::kSeparator) {
    configDir.push_back(platform::kSeparator);
  }
#endif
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
  context = std::make_unique<DownloadContext>(taskPath, taskFiles.cfgPath, torrentPath);
  context->ParsedTorrentCache = parsedTorrent;

  bool loaded = false;
  if (context->ContextForm == kCurrentForm) {
    std::vector<uint8_t> image;
    if (ReadWholeFile(context->ConfigPath, image) && image.size() <= UINT32_MAX) {
      ByteBuffer cursor(image.data(), static_cast<uint32_t>(image.size()));
      loaded = LoadContextImage(*context, cursor);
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
  if (!MoveTempFiles(*this, context->GetTaskType())) return kRenameFailed;

  switch (taskFiles.Form()) {
    case TempForm::kLegacy:
      if (!WriteContextFile(*context, taskFiles.NewConfigPath())) return kCommitFailed;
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
