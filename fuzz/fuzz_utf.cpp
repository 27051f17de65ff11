// UTF-8 <-> UTF-16: a strict decode that succeeds must encode back to the same bytes; any
// UTF-16 text without a trailing high surrogate encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::u16string wide = qv::Utf8ToUtf16(bytes, size);
  if (!wide.empty() && qv::Utf16ToUtf8(wide) != std::string(bytes, size)) std::abort();
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  std::string narrow = qv::Utf16ToUtf8(units);
  bool trailingHigh = !units.empty() && units.back() >= 0xD800 && units.back() < 0xDC00;
  if (!units.empty() && narrow.empty() && !trailingHigh) std::abort();
  return 0;
}
