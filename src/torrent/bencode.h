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
// Two representations share these rules (one parser): BencodeTree, a compact flat form
// that the torrent reader walks, and the node classes below, an object per value built
// from it, for callers that want node objects.
//
// Ownership: the tree does not copy string bytes. Every BencodeString (and every dictionary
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
#include <vector>

#include "base/load_status.h"

namespace qv {

inline constexpr uint32_t kMaxNestingDepth = 512;

enum class ValueKind : int32_t { kInt = 0, kString = 1, kList = 2, kDict = 3 };

// What made a parse fail.
enum class BencodeFault : uint8_t {
  kNone = 0,
  kBadArguments,     // null buffer, negative offset or count, or a span past 2^31
  kUnexpectedEnd,    // the bytes end inside a value, or leave no room for a closing "e"
  kExpectedValue,    // a byte that starts no value ("i", "l", "d" or a digit)
  kNotContainer,     // the top-level value is not the container asked for
  kKeyNotString,     // a dictionary key that is no string
  kExpectedColon,    // a string length without its ":"
  kBadStringLength,  // a string length without digits, negative or beyond 2^31 - 1
  kStringPastEnd,    // a string's bytes run past the end
  kUnterminatedInt,  // an integer without its "e"
  kIntOverflow,      // an integer outside the signed 64-bit range
  kTooDeep,          // a child below the nesting limit
};

// Why a BencodeTree parse failed and where: the offset of the value (or the byte) at
// which the rules broke, innermost first. Offset -1 and kNone after a successful parse.
struct BencodeError {
  int32_t Offset = -1;
  BencodeFault Fault = BencodeFault::kNone;
};

// A short English phrase for the fault ("unexpected end of input", ...).
const char* BencodeFaultText(BencodeFault fault);
// The error as the status a load carries up: its offset and the fault's phrase (without
// its file; ok for kNone).
LoadStatus StatusOf(const BencodeError& error);

namespace bencode_detail {
class Arena;
struct Builder;
struct Tokenizer;
}  // namespace bencode_detail

class BencodeTree;

// A value of a BencodeTree: the tree and the value's position in it; a default one is
// null. Copying is free; it stays valid while the tree is neither cleared nor parsed again.
class BNode {
 public:
  BNode() = default;
  explicit operator bool() const { return tree_ != nullptr; }
  ValueKind Kind() const;
  bool Is(ValueKind kind) const { return tree_ && Kind() == kind; }
  // The integer's value (0 for any other kind).
  int64_t Int() const;
  // The string's bytes, a view into the parsed buffer (empty for any other kind).
  std::string_view Bytes() const;
  // Offset of the first byte of the value's encoding, and one past its last ("e"
  // included). A string's start is not kept, so Start answers only for integers and
  // containers (-1 for a string); End walks the last children down.
  int32_t Start() const;
  int32_t End() const;
  // A container's values in file order; a dictionary's alternate key, value, key, ...
  class Iterator {
   public:
    BNode operator*() const { return BNode(tree_, index_); }
    Iterator& operator++();
    bool operator!=(const Iterator& o) const { return index_ != o.index_; }

   private:
    friend class BNode;
    Iterator(const BencodeTree* tree, uint32_t index) : tree_(tree), index_(index) {}
    const BencodeTree* tree_;
    uint32_t index_;
  };
  Iterator begin() const;
  Iterator end() const;
  bool Empty() const { return !(begin() != end()); }
  // Calls visit(key, value) for each entry of a dictionary, in file order.
  template <typename Visit>
  void ForEachEntry(Visit&& visit) const;
  // The value stored under key in a dictionary: the last one in file order, which is
  // the one a repeated key keeps. Null when absent or when this is no dictionary.
  BNode Find(std::string_view key) const;

 private:
  friend class BencodeTree;
  BNode(const BencodeTree* tree, uint32_t index) : tree_(tree), index_(index) {}
  int64_t ReadLargeInt() const;  // an integer not held in its token
  const BencodeTree* tree_ = nullptr;
  uint32_t index_ = 0;
};

// A parsed value as one 8-byte token per value, in order of appearance (a container
// before its children, a key before its value). A string token holds where its bytes
// begin and how many there are; an integer's, where it begins and how long it is (the
// value is read again when asked for); a container's, where it begins and the index of
// the first token after its children. Beyond the first block, tokens live in blocks of
// fixed size (2 MB), so the tree grows without copying whole and without ever holding
// much more than it uses; they take 8 bytes for every value of at least 2 bytes: at most
// 4 bytes per input byte, and one block more.
class BencodeTree {
 public:
  BencodeTree() = default;
  BencodeTree(const BencodeTree&) = delete;
  BencodeTree& operator=(const BencodeTree&) = delete;

