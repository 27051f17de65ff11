#include "api/task_files.h"

#include "platform/files.h"
#include "text/text.h"

namespace qv {
namespace {

struct Suffixes {
  const char16_t* legacyTemp;
  const char16_t* currentTemp;
  const char16_t* legacyConfig;
  const char16_t* currentConfig;
};

constexpr Suffixes kSuffixes[4] = {
    {u"", u"", u"", u""},
    {u"np", u"qvnp", u"np.cfg", u"qvnp.cfg"},
    {u"emule.np", u"emule.qvnp", u"emule.np.cfg", u"qvemule.cfg"},
    {u"bt.np", u"bt.qvnp", u"bt.cfg", u"qvbt.cfg"},
};

const Suffixes& SuffixesOf(TaskKind kind) {
  return kSuffixes[kind <= kKindBt ? static_cast<uint32_t>(kind) : 0u];
}

}  // namespace

// The one rule of the form by name; DownloadContext's ContextForm follows the same one.
TempForm TaskFiles::Form() const {
  if (EndsWith(tempPath, u"qvnp")) return TempForm::kCurrent;
  if (EndsWith(tempPath, u"np")) return TempForm::kLegacy;
  return TempForm::kNone;
}

TaskKind TaskFiles::LegacyKind() const {
  if (Form() != TempForm::kLegacy) return kKindNone;
  if (Contains(tempPath, u"emule.np")) return kKindEmule;
  if (Contains(tempPath, u"bt.np")) return kKindBt;
  if (Contains(tempPath, u"np")) return kKindHttp;
  return kKindNone;
}

TaskKind TaskFiles::CurrentKind() const {
  if (Form() != TempForm::kCurrent) return kKindNone;
  if (Contains(tempPath, u"emule.qvnp")) return kKindEmule;
  if (Contains(tempPath, u"bt.qvnp")) return kKindBt;
  if (Contains(tempPath, u"qvnp")) return kKindHttp;
  return kKindNone;
}

std::u16string TaskFiles::TempSuffix() const {
  switch (Form()) {
    case TempForm::kLegacy:
      return SuffixesOf(LegacyKind()).legacyTemp;
    case TempForm::kCurrent:
      return SuffixesOf(CurrentKind()).currentTemp;
    default:
      return {};
  }
}

std::u16string TaskFiles::BaseName() const {
  std::u16string s;
  switch (Form()) {
    case TempForm::kNone:
      return {};
    case TempForm::kLegacy:
      s = SuffixesOf(LegacyKind()).legacyTemp;
      break;
    case TempForm::kCurrent:
      s = Contains(tempPath, u"bt.qvnp") ? u"bt.qvnp" : SuffixesOf(CurrentKind()).currentTemp;
      break;
  }
  if (s.empty() || s.size() > tempPath.size()) return {};
  size_t p = FindLast(tempPath, s);
  if (p == std::u16string::npos || p == 0) return {};
  // The unit in front of the suffix goes with it, whatever it is.
  return tempPath.substr(0, p - 1);
}

std::u16string TaskFiles::TaskFileName() const {
  std::u16string base = BaseName();
  size_t sep = base.rfind(platform::kSeparator);
  if (sep == std::u16string::npos || sep + 1 == base.size()) return {};
  return base.substr(sep + 1);
}

std::u16string TaskFiles::ConfigSuffix() const {
  switch (Form()) {
    case TempForm::kLegacy:
      return SuffixesOf(LegacyKind()).legacyConfig;
    case TempForm::kCurrent:
      return SuffixesOf(CurrentKind()).currentConfig;
    default:
      return {};
  }
}

std::u16string TaskFiles::ConfigPathFor() const {
  std::u16string suffix = ConfigSuffix();
  if (suffix.empty()) return {};
  return BaseName() + u"." + suffix;
}

std::u16string TaskFiles::NewConfigPath() const {
  if (Form() != TempForm::kLegacy) return cfgPath;
  const Suffixes& sx = SuffixesOf(LegacyKind());
  std::u16string legacy = sx.legacyConfig;
  if (legacy.empty()) return {};
  size_t p = FindLast(cfgPath, legacy);
  if (p == std::u16string::npos) return {};
  return cfgPath.substr(0, p) + sx.currentConfig;
}

std::u16string TaskFiles::NewTempPath() const {
  TaskKind kind = kKindNone;
  if (Form() == TempForm::kLegacy) kind = LegacyKind();
  if (Form() == TempForm::kCurrent) kind = CurrentKind();
  return BaseName() + u"." + SuffixesOf(kind).currentTemp;
}

void TaskFiles::RemoveLegacyConfig() const {
  if (Form() != TempForm::kLegacy) return;
  // Deleted by its exact name: a code-page conversion of the name could name a
  // different file, or none at all.
  platform::RemoveFile(cfgPath);
}

bool IsBtConfigPath(const std::u16string& cfgPath) {
  return Contains(cfgPath, u"bt.cfg");
}

}  // namespace qv
