// The trailer of an eMule download's temporary data file.
//
// The legacy configuration does not hold the file's size and hash: they are in the last
// 28 bytes of the temporary data file, laid out, and valid or not, as docs/formats.md
// ("eMule temporary-file trailer") describes. Nothing else of the file is read.
#pragma once

#include <cstdint>
#include <string>

#include "base/load_status.h"

namespace qv {

// Ok with the stored size and the hash as 32 upper-case hexadecimal digits when the
// file at dataPath carries a valid trailer; otherwise the failure, naming the file read
// and the trailer's field at fault (outputs untouched). When
// nothing at all is at dataPath but a file is at movedPath (the name the commit moves the
// data to, so that a call cut short after that move can be completed; empty or equal to
// dataPath for none), the trailer is read from that file instead.
LoadStatus ReadEmuleTrailer(const std::u16string& dataPath, const std::u16string& movedPath,
                            uint64_t& fileSize, std::string& hashText);

}  // namespace qv