  // Parses one container of the given kind (kList or kDict) at offset whose own depth is
  // depth; rules, result and buffer ownership as BencodeList/BencodeDict::Parse. On failure the
  // tree is empty.
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining, ValueKind kind,
                uint32_t depth = 0);
  void Clear();
  // The top-level container; null when nothing is parsed.
  BNode Root() const { return count_ ? BNode(this, 0) : BNode(); }
  // Why the last Parse failed; empty after one that succeeded.
  const BencodeError& Error() const { return error_; }

 private:
  friend class BNode;
  friend struct bencode_detail::Tokenizer;
  // Offsets stay below 2^31 and a container's token index below 2^30 (every value takes
  // at least two bytes), which leaves room for the kind.
  struct Token {
    uint32_t pos;  // kStringBit | offset of the bytes, or offset of the "i", "l" or "d"
    uint32_t aux;  // string: length; integer: kSmallInt | value when 0 <= value < 2^30,
                   // else 0 (read again from its bytes);
                   // container: kContainerBit | (kDictBit) | index of the token after it
  };
  static constexpr uint32_t kStringBit = 0x80000000u;
  static constexpr uint32_t kContainerBit = 0x80000000u;
  static constexpr uint32_t kDictBit = 0x40000000u;
  static constexpr uint32_t kSmallInt = 0x40000000u;
  static constexpr uint32_t kIndexMask = 0x3FFFFFFFu;
  // The first block doubles from a few tokens up to the block size, so a small file
  // takes a small tree and most files take one block, read with one load per token.
  // A large file's tree then grows a block at a time: doubling further would copy the
  // tokens again and touch fresh pages for them at every step.
  static constexpr uint32_t kBlockShift = 18;
  static constexpr uint32_t kBlockSize = 1u << kBlockShift;

  const Token& At(uint32_t i) const {
    if (i < kBlockSize) return first_[i];
    return blocks_[i >> kBlockShift][i & (kBlockSize - 1)];
  }
  // Appends a token; the parser's hot path, so only a full block leaves it.
  uint32_t Push(uint32_t pos, uint32_t aux) {
    if (count_ == capacity_) Grow();
    *next_++ = Token{pos, aux};
    return count_++;
  }
  void Grow();
  Token& Slot(uint32_t i) {
    if (i < kBlockSize) return first_[i];
    return blocks_[i >> kBlockShift][i & (kBlockSize - 1)];
  }
  void SetAux(uint32_t i, uint32_t aux) { Slot(i).aux = aux; }
  // Index of the token after the value at i and all its children.
  uint32_t After(uint32_t i) const {
    const Token& t = At(i);
    return (t.pos & kStringBit) || !(t.aux & kContainerBit) ? i + 1 : (t.aux & kIndexMask);
  }

  const uint8_t* buf_ = nullptr;
  int32_t bound_ = 0;  // the end of the bytes parsed; every integer's "e" lies before it
  std::vector<std::unique_ptr<Token[]>> blocks_;
  Token* first_ = nullptr;  // blocks_[0]
  Token* next_ = nullptr;   // where token count_ goes, while count_ < capacity_
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t limit_ = 0;  // the first block's largest size for this input
  BencodeError error_;
};

inline ValueKind BNode::Kind() const {
  const BencodeTree::Token& t = tree_->At(index_);
  if (t.pos & BencodeTree::kStringBit) return ValueKind::kString;
  if (!(t.aux & BencodeTree::kContainerBit)) return ValueKind::kInt;
  return (t.aux & BencodeTree::kDictBit) ? ValueKind::kDict : ValueKind::kList;
}

inline int64_t BNode::Int() const {
  if (!Is(ValueKind::kInt)) return 0;
  const uint32_t aux = tree_->At(index_).aux;
  return (aux & BencodeTree::kSmallInt) ? aux & ~BencodeTree::kSmallInt : ReadLargeInt();
}

inline std::string_view BNode::Bytes() const {
  if (!Is(ValueKind::kString)) return {};
  const BencodeTree::Token& t = tree_->At(index_);
  return {reinterpret_cast<const char*>(tree_->buf_) + (t.pos & ~BencodeTree::kStringBit), t.aux};
}

