// FieldReader: the bounded cursor of the legacy configuration readers, with a name for
// every field it reads.
//
// Each read names its field. The first read that fails is kept as a FieldReadError
// (where the field starts, how many bytes it needs, how many the file had left there,
// which field); from then on every read fails at once and the kept error stays, so a
// reader may chain reads and look at the outcome once. A value that lies inside the file
// but breaks a rule of the format (a version too new, a length below its minimum) is
// kept the same way, with the rule it breaks and, where the older engine printed a text
// for that failure, that text.
//
// Field, Rule and Message point at static texts; the reader owns nothing else than the
// cursor, which does not own its bytes (see ByteBuffer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_buffer.h"

namespace qv {

// Why a legacy read stopped: the first failure of the read, nothing once it succeeded.
struct FieldReadError {
  uint32_t Offset = 0;            // where the failing field starts
  uint64_t Needed = 0;            // bytes the field needs; 0 when a rule was broken
  uint32_t Left = 0;              // bytes the file had left at Offset
  const char* Field = nullptr;    // the field's name; nullptr while nothing failed
  const char* Rule = nullptr;     // the rule its value breaks; nullptr for a field cut off
  const char* Message = nullptr;  // the older engine's own text for the failure, or nullptr

  bool Failed() const { return Field != nullptr; }
};

// "offset 13: version (needs 4 bytes, 2 left)" for a field the file cuts off,
// "offset 13: version (above 4)" for a broken rule; empty when nothing failed.
std::string DescribeReadError(const FieldReadError& error);

class FieldReader {
 public:
  FieldReader(const uint8_t* data, uint32_t size) : in_(data, size) {}

  uint32_t Position() const { return in_.Position(); }
  uint32_t Remaining() const { return in_.Remaining(); }
  uint32_t Size() const { return in_.Size(); }
  bool Failed() const { return error_.Failed(); }
  const FieldReadError& Error() const { return error_; }

  template <typename T>
  bool Get(T& v, const char* field) {
    if (Failed()) return false;
    return in_.Get(v) || Missing(sizeof v, field);
  }
  bool GetString(std::string& out, uint64_t n, const char* field) {
    if (Failed()) return false;
    return in_.GetString(out, n) || Missing(n, field);
  }
  template <size_t N>
  bool GetArray(std::array<uint8_t, N>& out, const char* field) {
    if (Failed()) return false;
    return in_.GetBytes(out.data(), N) || Missing(N, field);
  }
  // The next n bytes without copying them, or nullptr.
  const uint8_t* View(uint64_t n, const char* field) {
    if (Failed()) return nullptr;
    const uint8_t* p = in_.View(n);
    if (!p) Missing(n, field);
    return p;
  }
  bool Skip(uint64_t n, const char* field) {
    if (Failed()) return false;
    return in_.Skip(n) || Missing(n, field);
  }
  // Fails as a read of n bytes at the position would, without reading: for a list
  // whose element count is checked against the file before anything is reserved.
  bool Need(uint64_t n, const char* field) {
    if (Failed()) return false;
    return in_.Fits(n) || Missing(n, field);
  }
  // Moves forward n bytes, or to the end when fewer are left; never a failure.
  void SkipAtMost(uint64_t n) {
    if (!in_.Skip(n)) in_.Seek(in_.Size());
  }

  // Keeps a broken rule of the field at offset as the failure (unless one is kept
  // already); always false, so that a reader can return it.
  bool Reject(uint32_t offset, const char* field, const char* rule, const char* message = nullptr);

 private:
  bool Missing(uint64_t n, const char* field);

  ByteBuffer in_;
  FieldReadError error_;
};

}  // namespace qv
