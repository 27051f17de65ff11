#include "legacy/download_file_name.h"

#include "base/download_names.h"

namespace qv {

std::u16string DownloadFileName(const std::u16string& dataPath) {
  // The name a torrent would list for the same temporary file: one rule for both.
  return TaskFileNameOf(dataPath);
}

}  // namespace qv
