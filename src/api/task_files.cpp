/*
 * Derives a download's other names from tempPath and cfgPath. Form and kind are read from tempPath
 * again on each call, so nothing goes stale when a path changes. NewConfigPath and
 * RemoveLegacyConfig also need cfgPath, which Locate fills.
 */
#include "api/task_files.h"

#include "platform/files.h"
#include "text/text.h"

namespace qv {

TempForm TaskFiles::Form() const {
  return FormOfTempName(tempPath);
}

TaskKind TaskFiles::LegacyKind() const {
  return KindOfTempName(tempPath, TempForm::kLegacy);
}

TaskKind TaskFiles::CurrentKind() const {
  return KindOfTempName(tempPath, TempForm::kCurrent);
}

std::u16string TaskFiles::TempSuffix() const {
  switch (Form()) {
    case TempForm::kLegacy:
      return std::u16string(SuffixesOf(LegacyKind()).legacyTemp);
    case TempForm::kCurrent:
      return std::u16string(SuffixesOf(CurrentKind()).currentTemp);
    default:
      return {};
  }
}

std::u16string TaskFiles::BaseName() const {
  return TempBaseName(tempPath);
}

std::u16string TaskFiles::TaskFileName() const {
  return TaskFileNameOf(tempPath);
}

std::u16string TaskFiles::ConfigSuffix() const {
  switch (Form()) {
    case TempForm::kLegacy:
      return std::u16string(SuffixesOf(LegacyKind()).legacyConfig);
    case TempForm::kCurrent:
      return std::u16string(SuffixesOf(CurrentKind()).currentConfig);
    default:
      return {};
  }
}

std::u16string TaskFiles::ConfigPathFor() const {
  std::u16string suffix = ConfigSuffix();
  if (suffix.empty()) return {};
  // For BitTorrent, Locate uses this path only to recognise the kind, then builds the real one
  // from the info-hash.
  return Dotted(BaseName(), suffix);
}

std::u16string TaskFiles::NewConfigPath() const {
  if (Form() != TempForm::kLegacy) return cfgPath;
  const KindSuffixes& sx = SuffixesOf(LegacyKind());
  if (sx.legacyConfig.empty()) return {};
  // The last match is the one replaced, so the same text in a folder name is left alone: with
  // suffixes "old" and "new", "old/x.old" becomes "old/x.new".
  size_t p = FindLast(cfgPath, std::u16string(sx.legacyConfig));
  if (p == std::u16string::npos) return {};
  return cfgPath.substr(0, p) + std::u16string(sx.currentConfig);
}

std::u16string TaskFiles::NewTempPath() const {
  TaskKind kind = kKindNone;
  if (Form() == TempForm::kLegacy) kind = LegacyKind();
  if (Form() == TempForm::kCurrent) kind = CurrentKind();
  return Dotted(BaseName(), SuffixesOf(kind).currentTemp);
}

void TaskFiles::RemoveLegacyConfig() const {
  // Commit comes here for current-form names too, where cfgPath is the live context file; without
  // this test it would be deleted.
  if (Form() != TempForm::kLegacy) return;
  // Deleted by its exact name: a code-page conversion of the name could name a
  // different file, or none at all.
  platform::RemoveFile(cfgPath);
}

}  // namespace qv
