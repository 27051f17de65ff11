/*
 * Copies a field reader's final state into the parser, then reports its failure text, if any.
 */
#include "legacy/legacy_records.h"

#include <cstdio>

namespace qv {

uint32_t FinishRead(LegacyRecords& parser, const FieldReader& in, bool ok) {
  parser.Position = in.Position();
  parser.Error = ok ? FieldReadError{} : in.Error();
  const char* text = parser.Error.Message;
  // A failure with a null text still returns kReadFailed, but silently.
  if (text) {
    if (parser.MessageSink) {
      parser.MessageSink(parser.MessageContext, text);
    } else {
      std::fputs(text, stdout);
    }
  }
  return ok ? 0 : kReadFailed;
}

}  // namespace qv
