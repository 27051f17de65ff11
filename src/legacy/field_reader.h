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
// A block that declares its own length is read through a BlockReader (FieldReader::Block):
// its reads go through the same cursor, so a field that the file cuts off fails as any
// other, with the file's offsets, and they count against the declared length as well.
//
// Field, Rule and Message point at static texts; the reader owns nothing else than the
// cursor, which does not own its bytes (see ByteBuffer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/load_status.h"
#include "legacy/byte_range_list.h"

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

// The failure as the status a load carries up (without its file; ok when nothing failed).
LoadStatus StatusOf(const FieldReadError& error);
// "offset 13: version (needs 4 bytes, 2 left)" for a field the file cuts off,
// "offset 13: version (above 4)" for a broken rule; empty when nothing failed.
std::string DescribeReadError(const FieldReadError& error);

class BlockReader;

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
  // Appends count ranges (u64 offset, u64 length each) to out, as stored. A corrupt count
  // reserves no more than the bytes left can hold.
  bool GetRanges(uint64_t count, std::vector<ByteRange>& out, const char* offsetField,
                 const char* lengthField);

  // The block of length bytes that starts at the position; see BlockReader. beyond is the
  // rule a field breaks that the block cannot hold.
  BlockReader Block(uint64_t length, const char* beyond);

  // Keeps a broken rule of the field at offset as the failure (unless one is kept
  // already); always false, so that a reader can return it.
  bool Reject(uint32_t offset, const char* field, const char* rule, const char* message = nullptr);

 private:
  bool Missing(uint64_t n, const char* field);

  ByteBuffer in_;
  FieldReadError error_;
};

// A block of a file that declares its length: Left() is what the declared length has
// left after the bytes read since the block began. Every read of the block goes through
// its file's reader and only when it fits what is left, so the position never passes the
// block's declared end; the file may still end before it, and a read that runs past the
// end of the file fails there. Leaving a block skips nothing: what follows is read where
// the reading of the block stopped. The block refers to its file's reader, which must
// outlive it.
class BlockReader {
 public:
  BlockReader(FieldReader& file, uint64_t length, const char* beyond)
      : file_(&file), end_(uint64_t{file.Position()} + length), beyond_(beyond) {}

  uint64_t Left() const { return end_ - file_->Position(); }
  bool Fits(uint64_t n) const { return n <= Left(); }
  uint32_t Position() const { return file_->Position(); }
  FieldReader& File() { return *file_; }

  // Reads v, which the block must hold: one it cannot is kept as the rule beyond_ broken,
  // with the older engine's message when it had one.
  template <typename T>
  bool Get(T& v, const char* field, const char* message = nullptr) {
    if (!Fits(sizeof v)) return file_->Reject(Position(), field, beyond_, message);
    return file_->Get(v, field);
  }
  // Reads v when the block holds it and leaves v as it is when not; false only when the
  // file is cut.
  template <typename T>
  bool GetIfFits(T& v, const char* field) {
    return !Fits(sizeof v) || file_->Get(v, field);
  }
  template <size_t N>
  bool GetArray(std::array<uint8_t, N>& out, const char* field) {
    if (!Fits(N)) return file_->Reject(Position(), field, beyond_);
    return file_->GetArray(out, field);
  }
  bool GetString(std::string& out, uint64_t n, const char* field) {
    if (!Fits(n)) return file_->Reject(Position(), field, beyond_);
    return file_->GetString(out, n, field);
  }
  const uint8_t* View(uint64_t n, const char* field) {
    if (!Fits(n)) {
      file_->Reject(Position(), field, beyond_);
      return nullptr;
    }
    return file_->View(n, field);
  }
  // The block of length bytes at the position, inside this one (the caller has checked
  // that it fits).
  BlockReader Block(uint64_t length, const char* beyond) {
    return BlockReader(*file_, length, beyond);
  }

 private:
  FieldReader* file_;
  uint64_t end_;
  const char* beyond_;
};

inline BlockReader FieldReader::Block(uint64_t length, const char* beyond) {
  return BlockReader(*this, length, beyond);
}

}  // namespace qv
