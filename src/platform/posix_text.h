// Pieces of the POSIX charset detection that are kept apart so they can be checked on
// their own.
#pragma once

#include <cstdint>

namespace qv::platform {

// The Windows code page of a charset name reported by ICU's detector; 0 when there is
// none (the guess then counts as not sure).
uint32_t IcuCharsetToCodePage(const char* name);

// UTF-16, UTF-32 and EBCDIC guesses: never what a byte string holding a file name is.
bool IsImplausibleCharsetForName(const char* name);

}  // namespace qv::platform
