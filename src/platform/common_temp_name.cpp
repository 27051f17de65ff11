#include "platform/platform.h"

namespace qv::platform {

std::u16string TemporaryName(const std::u16string& targetName, unsigned slot) {
  // FNV-1a over the UTF-16 units: the same name gives the same temporary names on every
  // platform and in every process, which is what lets a later call find a leftover.
  uint32_t h = 2166136261u;
  for (char16_t u : targetName) {
    for (int shift : {0, 8}) {
      h ^= static_cast<uint8_t>(u >> shift);
      h *= 16777619u;
    }
  }
  static const char16_t kHex[] = u"0123456789abcdef";
  std::u16string name = u".qvtmp-";
  for (int shift = 28; shift >= 0; shift -= 4) name.push_back(kHex[(h >> shift) & 0xF]);
  name.push_back(u'-');
  name.push_back(static_cast<char16_t>(u'0' + slot % kTemporarySlots));
  return name;
}

}  // namespace qv::platform
