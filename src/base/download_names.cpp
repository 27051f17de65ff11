/*
 * Maps a download's kind to its suffixes and reads form, kind and base name back from a path. The
 * order of the tests matters because the suffixes contain one another: "qvnp" ends with "np", and
 * "emule.np" and "bt.np" both hold "np". For a temporary name the form is settled first, the kind
 * is then sought among that form's suffixes, and the base name is cut at the suffix chosen.
 */
#include "base/download_names.h"

#include "base/paths.h"

namespace qv {
namespace {

// Indexed by the TaskKind value, so the rows must keep the enum's order; row 0 stands for no kind.
constexpr KindSuffixes kSuffixes[] = {
    {u"", u"", u"", u""},
    {u"np", u"qvnp", u"np.cfg", u"qvnp.cfg"},
    {u"emule.np", u"emule.qvnp", u"emule.np.cfg", u"qvemule.cfg"},
    {u"bt.np", u"bt.qvnp", u"bt.cfg", u"qvbt.cfg"},
};

bool Holds(std::u16string_view hay, std::u16string_view needle) {
  return hay.find(needle) != std::u16string_view::npos;
}

}  // namespace

const KindSuffixes& SuffixesOf(uint32_t kind) {
  return kSuffixes[kind <= kKindBt ? kind : 0u];
}

std::u16string Dotted(std::u16string_view stem, std::u16string_view suffix) {
  std::u16string out;
  out.reserve(stem.size() + 1 + suffix.size());
  out.append(stem);
  out.push_back(u'.');
  out.append(suffix);
  return out;
}

std::u16string BtTempName(std::u16string_view stem, TempForm form) {
  const KindSuffixes& bt = SuffixesOf(kKindBt);
  switch (form) {
    case TempForm::kLegacy:
      return Dotted(stem, bt.legacyTemp);
    case TempForm::kCurrent:
      return Dotted(stem, bt.currentTemp);
    default:
      return std::u16string(stem);
  }
}

std::u16string_view FileNameOf(std::u16string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparatorUnit(path[i - 1])) return path.substr(i);
  }
  return path;
}

TempForm FormOfTempName(std::u16string_view path) {
  if (path.ends_with(SuffixesOf(kKindHttp).currentTemp)) return TempForm::kCurrent;
  if (path.ends_with(SuffixesOf(kKindHttp).legacyTemp)) return TempForm::kLegacy;
  return TempForm::kNone;
}

TaskKind KindOfTempName(std::u16string_view path, TempForm form) {
  if (form == TempForm::kNone || FormOfTempName(path) != form) return kKindNone;
  const std::u16string_view name = FileNameOf(path);
  // HTTP comes last: its suffix stands in every name of the matching form, so tested earlier it
  // would take "a.bt.np" too.
  for (TaskKind kind : {kKindEmule, kKindBt, kKindHttp}) {
    const KindSuffixes& s = SuffixesOf(kind);
    if (Holds(name, form == TempForm::kLegacy ? s.legacyTemp : s.currentTemp)) return kind;
  }
  return kKindNone;
}

std::u16string TempBaseName(const std::u16string& tempPath) {
  const TempForm form = FormOfTempName(tempPath);
  std::u16string_view s;
  if (form == TempForm::kLegacy) {
    s = SuffixesOf(KindOfTempName(tempPath, form)).legacyTemp;
  } else if (form == TempForm::kCurrent) {
    const std::u16string_view bt = SuffixesOf(kKindBt).currentTemp;
    // "x.emule.qvnp.bt.qvnp" is of kind eMule, yet the cut at "bt.qvnp" gives "x.emule.qvnp", not
    // "x".
    s = Holds(FileNameOf(tempPath), bt) ? bt
                                        : SuffixesOf(KindOfTempName(tempPath, form)).currentTemp;
  }
  // An empty suffix must stop here: rfind would find it at the end and the cut would drop a unit.
  if (s.empty() || s.size() > tempPath.size()) return {};
  const size_t p = std::u16string_view(tempPath).rfind(s);
  if (p == std::u16string_view::npos || p == 0) return {};
  // The unit in front of the suffix goes with it, whatever it is.
  return tempPath.substr(0, p - 1);
}

std::u16string TaskFileNameOf(const std::u16string& tempPath) {
  const std::u16string base = TempBaseName(tempPath);
  const size_t sep = base.rfind(kSeparator);
  if (sep == std::u16string::npos || sep + 1 == base.size()) return {};
  return base.substr(sep + 1);
}

TaskKind KindOfLegacyConfigPath(std::u16string_view cfgPath) {
  const std::u16string_view name = FileNameOf(cfgPath);
  TaskKind kind = kKindNone;
  // ".emule.np.cfg" holds ".np.cfg" as well, so HTTP goes first and the later match replaces it.
  for (TaskKind k : {kKindHttp, kKindEmule, kKindBt}) {
    if (Holds(name, Dotted({}, SuffixesOf(k).legacyConfig))) kind = k;
  }
  return kind;
}

bool IsBtConfigPath(std::u16string_view cfgPath) {
  return Holds(FileNameOf(cfgPath), SuffixesOf(kKindBt).legacyConfig);
}

}  // namespace qv
