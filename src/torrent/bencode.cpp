#include "torrent/bencode.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

namespace qv {
namespace bencode_detail {

// Bump allocator for the nodes and child arrays of one parsed tree. Nodes own nothing
// outside the arena (strings are views, child arrays live here too), so releasing the
// blocks is the whole teardown: no per-node destructor walk.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    Block* b = head_;
    while (b) {
      Block* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }

  void* Allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (size > left_) Grow(size);
    void* p = cur_;
    cur_ += size;
    left_ -= size;
    return p;
  }

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    static_assert(alignof(T) <= 8);
    return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
  }

 private:
  struct Block {
    Block* next;
    size_t pad;  // keeps the payload 16-byte aligned
  };

  void Grow(size_t need) {
    size_t payload = std::max(need, nextSize_);
    if (nextSize_ < kMaxBlock) nextSize_ *= 2;
    auto* b = static_cast<Block*>(::operator new(sizeof(Block) + payload));
    b->next = head_;
    head_ = b;
    cur_ = reinterpret_cast<char*>(b + 1);
    left_ = payload;
  }

  static constexpr size_t kMaxBlock = size_t{1} << 20;
  Block* head_ = nullptr;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t nextSize_ = 4096;
};

namespace {

inline bool IsSpace(uint8_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// A failed read returns the negated fault, so that the caller can say what failed.
constexpr int32_t Failed(BencodeFault fault) {
  return -static_cast<int32_t>(fault);
}

// Both readers walk white space, sign and digits once; the terminator search starts
// where the number ended, because none of those bytes can be the terminator.
int32_t ReadInt(const uint8_t* p, int32_t n, int64_t& value) {
  if (n < 3) return Failed(BencodeFault::kUnexpectedEnd);
  if (p[0] != 'i') return Failed(BencodeFault::kExpectedValue);
  int32_t k = 1;
  while (k < n && IsSpace(p[k])) ++k;
  bool negative = false;
  if (k < n && (p[k] == '+' || p[k] == '-')) {
    negative = p[k] == '-';
    ++k;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  while (k < n && IsDigit(p[k])) {
    uint64_t d = p[k] - '0';
    if (magnitude > (limit - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
    ++k;
  }
  int32_t end = k;
  if (end >= n || p[end] != 'e') {
    const void* e = std::memchr(p + k, 'e', static_cast<size_t>(n - k));
    if (!e) return Failed(BencodeFault::kUnterminatedInt);
    end = static_cast<int32_t>(static_cast<const uint8_t*>(e) - p);
  }
  if (overflow) return Failed(BencodeFault::kIntOverflow);
  value =
      negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  return end + 1;
}

int32_t ReadString(const uint8_t* p, int32_t n, std::string_view& bytes) {
  if (n < 3) return Failed(BencodeFault::kUnexpectedEnd);
  int32_t k = 0;
  while (k < n && IsSpace(p[k])) ++k;
  bool negative = false;
  if (k < n && (p[k] == '+' || p[k] == '-')) {
    negative = p[k] == '-';
    ++k;
  }
  const uint32_t limit = negative ? uint32_t{1} << 31 : (uint32_t{1} << 31) - 1;
  uint32_t magnitude = 0;
  bool overflow = false;
  bool digits = false;
  while (k < n && IsDigit(p[k])) {
    uint32_t d = p[k] - '0';
    digits = true;
    if (magnitude > (limit - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
    ++k;
  }
  int32_t colon = k;
  if (colon >= n || p[colon] != ':') {
    const void* c = std::memchr(p + k, ':', static_cast<size_t>(n - k));
    if (!c) return Failed(BencodeFault::kExpectedColon);
    colon = static_cast<int32_t>(static_cast<const uint8_t*>(c) - p);
  }
  if (!digits || overflow || (negative && magnitude != 0)) {
    return Failed(BencodeFault::kBadStringLength);
  }
  int64_t total = int64_t{colon} + 1 + magnitude;
  if (total > n) return Failed(BencodeFault::kStringPastEnd);
  bytes = std::string_view(reinterpret_cast<const char*>(p + colon + 1), magnitude);
  return static_cast<int32_t>(total);
}

bool ValidArgs(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  return buffer && offset >= 0 && remaining >= 0 && int64_t{offset} + remaining <= INT32_MAX;
}

// Keys are short and usually differ in their first bytes: a byte loop beats a memcmp call.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool KeyLess(const BencodeDictEntry& a, const BencodeDictEntry& b) {
  return CompareKeys(a.key, b.key) < 0;
}

// Most values are short strings and small integers well before the end of the input: the
// readers below take exactly those, with their bound checks done once up front, and
// decline everything else (other shapes and every failure) to the full readers, which
// give the same value or say what broke.

// "<len>:" with at most 9 digits (so no overflow) and the bytes inside n.
[[gnu::always_inline]] inline bool QuickString(const uint8_t* p, int32_t n, uint32_t& length,
                                               int32_t& used) {
  if (n < 12) return false;  // 9 digits and the ":" lie inside n
  uint32_t v = 0;
  int32_t k = 0;
  while (k < 9 && IsDigit(p[k])) {
    v = v * 10 + (p[k] - '0');
    ++k;
  }
  if (k == 0 || p[k] != ':') return false;
  const int64_t total = int64_t{k} + 1 + v;
  if (total > n) return false;
  length = v;
  used = static_cast<int32_t>(total);
  return true;
}

// "i", an optional "-", 1 to 18 digits (so no overflow), "e".
[[gnu::always_inline]] inline bool QuickInt(const uint8_t* p, int32_t n, int64_t& value,
                                            int32_t& used) {
  if (n < 21) return false;  // "i", "-", 18 digits and the "e" lie inside n
  const bool negative = p[1] == '-';
  int32_t k = negative ? 2 : 1;
  const int32_t stop = k + 18;
  uint64_t magnitude = 0;
  const int32_t first = k;
  while (k < stop && IsDigit(p[k])) {
    magnitude = magnitude * 10 + (p[k] - '0');
    ++k;
  }
  if (k == first || p[k] != 'e') return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  used = k + 1;
  return true;
}

}  // namespace

// The one parser: checks the rules and writes one token per value.
struct Tokenizer {
  const uint8_t* buf;
  BencodeTree& tree;

  // Failures travel outwards, so the first one kept is the innermost, where the rules
  // broke. Only failing paths come here.
  bool Fail(int32_t at, BencodeFault fault) {
    if (tree.error_.Fault == BencodeFault::kNone) tree.error_ = BencodeError{at, fault};
    return false;
  }
  int32_t FailUsed(int32_t at, BencodeFault fault) {
    Fail(at, fault);
    return -1;
  }

  // A string whose first byte is a digit. The element loop's per-value readers are kept
  // inline in it: a call per value costs more than the reading.
  [[gnu::always_inline]] bool String(int32_t offset, int32_t remaining, int32_t& used) {
    uint32_t length = 0;
    if (QuickString(buf + offset, remaining, length, used)) {
      tree.Push(BencodeTree::kStringBit | static_cast<uint32_t>(offset + used - length), length);
      return true;
    }
    std::string_view bytes;
    used = ReadString(buf + offset, remaining, bytes);
    if (used < 0) return Fail(offset, static_cast<BencodeFault>(-used));
    const auto at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(bytes.data()) - buf);
    tree.Push(BencodeTree::kStringBit | at, static_cast<uint32_t>(bytes.size()));
    return true;
  }

  [[gnu::always_inline]] bool Int(int32_t offset, int32_t remaining, int32_t& used) {
    int64_t value = 0;
    if (!QuickInt(buf + offset, remaining, value, used)) {
      used = ReadInt(buf + offset, remaining, value);
      if (used < 0) return Fail(offset, static_cast<BencodeFault>(-used));
    }
    const bool small = value >= 0 && value < BencodeTree::kSmallInt;
    tree.Push(static_cast<uint32_t>(offset),
              small ? BencodeTree::kSmallInt | static_cast<uint32_t>(value) : 0);
    return true;
  }

  [[gnu::always_inline]] bool Child(uint32_t parentDepth, int32_t offset, int32_t remaining,
                                    int32_t& used) {
    const uint8_t c = buf[offset];
    if (IsDigit(c)) return String(offset, remaining, used);
    if (c == 'i') return Int(offset, remaining, used);
    if (c == 'l' || c == 'd') {
      used = Container(parentDepth + 1, offset, remaining);
      return used >= 0;
    }
    return Fail(offset, BencodeFault::kExpectedValue);
  }

  // A list or dictionary (by its first byte) whose own depth is depth.
  int32_t Container(uint32_t depth, int32_t offset, int32_t remaining) {
    if (remaining < 2) return FailUsed(offset, BencodeFault::kUnexpectedEnd);
    const bool dict = buf[offset] == 'd';
    const uint32_t self = tree.Push(static_cast<uint32_t>(offset), 0);
    const int32_t used = buf[offset + 1] == 'e'
                             ? 1
                             : (dict ? Elements<true>(depth, offset, remaining)
                                     : Elements<false>(depth, offset, remaining));
    if (used < 0) return -1;
    tree.SetAux(self,
                BencodeTree::kContainerBit | (dict ? BencodeTree::kDictBit : 0) | tree.count_);
    return used + 1;
  }

  // The elements of a non-empty container; the offset of its closing "e" from its start.
  // Every element leaves at least one byte after it, so the next one always has a byte
  // to start at.
  template <bool kDict>
  int32_t Elements(uint32_t depth, int32_t offset, int32_t remaining) {
    // The depth is the container's own: a child too deep is refused where the first one
    // starts.
    if (depth + 1 >= kMaxNestingDepth) return FailUsed(offset + 1, BencodeFault::kTooDeep);
    const uint8_t* const base = buf + offset;
    int32_t pos = 1;
    for (;;) {
      int32_t used = 0;
      if constexpr (kDict) {
        // A key that is not a string would be refused once read, so it fails at once.
        if (!IsDigit(base[pos])) return FailUsed(offset + pos, BencodeFault::kKeyNotString);
        if (!String(offset + pos, remaining - pos, used)) return -1;
        pos += used;
        if (remaining - pos < 1) return FailUsed(offset + pos, BencodeFault::kUnexpectedEnd);
      }
      if (!Child(depth, offset + pos, remaining - pos, used)) return -1;
      if (pos + used >= remaining) {
        return FailUsed(offset + pos + used, BencodeFault::kUnexpectedEnd);
      }
      pos += used;
      if (base[pos] == 'e') return pos;
    }
  }
};

// Node objects for a parsed tree, each span recovered on the way: a value's encoding
// begins where the one before it in its container ended.
struct Builder {
  Arena* arena;
  std::vector<const BencodeNode*> items;  // children of the open lists, innermost last
  std::vector<BencodeDictEntry> entries;  // entries of the open dictionaries

  const BencodeNode* Child(BNode n, uint32_t parentDepth, int32_t start, int32_t& end) {
    switch (n.Kind()) {
      case ValueKind::kInt: {
        BencodeInt* v = arena->New<BencodeInt>();
        v->value_ = n.Int();
        end = n.End();
        v->StartOffset = start;
        v->EncodedLength = end - start;
        return v;
      }
      case ValueKind::kString: {
        BencodeString* v = arena->New<BencodeString>();
        v->bytes_ = n.Bytes();
        end = n.End();
        v->StartOffset = start;
        v->EncodedLength = end - start;
        return v;
      }
      case ValueKind::kList: {
        BencodeList* v = arena->New<BencodeList>(parentDepth + 1);
        FillList(*v, n, start, end);
        return v;
      }
      default: {
        BencodeDict* v = arena->New<BencodeDict>(parentDepth + 1);
        FillDict(*v, n, start, end);
        return v;
      }
    }
  }

  void FillList(BencodeList& list, BNode n, int32_t start, int32_t& end) {
    int32_t pos = start + 1;
    const size_t base = items.size();
    for (BNode child : n) {
      int32_t childEnd = 0;
      const BencodeNode* v = Child(child, list.Depth, pos, childEnd);
      items.push_back(v);
      pos = childEnd;
    }
    const size_t count = items.size() - base;
    if (count > 0) {
      auto** array =
          static_cast<const BencodeNode**>(arena->Allocate(count * sizeof(BencodeNode*)));
      std::copy(items.begin() + static_cast<ptrdiff_t>(base), items.end(), array);
      items.resize(base);
      list.items_ = array;
      list.count_ = static_cast<uint32_t>(count);
    }
    end = count > 0 ? pos + 1 : start + 2;
    list.StartOffset = start;
    list.EncodedLength = end - start;
  }

  void FillDict(BencodeDict& dict, BNode n, int32_t start, int32_t& end) {
    int32_t pos = start + 1;
    const size_t base = entries.size();
    bool sorted = true;
    for (auto it = n.begin(), last = n.end(); it != last;) {
      BNode key = *it;
      ++it;
      BNode value = *it;
      ++it;
      int32_t valueEnd = 0;
      const BencodeNode* v = Child(value, dict.Depth, key.End(), valueEnd);
      if (sorted && entries.size() > base && CompareKeys(entries.back().key, key.Bytes()) >= 0) {
        sorted = false;
      }
      entries.push_back({key.Bytes(), v});
      pos = valueEnd;
    }
    auto first = entries.begin() + static_cast<ptrdiff_t>(base);
    size_t count = entries.size() - base;
    if (count > 0) {
      if (!sorted) {
        // Stable, so the last of equal keys stays last in its run: that one wins.
        std::stable_sort(first, entries.end(), KeyLess);
        size_t out = 0;
        for (size_t i = 0; i < count; ++i) {
          if (i + 1 < count && first[i].key == first[i + 1].key) continue;
          first[out++] = first[i];
        }
        count = out;
      }
      auto* array =
          static_cast<BencodeDictEntry*>(arena->Allocate(count * sizeof(BencodeDictEntry)));
      std::copy(first, first + static_cast<ptrdiff_t>(count), array);
      entries.resize(base);
      dict.entries_ = array;
      dict.count_ = static_cast<uint32_t>(count);
    }
    end = pos == start + 1 ? start + 2 : pos + 1;
    dict.StartOffset = start;
    dict.EncodedLength = end - start;
  }
};

}  // namespace bencode_detail

using bencode_detail::Arena;
using bencode_detail::Builder;

const char* BencodeFaultText(BencodeFault fault) {
  switch (fault) {
    case BencodeFault::kNone:
      return "no error";
    case BencodeFault::kBadArguments:
      return "bad arguments";
    case BencodeFault::kUnexpectedEnd:
      return "unexpected end of input";
    case BencodeFault::kExpectedValue:
      return "expected a value";
    case BencodeFault::kNotContainer:
      return "not the container expected";
    case BencodeFault::kKeyNotString:
      return "dictionary key is not a string";
    case BencodeFault::kExpectedColon:
      return "expected ':' after a string length";
    case BencodeFault::kBadStringLength:
      return "bad string length";
    case BencodeFault::kStringPastEnd:
      return "string runs past the end";
    case BencodeFault::kUnterminatedInt:
      return "integer without its 'e'";
    case BencodeFault::kIntOverflow:
      return "integer out of range";
    case BencodeFault::kTooDeep:
      return "nested too deep";
  }
  return "unknown";
}

LoadStatus StatusOf(const BencodeError& error) {
  LoadStatus status;
  if (error.Fault == BencodeFault::kNone) return status;
  status.Offset = error.Offset;
  status.Rule = BencodeFaultText(error.Fault);
  return status;
}

// ---- the token tree --------------------------------------------------------------

void BencodeTree::Grow() {
  if (capacity_ < kBlockSize) {
    // The first block starts small and doubles, so a small file takes a small tree.
    uint32_t grown = std::min(capacity_ == 0 ? 64 : capacity_ * 2, kBlockSize);
    // Never beyond the tokens the input can hold (every value takes two bytes).
    if (limit_ > capacity_) grown = std::min(grown, limit_);
    std::unique_ptr<Token[]> block(new Token[grown]);
    if (capacity_ > 0) std::copy(blocks_[0].get(), blocks_[0].get() + count_, block.get());
    if (blocks_.empty()) {
      blocks_.push_back(std::move(block));
    } else {
      blocks_[0] = std::move(block);
    }
    first_ = blocks_[0].get();
    next_ = first_ + count_;
    capacity_ = grown;
  } else {
    blocks_.emplace_back(new Token[kBlockSize]);
    next_ = blocks_.back().get();
    capacity_ += kBlockSize;
  }
}

void BencodeTree::Clear() {
  blocks_.clear();
  first_ = nullptr;
  next_ = nullptr;
  count_ = 0;
  capacity_ = 0;
  buf_ = nullptr;
  bound_ = 0;
}

int32_t BencodeTree::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining, ValueKind kind,
                           uint32_t depth) {
  Clear();
  error_ = BencodeError{};
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) {
    error_ = BencodeError{offset, BencodeFault::kBadArguments};
    return -1;
  }
  const uint8_t lead = kind == ValueKind::kList ? 'l' : 'd';
  if (kind != ValueKind::kList && kind != ValueKind::kDict) {
    error_ = BencodeError{offset, BencodeFault::kBadArguments};
    return -1;
  }
  if (remaining < 2) {
    error_ = BencodeError{offset, BencodeFault::kUnexpectedEnd};
    return -1;
  }
  if (buffer[offset] != lead) {
    error_ = BencodeError{offset, BencodeFault::kNotContainer};
    return -1;
  }
  buf_ = buffer;
  bound_ = offset + remaining;
  limit_ = std::min(static_cast<uint32_t>(remaining) / 2 + 1, kBlockSize);
  bencode_detail::Tokenizer tokenizer{buffer, *this};
  const int32_t used = tokenizer.Container(depth, offset, remaining);
  if (used < 0) {
    Clear();
    return used;
  }
  // A doubled first block may hold nearly twice what was needed: when the room left is
  // more than half the input's size, the tree keeps only its tokens (so a tree never
  // holds more than 4.5 bytes per input byte; trimming costs a copy, spared otherwise).
  if (blocks_.size() == 1 &&
      uint64_t{capacity_ - count_} * sizeof(Token) > static_cast<uint32_t>(remaining) / 2) {
    std::unique_ptr<Token[]> block(new Token[count_]);
    std::copy(first_, first_ + count_, block.get());
    blocks_[0] = std::move(block);
    first_ = blocks_[0].get();
    next_ = first_ + count_;
    capacity_ = count_;
  }
  return used;
}

int64_t BNode::ReadLargeInt() const {
  const BencodeTree::Token& t = tree_->At(index_);
  int64_t value = 0;
  bencode_detail::ReadInt(tree_->buf_ + t.pos, tree_->bound_ - static_cast<int32_t>(t.pos), value);
  return value;
}

int32_t BNode::Start() const {
  if (!tree_) return -1;
  const BencodeTree::Token& t = tree_->At(index_);
  return (t.pos & BencodeTree::kStringBit) ? -1 : static_cast<int32_t>(t.pos);
}

int32_t BNode::End() const {
  if (!tree_) return -1;
  // A container ends one byte after its last child, an empty one two bytes after its start.
  uint32_t i = index_;
  int32_t closers = 0;
  for (;;) {
    const BencodeTree::Token& t = tree_->At(i);
    if (t.pos & BencodeTree::kStringBit) {
      return static_cast<int32_t>((t.pos & ~BencodeTree::kStringBit) + t.aux) + closers;
    }
    if (!(t.aux & BencodeTree::kContainerBit)) {
      // An integer ends at its first "e".
      const auto* e = static_cast<const uint8_t*>(
          std::memchr(tree_->buf_ + t.pos, 'e', static_cast<size_t>(tree_->bound_) - t.pos));
      return static_cast<int32_t>(e - tree_->buf_) + 1 + closers;
    }
    const uint32_t after = t.aux & BencodeTree::kIndexMask;
    if (after == i + 1) return static_cast<int32_t>(t.pos) + 2 + closers;
    uint32_t last = i + 1;
    for (uint32_t c = last; c < after; c = tree_->After(c)) last = c;
    i = last;
    ++closers;
  }
}

BNode BNode::Find(std::string_view key) const {
  BNode found;
  if (!Is(ValueKind::kDict)) return found;
  ForEachEntry([&](std::string_view k, BNode value) {
    if (k == key) found = value;
  });
  return found;
}

// ---- integers and strings --------------------------------------------------------

int32_t BencodeInt::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  int64_t v = 0;
  int32_t used = bencode_detail::ReadInt(buffer + offset, remaining, v);
  if (used < 0) return -1;
  value_ = v;
  StartOffset = offset;
  EncodedLength = used;
  return used;
}

