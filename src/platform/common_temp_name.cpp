#include <string_view>

#include "platform/temporary_names.h"

namespace qv::platform {
namespace {

constexpr char16_t kPrefix[] = u".qvtmp-";
constexpr size_t kHashUnits = 16;

void PutHex(std::u16string& out, uint64_t v) {
  static const char16_t kHex[] = u"0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

bool IsLowerHex(char16_t u) {
  return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
}

// ".qvtmp-" + the hash of the target's name + "-": what every temporary name of one target
// starts with.
std::u16string PrefixOf(const std::u16string& targetName) {
  // FNV-1a over the UTF-16 units: the same name gives the same temporary names on every
  // platform and in every process, which is what lets a later call find a leftover. Its 64
  // bits make two names of one folder that share a hash a rarity even in a folder of
  // millions of files.
  uint64_t h = 14695981039346656037ull;
  for (char16_t u : targetName) {
    for (int shift : {0, 8}) {
      h ^= static_cast<uint8_t>(u >> shift);
      h *= 1099511628211ull;
    }
  }
  std::u16string name = kPrefix;
  PutHex(name, h);
  name.push_back(u'-');
  return name;
}

}  // namespace

std::u16string TemporaryName(const std::u16string& targetName, unsigned slot) {
  std::u16string name = PrefixOf(targetName);
  name.push_back(static_cast<char16_t>(u'0' + slot % kTemporarySlots));
  return name;
}

std::u16string RandomTemporaryName(const std::u16string& targetName, uint64_t random) {
  std::u16string name = PrefixOf(targetName);
  PutHex(name, random);
  return name;
}

bool IsTemporaryNameOf(const std::u16string& name, const std::u16string& targetName) {
  const std::u16string prefix = PrefixOf(targetName);
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::u16string_view tail = std::u16string_view(name).substr(prefix.size());
  if (tail.size() == 1) return tail[0] >= u'0' && tail[0] < u'0' + kTemporarySlots;
  if (tail.size() != kHashUnits) return false;
  for (char16_t u : tail) {
    if (!IsLowerHex(u)) return false;
  }
  return true;
}

}  // namespace qv::platform
