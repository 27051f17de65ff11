#include "model/download_context.h"

#include "base/download_names.h"
#include "context/context_file.h"
#include "context/property_catalogue.h"

namespace qv {
namespace {

constexpr uint64_t kBlock = 4096;

}  // namespace

DownloadContext::DownloadContext(std::u16string dataPath, std::u16string configPath,
                                 std::u16string torrentPath)
    : ConfigPath(std::move(configPath)),
      DataPath(std::move(dataPath)),
      TorrentPath(std::move(torrentPath)) {
  // By the rule of the temporary names, so that a download the job treats as legacy (one in
  // a folder named qvnp-box too) never has its configuration read as a context file.
  ContextForm = FormOfTempName(DataPath) == TempForm::kCurrent ? kCurrentForm : kLegacyForm;
}

DownloadContext::~DownloadContext() {
  Image.ClearMaps();
}

uint32_t DownloadContext::GetTaskType() const {
  auto it = Image.Maps[kSectionCommon].find(KeyOf(CommonProperty::kTaskType));
  if (it == Image.Maps[kSectionCommon].end() || !it->second) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(it->second->GetInt()));
}

bool WriteContextFile(const DownloadContext& context, const std::u16string& target,
                      const std::u16string& accessOf) {
  if (!context.Loaded) return false;
  if (target == context.ConfigPath) return true;
  return WriteContextImage(context.Image, target, accessOf);
}

bool TrimRange(ByteRange& range) {
  if (range.Length <= kBlock) return range.Length != 0;

  // No 4 KiB boundary at or after the offset is representable: nothing whole is left.
  if (range.Offset > kAllOnes - (kBlock - 1)) {
    range.Length = 0;
    return false;
  }
  const uint64_t start = (range.Offset + kBlock - 1) & ~(kBlock - 1);

  // A range that reaches the end of every file (all-ones length, or a finite length
  // that reaches or would pass the largest offset) keeps reaching it; only its start is
  // aligned. Wrapping arithmetic would otherwise turn it into a bogus range.
  if (range.Length == kAllOnes) {
    range.Offset = start;
    return true;
  }
  if (range.Length >= kAllOnes - range.Offset) {
    range.Offset = start;
    range.Length = kAllOnes - start;
    return range.Length != 0;
  }

  const uint64_t end = (range.Offset + range.Length) & ~(kBlock - 1);
  range.Offset = start;
  range.Length = end > start ? end - start : 0;
  return range.Length != 0;
}

DownloadIdentity IdentityOf(const DownloadContext& context) {
  DownloadIdentity id;
  const uint32_t kind = context.GetTaskType();
  uint16_t keyNumber = 0;
  switch (kind) {
    case kKindHttp:
      keyNumber = HttpProperty::kUrl;
      break;
    case kKindEmule:
      keyNumber = EmuleProperty::kFileHash;
      break;
    case kKindBt:
      keyNumber = BtProperty::kInfoHashHex;
      break;
    default:
      return id;
  }
  const PropertyMap& own = context.Image.Maps[kSectionOfKind];
  const auto key = own.find(KeyOf(keyNumber));
  if (key == own.end() || !key->second || key->second->TypeCode != kValueString) return id;
  id.key = key->second->GetString();
  if (id.key.empty()) return DownloadIdentity{};
  if (kind != kKindBt) {
    const PropertyMap& common = context.Image.Maps[kSectionCommon];
    const auto size = common.find(KeyOf(CommonProperty::kTotalSize));
    if (size == common.end() || !size->second || size->second->TypeCode != kValueInt) {
      return DownloadIdentity{};
    }
    id.size = static_cast<uint64_t>(size->second->GetInt());
  }
  id.kind = kind;
  return id;
}

bool SameDownload(const DownloadIdentity& a, const DownloadIdentity& b) {
  return a.kind != 0 && a.kind == b.kind && a.key == b.key && a.size == b.size;
}

}  // namespace qv
