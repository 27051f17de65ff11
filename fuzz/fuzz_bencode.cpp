// Bencode parsing: a dictionary or list at the top; whatever parses re-encodes, and the
// re-encoding parses to the same re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "torrent/bencode.h"

namespace {

template <typename T>
void Check(const uint8_t* data, size_t size) {
  T top;
  int32_t used = top.Parse(data, 0, static_cast<int32_t>(size));
  if (used < 0) return;
  if (used < 2 || static_cast<size_t>(used) > size) std::abort();
  std::string once = top.Encode();
  T again;
  if (again.Parse(reinterpret_cast<const uint8_t*>(once.data()), 0,
                  static_cast<int32_t>(once.size())) != static_cast<int32_t>(once.size())) {
    std::abort();
  }
  if (again.Encode() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > INT32_MAX) return 0;
  if (data[0] == 'd') Check<qv::BencodeDict>(data, size);
  if (data[0] == 'l') Check<qv::BencodeList>(data, size);
  return 0;
}
