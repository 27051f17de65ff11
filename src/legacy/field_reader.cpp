/*
 * Keeps the first failure of a chain of reads and converts it to a load status or text.
 */
#include "legacy/field_reader.h"

#include <algorithm>

namespace qv {

// Offset and Left come from the cursor as it stands, so the failed read must have left it at the
// field's start.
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
  // Counted from offset, not from the cursor, which may be past the field: offset 13 of 20 bytes
  // gives 7.
  error_.Left = offset <= in_.Size() ? in_.Size() - offset : 0;
  error_.Field = field;
  error_.Rule = rule;
  error_.Message = message;
  return false;
}

bool FieldReader::GetRanges(uint64_t count, std::vector<ByteRange>& out, const char* offsetField,
                            const char* lengthField) {
  if (Failed()) return false;
  // A range takes 16 bytes: a count of 1000000 with 160 bytes left reserves 10 more.
  out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>(count, in_.Remaining() / 16)));
  for (uint64_t i = 0; i < count; ++i) {
    ByteRange r;
    // Ranges read before the failure stay in out.
    if (!Get(r.Offset, offsetField) || !Get(r.Length, lengthField)) return false;
    out.push_back(r);
  }
  return true;
}

// Message is not carried over.
LoadStatus StatusOf(const FieldReadError& error) {
  LoadStatus status;
  if (!error.Failed()) return status;
  status.Offset = error.Offset;
  status.Field = error.Field;
  status.Rule = error.Rule;
  status.Needed = error.Needed;
  status.Left = error.Left;
  return status;
}

std::string DescribeReadError(const FieldReadError& error) {
  return Describe(StatusOf(error));
}

}  // namespace qv
