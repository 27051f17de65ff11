#include "legacy/field_reader.h"

#include <algorithm>

namespace qv {

bool FieldReader::Missing(uint64_t n, const char* field) {
  error_.Offset = in_.Position();
  error_.Needed = n;
  error_.Left = in_.Remaining();
  error_.Field = field;
  return false;
}

bool FieldReader::Reject(uint32_t offset, const char* field, const char* rule,
                         const char* message) {
  if (Failed()) return false;
  error_.Offset = offset;
  error_.Needed = 0;
  error_.Left = offset <= in_.Size() ? in_.Size() - offset : 0;
  error_.Field = field;
  error_.Rule = rule;
  error_.Message = message;
  return false;
}

bool FieldReader::GetRanges(uint64_t count, std::vector<ByteRange>& out, const char* offsetField,
                            const char* lengthField) {
  if (Failed()) return false;
  out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>(count, in_.Remaining() / 16)));
  for (uint64_t i = 0; i < count; ++i) {
    ByteRange r;
    if (!Get(r.Offset, offsetField) || !Get(r.Length, lengthField)) return false;
    out.push_back(r);
  }
  return true;
}

std::string DescribeReadError(const FieldReadError& error) {
  if (!error.Failed()) return {};
  std::string out = "offset " + std::to_string(error.Offset) + ": " + error.Field + " (";
  if (error.Rule) {
    out += error.Rule;
  } else {
    out += "needs " + std::to_string(error.Needed) + (error.Needed == 1 ? " byte, " : " bytes, ") +
           std::to_string(error.Left) + " left";
  }
  return out + ")";
}

}  // namespace qv
