/*
 * Applies the platform's own reading of folder names, chosen at compile time.
 */
#include "base/name_rules.h"

#include "base/paths.h"

namespace qv {

bool ComponentLeavesOrAliases(std::u16string_view c) {
#if defined(_WIN32)
  // back() needs a non-empty c. "a " passes both tests, while ". ." fails the first.
  if (c.back() == u'.') return true;
  return c.find_first_not_of(u". ") == std::u16string_view::npos;
#else
  return c == u"..";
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
