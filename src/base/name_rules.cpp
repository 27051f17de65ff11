/*
 * Judges and completes path names purely by their text, with a separate rule set per platform
 * chosen at compile time.
 */
#include "base/name_rules.h"

#include "base/paths.h"

namespace qv {

bool ComponentLeavesOrAliases(std::u16string_view c) {
#if defined(_WIN32)
  if (c.back() == u'.') return true;
  // Catches what the dot test misses, such as a lone space or ".. ".
  return c.find_first_not_of(u". ") == std::u16string_view::npos;
#else
  return c == u"..";
#endif
}

bool IsDeviceName(std::u16string_view name) {
#if defined(_WIN32)
  // The name is cut at its first dot, then trimmed and uppercased: "nul .txt" becomes "nul ",
  // "nul" and finally "NUL", a device.
  std::u16string_view base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.remove_suffix(1);
  auto upper = [](char16_t u) { return u >= u'a' && u <= u'z' ? char16_t(u - 32) : u; };
  std::u16string b;
  for (char16_t u : base) b.push_back(upper(u));
  if (b == u"CON" || b == u"PRN" || b == u"AUX" || b == u"NUL") return true;
  if (b.size() == 4 && (b.rfind(u"COM", 0) == 0 || b.rfind(u"LPT", 0) == 0)) {
    const char16_t d = b[3];
    // The superscript digits are not consecutive units, so each is compared by itself. COM0 does
    // not match.
    return (d >= u'1' && d <= u'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
#else
  (void)name;
  return false;
#endif
}

std::u16string FolderWithSeparator(std::u16string folder) {
#if defined(_WIN32)
  if (folder.size() > 2 && folder.back() != u'\\') folder.push_back(u'\\');
#else
  if (!folder.empty() && folder.back() != kSeparator) folder.push_back(kSeparator);
#endif
  return folder;
}

}  // namespace qv
