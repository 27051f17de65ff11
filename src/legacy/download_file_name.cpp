#include "legacy/download_file_name.h"

#include "base/paths.h"

namespace qv {

std::u16string DownloadFileName(const std::u16string& path) {
  // The kind tests look anywhere in the path, in this order, exactly as the naming rules
  // of the temporary files do.
  std::u16string suffix;
  if (Contains(path, u"emule.np")) {
    suffix = u"emule.np";
  } else if (Contains(path, u"bt.np")) {
    suffix = u"bt.np";
  } else if (Contains(path, u"np")) {
    suffix = u"np";
  } else {
    return {};
  }

  size_t p = FindLast(path, suffix);
  if (p == std::u16string::npos || p == 0) return {};
  // The unit before the suffix, normally the dot, goes with it.
  std::u16string base = path.substr(0, p - 1);

  size_t sep = base.rfind(kSeparator);
  if (sep == std::u16string::npos || sep + 1 == base.size()) return {};
  return base.substr(sep + 1);
}

}  // namespace qv
