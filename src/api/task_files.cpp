#include "api/task_files.h"

#include "platform/platform.h"
#include "torrent/text.h"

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

bool EndsWith(const std::u16string& s, std::u16string_view suffix) {
  return s.size() >= suffix.size() &&
         std::u16string_view(s).substr(s.size() - suffix.size()) == suffix;
}

const Suffixes& SuffixesOf(TaskKind kind) {
  return kSuffixes[kind <= kKindBt ? static_cast<uint32_t>(kind) : 0u];
}

}  // namespace

size_t FindLast(const std::u16string& hay, const std::u16string& needle) {
  if (needle.empty() || needle.size() > hay.size()) return std::u16string::npos;
  return hay.rfind(needle);
}

size_t LastSeparator(const std::u16string& path) {
#if defined(_WIN32)
  return path.find_last_of(u"\\/");
#else
  return path.find_last_of(platform::kSeparator);
#endif
}

namespace {

#if defined(_WIN32)
bool IsSeparatorUnit(char16_t c) {
  return c == u'\\' || c == u'/';
}

// Index of the separator that ends the component starting at i, or the size.
size_t ComponentEnd(const std::u16string& path, size_t i) {
  while (i < path.size() && !IsSeparatorUnit(path[i])) ++i;
  return i;
}

// Length of the root a path hangs from, its separator included: "C:\\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\.\Volume{...}\", "\".
// Above a share's root the path names no folder, so the root of the current drive ("\")
// must never be reached from one. 0 for a relative path.
size_t RootLength(const std::u16string& path) {
  if (path.size() >= 2 && IsSeparatorUnit(path[0]) && IsSeparatorUnit(path[1])) {
    size_t components = 2;  // server and share
    size_t i = 2;
    if (path.size() >= 4 && (path[2] == u'?' || path[2] == u'.') && IsSeparatorUnit(path[3])) {
      i = 4;
      const bool unc = path.size() >= 8 && (path[4] == u'U' || path[4] == u'u') &&
                       (path[5] == u'N' || path[5] == u'n') &&
                       (path[6] == u'C' || path[6] == u'c') && IsSeparatorUnit(path[7]);
      if (unc) {
        i = 8;
      } else {
        components = 1;  // a drive or a volume
      }
    }
    for (size_t k = 0; k < components && i < path.size(); ++k) {
      i = ComponentEnd(path, i);
      if (i < path.size()) ++i;
    }
    return i;
  }
  if (path.size() >= 2 && path[1] == u':')
    return path.size() >= 3 && IsSeparatorUnit(path[2]) ? 3 : 2;
  return !path.empty() && IsSeparatorUnit(path[0]) ? 1 : 0;
}
#else
size_t RootLength(const std::u16string& path) {
  return !path.empty() && path[0] == platform::kSeparator ? 1 : 0;
}
#endif

}  // namespace

std::u16string SearchParent(const std::u16string& folder) {
  const size_t root = RootLength(folder);
  if (root > 0 && folder.size() <= root) return {};
  std::u16string parent = folder;
  if (!parent.empty() && LastSeparator(parent) == parent.size() - 1) parent.pop_back();
  const size_t sep = LastSeparator(parent);
  if (sep == std::u16string::npos || sep + 1 < root) return {};
  return parent.substr(0, sep + 1);
}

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

bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>& out) {
  out.clear();
  platform::File file = platform::File::Open(path, platform::File::Mode::kRead);
  if (!file) return false;
  int64_t size = 0;
  if (!file.SizeBySeek(size)) return false;
  // The size is taken as a signed 32-bit value; anything that does not fit is refused.
  if (size <= 0 || size > INT32_MAX) return false;
  if (!file.Seek(0)) return false;
  out.resize(static_cast<size_t>(size));
  size_t got = file.Read(out.data(), out.size());
  if (got == 0) {
    out.clear();
    out.shrink_to_fit();
    return false;
  }
  out.resize(got);
  return true;
}

size_t WriteWholeFile(const std::u16string& path, const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  return platform::WriteFileDurable(path, data, size) ? size : 0;
}

}  // namespace qv
