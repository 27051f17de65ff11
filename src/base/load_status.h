// LoadStatus: why the load of a download stopped, carried from the reader that found it
// up to whoever reports it.
//
// A failure names the file at fault, where in it the fault lies (Offset -1 when no byte
// is: the file cannot be read, or is too large), what was being read there (Field: a
// field or part of the format; may be null when the fault is the file's as a whole or
// the format has no name for the place) and why (Rule: the rule its bytes break, or why
// the file is at fault; null for a field the file cuts off, which has Needed and Left
// instead). A reader fills the place and the reason; the layer that knows which file
// it read fills File.
//
// Field and Rule point at static texts. A status that is ok holds no file and allocates
// nothing, so a call that succeeds pays for none of it; the text is formatted only when
// a failure is reported (Describe).
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct [[nodiscard]] LoadStatus {
  std::u16string File;
  int64_t Offset = -1;
  const char* Field = nullptr;
  const char* Rule = nullptr;
  uint64_t Needed = 0;  // bytes the field needs, for a field cut off
  uint64_t Left = 0;    // bytes the file had left at Offset, for a field cut off

  bool ok() const { return Field == nullptr && Rule == nullptr; }
  explicit operator bool() const { return ok(); }

  // A failure of the whole file (no offset) for the reason why.
  static LoadStatus Whole(const char* why) {
    LoadStatus s;
    s.Rule = why;
    return s;
  }
  // A rule broken by the field at offset (-1: by no byte in particular).
  static LoadStatus Broken(int64_t offset, const char* field, const char* rule) {
    LoadStatus s;
    s.Offset = offset;
    s.Field = field;
    s.Rule = rule;
    return s;
  }
  // The same status, naming file as the one at fault (a status that is ok stays so).
  LoadStatus& In(const std::u16string& file) {
    if (!ok()) File = file;
    return *this;
  }
};

// The reason of a file that cannot be read whole or holds no byte.
inline constexpr char kEmptyOrUnreadable[] = "empty or unreadable";

// The place and reason without the file: "offset 13: version (needs 4 bytes, 2 left)"
// for a field cut off, "offset 13: version (above 4)" for a broken rule, "offset 7:
// unexpected end of input" when no field is named, "cannot be read" for the whole file;
// empty when ok.
std::string Describe(const LoadStatus& status);

}  // namespace qv
