// The name of the file a legacy download is fetching, taken from its temporary data
// path: TaskFileNameOf (base/download_names.h), the temporary suffix of the path's kind
// and the unit before it dropped, what follows the last separator kept. D:\dl\a.zip.np
// gives a.zip, D:\dl\movie.avi.emule.np gives movie.avi. Empty when the path is not a
// temporary name, the suffix starts the path, or no separator precedes the name.
#pragma once

#include <string>

namespace qv {

std::u16string DownloadFileName(const std::u16string& dataPath);

}  // namespace qv
