/*
 * Formats a failed load as one line, place before reason, leaving out the file's name.
 */
#include "base/load_status.h"

namespace qv {

std::string Describe(const LoadStatus& status) {
  if (status.ok()) return {};
  std::string out;
  if (status.Offset >= 0) out = "offset " + std::to_string(status.Offset) + ": ";
  // A failure without a Field must have a Rule, so no null is appended.
  if (!status.Field) return out + status.Rule;
  out += status.Field;
  out += " (";
  if (status.Rule) {
    out += status.Rule;
  } else {
    out += "needs " + std::to_string(status.Needed) +
           (status.Needed == 1 ? " byte, " : " bytes, ") + std::to_string(status.Left) + " left";
  }
  return out + ")";
}

}  // namespace qv
