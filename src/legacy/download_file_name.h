// The name of the file a legacy download is fetching, taken from its temporary data
// path: the kind's temporary suffix ("np", "emule.np" or "bt.np") and the unit before
// it are dropped, and what follows the last separator remains. D:\dl\a.zip.np gives
// a.zip, D:\dl\movie.avi.emule.np gives movie.avi.
//
// Separator: the backslash on Windows (a slash is not one there), '/' on POSIX.
// Empty when the path has no known suffix, the suffix starts the path, or no separator
// precedes the name.
#pragma once

#include <string>

namespace qv {

std::u16string DownloadFileName(const std::u16string& dataPath);

}  // namespace qv