// Inline in its caller: a walk of a file list visits one small dictionary per file.
template <typename Visit>
[[gnu::always_inline]] inline void BNode::ForEachEntry(Visit&& visit) const {
  if (!Is(ValueKind::kDict)) return;
  const uint32_t after = tree_->After(index_);
  for (uint32_t i = index_ + 1; i < after; i = tree_->After(i + 1)) {
    const BencodeTree::Token& key = tree_->At(i);
    visit(std::string_view(
              reinterpret_cast<const char*>(tree_->buf_) + (key.pos & ~BencodeTree::kStringBit),
              key.aux),
          BNode(tree_, i + 1));
  }
}

inline BNode::Iterator& BNode::Iterator::operator++() {
  index_ = tree_->After(index_);
  return *this;
}

inline BNode::Iterator BNode::begin() const {
  return tree_ ? Iterator(tree_, index_ + 1) : Iterator(nullptr, 0);
}

inline BNode::Iterator BNode::end() const {
  return tree_ ? Iterator(tree_, tree_->After(index_)) : Iterator(nullptr, 0);
}

// One bencoded value as an object, with the span of its encoding in the source.
class BencodeNode {
 public:
  BencodeNode() = default;
  BencodeNode(const BencodeNode&) = delete;
  BencodeNode& operator=(const BencodeNode&) = delete;
  virtual ~BencodeNode() = default;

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

// A bencoded integer.
class BencodeInt final : public BencodeNode {
 public:
  ValueKind Type() const override { return ValueKind::kInt; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  int64_t Value() const { return value_; }

 private:
  friend struct bencode_detail::Builder;
  int64_t value_ = 0;
};

// A bencoded byte string, viewing the parsed buffer.
class BencodeString final : public BencodeNode {
 public:
  ValueKind Type() const override { return ValueKind::kString; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  // A view into the parsed buffer.
  std::string_view Bytes() const { return bytes_; }
  size_t Length() const { return bytes_.size(); }

 private:
  friend struct bencode_detail::Builder;
  std::string_view bytes_;
};

// A bencoded list of values.
class BencodeList final : public BencodeNode, public NestedDepthKeeper {
 public:
  explicit BencodeList(uint32_t depth = 0);
  ~BencodeList() override;

  ValueKind Type() const override { return ValueKind::kList; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  const BencodeNode* At(size_t i) const { return items_[i]; }
  std::span<const BencodeNode* const> Items() const { return {items_, count_}; }
  const BencodeNode* const* begin() const { return items_; }
  const BencodeNode* const* end() const { return items_ + count_; }

  void Clear();

 private:
  friend struct bencode_detail::Builder;
  const BencodeNode** items_ = nullptr;
  uint32_t count_ = 0;
  std::unique_ptr<bencode_detail::Arena> arena_;  // only a top-level container has one
};

// One key of a dictionary and its value.
struct BencodeDictEntry {
  std::string_view key;  // a view into the parsed buffer
  const BencodeNode* value;
};

// A bencoded dictionary, its entries sorted by key.
class BencodeDict final : public BencodeNode, public NestedDepthKeeper {
 public:
  explicit BencodeDict(uint32_t depth = 0);
  ~BencodeDict() override;

  ValueKind Type() const override { return ValueKind::kDict; }
  std::string Encode() const override;
  int32_t Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) override;
  void EncodeTo(std::string& out) const override;

  // The child stored under exactly this key, or null.
  const BencodeNode* Find(std::string_view key) const;
  // The child under key when it is of kind T, else null.
  template <typename T>
  const T* FindAs(std::string_view key) const;

  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // In key order.
  std::span<const BencodeDictEntry> Entries() const { return {entries_, count_}; }
  const BencodeDictEntry* begin() const { return entries_; }
  const BencodeDictEntry* end() const { return entries_ + count_; }

  void Clear();

 private:
  friend struct bencode_detail::Builder;
  const BencodeDictEntry* entries_ = nullptr;
  uint32_t count_ = 0;
  std::unique_ptr<bencode_detail::Arena> arena_;  // only a top-level container has one
};

// The value as T when it is of that kind, else null (null stays null).
template <typename T>
const T* As(const BencodeNode* obj) {
  if (!obj) return nullptr;
  ValueKind want;
  if constexpr (std::is_same_v<T, BencodeInt>) {
    want = ValueKind::kInt;
  } else if constexpr (std::is_same_v<T, BencodeString>) {
    want = ValueKind::kString;
  } else if constexpr (std::is_same_v<T, BencodeList>) {
    want = ValueKind::kList;
  } else {
    static_assert(std::is_same_v<T, BencodeDict>);
    want = ValueKind::kDict;
  }
  return obj->Type() == want ? static_cast<const T*>(obj) : nullptr;
}

template <typename T>
const T* BencodeDict::FindAs(std::string_view key) const {
  return As<T>(Find(key));
}

}  // namespace qv
