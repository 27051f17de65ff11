// Kept apart from the rest of DownloadContext so that code using only the context (the
// context-file reader, the result extraction, their tests) does not pull in the three
// legacy readers.
#include <vector>

#include "base/download_names.h"
#include "model/download_context.h"
#include "platform/files.h"

namespace qv {

LoadStatus DownloadContext::ImportLegacy() {
  const TaskKind kind = KindOfLegacyConfigPath(ConfigPath);

  std::vector<uint8_t> bytes;
  if (!platform::ReadWholeFile(ConfigPath, bytes) || bytes.empty()) {
    return LoadStatus::Whole(kEmptyOrUnreadable).In(ConfigPath);
  }
  if (bytes.size() > UINT32_MAX) return LoadStatus::Whole("is 4 GiB or more").In(ConfigPath);
  const uint32_t count = static_cast<uint32_t>(bytes.size());
  LoadStatus status;
  switch (kind) {
    case kKindHttp:
      status = ImportHttpTask(*this, bytes.data(), count);
      break;
    case kKindEmule:
      status = ImportEmuleTask(*this, bytes.data(), count);
      break;
    case kKindBt:
      status = ImportBtTask(*this, bytes.data(), count);
      break;
    default:
      break;
  }
  // The importers name the other files they read; what is left is the configuration's.
  if (!status && status.File.empty()) status.File = ConfigPath;
  return status;
}

}  // namespace qv
