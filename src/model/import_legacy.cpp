// Kept apart from the rest of DownloadContext so that code using only the context (the
// context-file reader, the result extraction, their tests) does not pull in the three
// legacy readers.
#include <vector>

#include "base/download_names.h"
#include "model/download_context.h"
#include "platform/platform.h"

namespace qv {

bool DownloadContext::ImportLegacy() {
  const TaskKind kind = KindOfLegacyConfigPath(ConfigPath);

  std::vector<uint8_t> bytes;
  if (!platform::ReadWholeFile(ConfigPath, bytes) || bytes.empty() || bytes.size() > UINT32_MAX) {
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(bytes.size());
  switch (kind) {
    case kKindHttp:
      return ImportHttpTask(*this, bytes.data(), count);
    case kKindEmule:
      return ImportEmuleTask(*this, bytes.data(), count);
    case kKindBt:
      return ImportBtTask(*this, bytes.data(), count);
    default:
      return true;
  }
}

}  // namespace qv