void BencodeInt::EncodeTo(std::string& out) const {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value_);
  out += 'i';
  out.append(digits, r.ptr);
  out += 'e';
}

std::string BencodeInt::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

int32_t BencodeString::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  std::string_view v;
  int32_t used = bencode_detail::ReadString(buffer + offset, remaining, v);
  if (used < 0) return -1;
  bytes_ = v;
  StartOffset = offset;
  EncodedLength = used;
  return used;
}

namespace {
void EncodeBytes(std::string& out, std::string_view bytes) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(bytes.size()));
  out.append(digits, r.ptr);
  out += ':';
  out.append(bytes);
}
}  // namespace

void BencodeString::EncodeTo(std::string& out) const {
  EncodeBytes(out, bytes_);
}

std::string BencodeString::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

// ---- containers ------------------------------------------------------------------

BencodeList::BencodeList(uint32_t depth) : NestedDepthKeeper(depth) {}
BencodeList::~BencodeList() = default;

void BencodeList::Clear() {
  items_ = nullptr;
  count_ = 0;
  arena_.reset();
}

int32_t BencodeList::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  Clear();
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  BencodeTree tree;
  const int32_t used = tree.Parse(buffer, offset, remaining, ValueKind::kList, Depth);
  if (used < 0) return -1;
  auto arena = std::make_unique<Arena>();
  Builder builder{arena.get(), {}, {}};
  int32_t end = 0;
  builder.FillList(*this, tree.Root(), offset, end);
  arena_ = std::move(arena);
  return used;
}

