// The ed2k link of an eMule download.
//
// Link: "ed2k://|file|" + name + "|" + decimal size + "|" + hash + "|/", the name put in
// unchanged (no percent-encoding, no replacement of '|') and the hash being the 32
// upper-case hexadecimal digits of the temporary file's trailer.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

std::u16string Ed2kLinkText(const std::u16string& name, uint64_t size, const std::u16string& hash);

}  // namespace qv
