// Bencode value tree (integers, byte strings, lists, dictionaries) with source spans.
//
// Acceptance rules of Parse (buffer, offset, remaining), which returns the bytes consumed
// (at least 2) or -1, and never reads past offset + remaining:
//   integer  "i" ... first "e"; needs remaining >= 3. The bytes in between read like
//            strtoll in base 10: leading white space, one optional sign, digits up to
//            the first non-digit, the rest ignored; no digits gives 0; a value outside
//            the signed 64-bit range fails.
//   string   "<len>:" then len bytes; needs remaining >= 3. The length, read up to the
//            first ":", is a signed 32-bit number read the same way (trailing junk
//            ignored); no digits, a value out of range or a negative value fails.
//   list     "l" children "e"; "le" is empty.
//   dict     "d" (string key, value)* "e"; "de" is empty. Keys need not be sorted;
//            a repeated key keeps the last value. A non-string key fails.
// A child is dispatched on its first byte: "i", "l", "d" or a digit; anything else
// fails. Each element must leave at least one byte for its container's closing "e".
// A container at depth d may hold a child only while d + 1 < kMaxNestingDepth, so a
// top-level container (depth 0) nests down to depth 511 and a container there can
// only be empty. Bytes after the top-level value are not looked at.
//
// StartOffset / EncodedLength of every parsed value give the exact span of its
// encoding in the source buffer (terminators included).
//
// Ownership: the tree does not copy string bytes. Every QBCString (and every dictionary
// key) is a view into the buffer given to Parse, which the caller keeps alive and
// unchanged for as long as the tree is read. The children of a top-level container
// live in an arena that it owns; a container holds one array of children, allocated
// once when its closing "e" is reached. Dictionaries keep their entries sorted by
// unsigned bytes (a proper prefix first), so Find is a binary search and Encode writes
// keys in that order: re-encoding need not reproduce the source bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

inline constexpr uint32_t kMaxNestingDepth = 512;

enum class ValueKind : int32_t { kInt = 0, kString = 1, kList = 2, kDict = 3 };

namespace bencode_detail {
class Arena;
struct ParseState;
}  // namespace bencode_detail

class QBCObj {
 public:
  QBCObj() = default;
  QBCObj(const QBCObj&) = delete;
  QBCObj& operator=(const QBCObj&) = delete;
  virtual ~QBCObj() = default;

  virtual ValueKind Type() const = 0;
  // A new byte string holding the bencoded text of the value and all its children.
  virtual std::string Encode() const = 0;
  // See the rules at the top of this file. A null buffer, a negative offset or a
  // negative remaining count fails.
  virtual int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) = 0;
  // Appends the encoding to out (Encode without the intermediate strings).
  virtual void EncodeTo(std::string& out) const = 0;

  int32_t StartOffset = 0;
  int32_t EncodedLength = 0;
};

class NestedDepthKeeper {
 public:
  explicit NestedDepthKeeper(uint32_t depth = 0) : Depth(depth) {}
  const uint32_t Depth;
};

class QBCInt final : public QBCObj {
 public:
  ValueKind Type() const override { return ValueKind::kInt; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  int64_t Value() const { return value_; }

 private:
  friend struct bencode_detail::ParseState;
  int64_t value_ = 0;
};

class QBCString final : public QBCObj {
 public:
  ValueKind Type() const override { return ValueKind::kString; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  // A view into the parsed buffer.
  std::string_view Bytes() const { return bytes_; }
  size_t Length() const { return bytes_.size(); }

 private:
  friend struct bencode_detail::ParseState;
  std::string_view bytes_;
};

class QBCList final : public QBCObj, public NestedDepthKeeper {
 public:
  explicit QBCList(uint32_t depth = 0);
  ~QBCList() override;

  ValueKind Type() const override { return ValueKind::kList; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  const QBCObj* At(size_t i) const { return items_[i]; }
  std::span<const QBCObj* const> Items() const { return {items_, count_}; }
  const QBCObj* const* begin() const { return items_; }
  const QBCObj* const* end() const { return items_ + count_; }

  void Clear();

 private:
  friend struct bencode_detail::ParseState;
  const QBCObj** items_ = nullptr;
  uint32_t count_ = 0;
  std::unique_ptr<bencode_detail::Arena> arena_;  // only a top-level container has one
};

struct QBCDictEntry {
  std::string_view key;  // a view into the parsed buffer
  const QBCObj* value;
};

class QBCDict final : public QBCObj, public NestedDepthKeeper {
 public:
  explicit QBCDict(uint32_t depth = 0);
  ~QBCDict() override;

  ValueKind Type() const override { return ValueKind::kDict; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  // The child stored under exactly this key, or null.
  const QBCObj* Find(std::string_view key) const;
  // The child under key when it is of kind T, else null.
  template <typename T>
  const T* FindAs(std::string_view key) const;

  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // In key order.
  std::span<const QBCDictEntry> Entries() const { return {entries_, count_}; }
  const QBCDictEntry* begin() const { return entries_; }
  const QBCDictEntry* end() const { return entries_ + count_; }

  void Clear();

 private:
  friend struct bencode_detail::ParseState;
  const QBCDictEntry* entries_ = nullptr;
  uint32_t count_ = 0;
  std::unique_ptr<bencode_detail::Arena> arena_;  // only a top-level container has one
};

// The value as T when it is of that kind, else null (null stays null).
template <typename T>
const T* As(const QBCObj* obj) {
  if (!obj) return nullptr;
  ValueKind want;
  if constexpr (std::is_same_v<T, QBCInt>) {
    want = ValueKind::kInt;
  } else if constexpr (std::is_same_v<T, QBCString>) {
    want = ValueKind::kString;
  } else if constexpr (std::is_same_v<T, QBCList>) {
    want = ValueKind::kList;
  } else {
    static_assert(std::is_same_v<T, QBCDict>);
    want = ValueKind::kDict;
  }
  return obj->Type() == want ? static_cast<const T*>(obj) : nullptr;
}

template <typename T>
const T* QBCDict::FindAs(std::string_view key) const {
  return As<T>(Find(key));
}

}  // namespace qv
