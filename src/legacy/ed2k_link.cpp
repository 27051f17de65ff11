/*
 * Joins the link by plain concatenation; to_string yields only ASCII digits, so widening each char
 * to char16_t is exact.
 */
#include "legacy/ed2k_link.h"

namespace qv {

std::u16string Ed2kLinkText(const std::u16string& name, uint64_t size, const std::u16string& hash) {
  const std::string digits = std::to_string(size);
  std::u16string link = u"ed2k://|file|" + name + u"|";
  link.append(digits.begin(), digits.end());
  link += u"|" + hash + u"|/";
  return link;
}

}  // namespace qv