void BencodeList::EncodeTo(std::string& out) const {
  out += 'l';
  for (const BencodeNode* item : *this) item->EncodeTo(out);
  out += 'e';
}

std::string BencodeList::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

BencodeDict::BencodeDict(uint32_t depth) : NestedDepthKeeper(depth) {}
BencodeDict::~BencodeDict() = default;

void BencodeDict::Clear() {
  entries_ = nullptr;
  count_ = 0;
  arena_.reset();
}

int32_t BencodeDict::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  Clear();
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  BencodeTree tree;
  const int32_t used = tree.Parse(buffer, offset, remaining, ValueKind::kDict, Depth);
  if (used < 0) return -1;
  auto arena = std::make_unique<Arena>();
  Builder builder{arena.get(), {}, {}};
  int32_t end = 0;
  builder.FillDict(*this, tree.Root(), offset, end);
  arena_ = std::move(arena);
  return used;
}

const BencodeNode* BencodeDict::Find(std::string_view key) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = bencode_detail::CompareKeys(entries_[mid].key, key);
    if (c == 0) return entries_[mid].value;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

void BencodeDict::EncodeTo(std::string& out) const {
  out += 'd';
  for (const BencodeDictEntry& e : *this) {
    EncodeBytes(out, e.key);
    e.value->EncodeTo(out);
  }
  out += 'e';
}

std::string BencodeDict::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

}  // namespace qv
