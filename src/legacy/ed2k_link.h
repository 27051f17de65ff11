// The ed2k link and file hash of an eMule download.
//
// The legacy configuration does not hold them: they come from the trailer of the
// download's temporary data file (the file at DataPath). Its last 28 bytes are, in file
// order (little-endian):
//   u64 TrailerFileSize   size of the complete download in bytes
//   16 bytes TrailerHash  the ed2k hash of the complete file
//   u32 TrailerLength     always 24 (the trailer bytes before it)
// The trailer is valid when the file is longer than 28 bytes, TrailerLength is 24 and
// TrailerFileSize is not beyond the file's length minus 28. Nothing else is read.
// When no file is at DataPath but one is at the name the commit moves it to (an earlier
// call was interrupted after the move), the trailer is read from that one.
//
// Link: "ed2k://|file|" + name + "|" + decimal size + "|" + 32 upper-case hex digits
// + "|/", the name being DownloadFileName of the context, put in unchanged (no
// percent-encoding, no replacement of '|').
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class DownloadContext;

// True with the stored size and the hash as 32 upper-case hexadecimal digits when the
// temporary file carries a valid trailer; false (outputs untouched) otherwise.
bool ReadEmuleTrailer(const DownloadContext& context, uint64_t& fileSize, std::string& hashText);

// Sets the context's Ed2kLink and Ed2kHashText. False, with the context unchanged, when
// the file name is empty, the trailer is not valid or its stored size is 0.
bool BuildEd2kLink(DownloadContext& context);

}  // namespace qv
