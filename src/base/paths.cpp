#include "base/paths.h"

namespace qv {

size_t FindLast(const std::u16string& hay, const std::u16string& needle) {
  if (needle.empty() || needle.size() > hay.size()) return std::u16string::npos;
  return hay.rfind(needle);
}

size_t LastSeparator(const std::u16string& path) {
#if defined(_WIN32)
  return path.find_last_of(u"\\/");
#else
  return path.find_last_of(kSeparator);
#endif
}

bool IsSeparatorUnit(char16_t u) {
#if defined(_WIN32)
  if (u == u'/') return true;
#endif
  return u == kSeparator;
}

namespace {

#if defined(_WIN32)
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
  return !path.empty() && path[0] == kSeparator ? 1 : 0;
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

}  // namespace qv
