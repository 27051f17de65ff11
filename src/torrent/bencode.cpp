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

// Both readers walk white space, sign and digits once; the terminator search starts
// where the number ended, because none of those bytes can be the terminator.
int32_t ReadInt(const uint8_t* p, int32_t n, int64_t& value) {
  if (n < 3 || p[0] != 'i') return -1;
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
    if (!e) return -1;
    end = static_cast<int32_t>(static_cast<const uint8_t*>(e) - p);
  }
  if (overflow) return -1;
  value =
      negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  return end + 1;
}

int32_t ReadString(const uint8_t* p, int32_t n, std::string_view& bytes) {
  if (n < 3) return -1;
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
    if (!c) return -1;
    colon = static_cast<int32_t>(static_cast<const uint8_t*>(c) - p);
  }
  if (!digits || overflow || (negative && magnitude != 0)) return -1;
  int64_t total = int64_t{colon} + 1 + magnitude;
  if (total > n) return -1;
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

bool KeyLess(const QBCDictEntry& a, const QBCDictEntry& b) {
  return CompareKeys(a.key, b.key) < 0;
}

}  // namespace

struct ParseState {
  const uint8_t* buf;
  Arena* arena;
  std::vector<const QBCObj*> items;   // children of the open lists, innermost last
  std::vector<QBCDictEntry> entries;  // entries of the open dictionaries

  const QBCObj* ParseChild(uint32_t parentDepth, int32_t offset, int32_t remaining, int32_t& used) {
    switch (buf[offset]) {
      case 'i': {
        QBCInt* v = arena->New<QBCInt>();
        used = ReadInt(buf + offset, remaining, v->value_);
        if (used < 0) return nullptr;
        v->StartOffset = offset;
        v->EncodedLength = used;
        return v;
      }
      case 'l': {
        QBCList* v = arena->New<QBCList>(parentDepth + 1);
        used = ParseList(*v, offset, remaining);
        return used < 0 ? nullptr : v;
      }
      case 'd': {
        QBCDict* v = arena->New<QBCDict>(parentDepth + 1);
        used = ParseDict(*v, offset, remaining);
        return used < 0 ? nullptr : v;
      }
      default: {
        if (!IsDigit(buf[offset])) return nullptr;
        QBCString* v = arena->New<QBCString>();
        used = ReadString(buf + offset, remaining, v->bytes_);
        if (used < 0) return nullptr;
        v->StartOffset = offset;
        v->EncodedLength = used;
        return v;
      }
    }
  }

  int32_t ParseList(QBCList& list, int32_t offset, int32_t remaining) {
    if (remaining < 2 || buf[offset] != 'l') return -1;
    int32_t pos = 1;
    if (buf[offset + 1] != 'e') {
      const size_t base = items.size();
      for (;;) {
        if (list.Depth + 1 >= kMaxNestingDepth || remaining - pos < 1) {
          items.resize(base);
          return -1;
        }
        int32_t used = 0;
        const QBCObj* child = ParseChild(list.Depth, offset + pos, remaining - pos, used);
        if (!child || pos + used >= remaining) {
          items.resize(base);
          return -1;
        }
        items.push_back(child);
        pos += used;
        if (buf[offset + pos] == 'e') break;
      }
      const size_t n = items.size() - base;
      auto** array = static_cast<const QBCObj**>(arena->Allocate(n * sizeof(QBCObj*)));
      std::copy(items.begin() + static_cast<ptrdiff_t>(base), items.end(), array);
      items.resize(base);
      list.items_ = array;
      list.count_ = static_cast<uint32_t>(n);
    }
    list.StartOffset = offset;
    list.EncodedLength = pos + 1;
    return pos + 1;
  }

  int32_t ParseDict(QBCDict& dict, int32_t offset, int32_t remaining) {
    if (remaining < 2 || buf[offset] != 'd') return -1;
    int32_t pos = 1;
    if (buf[offset + 1] != 'e') {
      const size_t base = entries.size();
      bool sorted = true;
      for (;;) {
        // A key that is not a string would be refused once read, so it fails at once.
        if (dict.Depth + 1 >= kMaxNestingDepth || remaining - pos < 1 ||
            !IsDigit(buf[offset + pos])) {
          entries.resize(base);
          return -1;
        }
        std::string_view key;
        int32_t used = ReadString(buf + offset + pos, remaining - pos, key);
        if (used < 0) {
          entries.resize(base);
          return -1;
        }
        pos += used;
        if (remaining - pos < 1) {
          entries.resize(base);
          return -1;
        }
        const QBCObj* value = ParseChild(dict.Depth, offset + pos, remaining - pos, used);
        if (!value || pos + used >= remaining) {
          entries.resize(base);
          return -1;
        }
        if (sorted && entries.size() > base && CompareKeys(entries.back().key, key) >= 0) {
          sorted = false;
        }
        entries.push_back({key, value});
        pos += used;
        if (buf[offset + pos] == 'e') break;
      }
      auto first = entries.begin() + static_cast<ptrdiff_t>(base);
      size_t n = entries.size() - base;
      if (!sorted) {
        // Stable, so the last of equal keys stays last in its run: that one wins.
        std::stable_sort(first, entries.end(), KeyLess);
        size_t out = 0;
        for (size_t i = 0; i < n; ++i) {
          if (i + 1 < n && first[i].key == first[i + 1].key) continue;
          first[out++] = first[i];
        }
        n = out;
      }
      auto* array = static_cast<QBCDictEntry*>(arena->Allocate(n * sizeof(QBCDictEntry)));
      std::copy(first, first + static_cast<ptrdiff_t>(n), array);
      entries.resize(base);
      dict.entries_ = array;
      dict.count_ = static_cast<uint32_t>(n);
    }
    dict.StartOffset = offset;
    dict.EncodedLength = pos + 1;
    return pos + 1;
  }
};

}  // namespace bencode_detail

using bencode_detail::Arena;
using bencode_detail::ParseState;

// ---- integers and strings --------------------------------------------------------

int32_t QBCInt::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  int64_t v = 0;
  int32_t used = bencode_detail::ReadInt(buffer + offset, remaining, v);
  if (used < 0) return -1;
  value_ = v;
  StartOffset = offset;
  EncodedLength = used;
  return used;
}

void QBCInt::EncodeTo(std::string& out) const {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value_);
  out += 'i';
  out.append(digits, r.ptr);
  out += 'e';
}

std::string QBCInt::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

int32_t QBCString::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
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

void QBCString::EncodeTo(std::string& out) const {
  EncodeBytes(out, bytes_);
}

std::string QBCString::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

// ---- containers ------------------------------------------------------------------

QBCList::QBCList(uint32_t depth) : NestedDepthKeeper(depth) {}
QBCList::~QBCList() = default;

void QBCList::Clear() {
  items_ = nullptr;
  count_ = 0;
  arena_.reset();
}

int32_t QBCList::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  Clear();
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  auto arena = std::make_unique<Arena>();
  ParseState state{buffer, arena.get(), {}, {}};
  int32_t used = state.ParseList(*this, offset, remaining);
  if (used < 0) {
    items_ = nullptr;
    count_ = 0;
    return -1;
  }
  arena_ = std::move(arena);
  return used;
}

void QBCList::EncodeTo(std::string& out) const {
  out += 'l';
  for (const QBCObj* item : *this) item->EncodeTo(out);
  out += 'e';
}

std::string QBCList::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

QBCDict::QBCDict(uint32_t depth) : NestedDepthKeeper(depth) {}
QBCDict::~QBCDict() = default;

void QBCDict::Clear() {
  entries_ = nullptr;
  count_ = 0;
  arena_.reset();
}

int32_t QBCDict::Parse(const uint8_t* buffer, int32_t offset, int32_t remaining) {
  Clear();
  if (!bencode_detail::ValidArgs(buffer, offset, remaining)) return -1;
  auto arena = std::make_unique<Arena>();
  ParseState state{buffer, arena.get(), {}, {}};
  int32_t used = state.ParseDict(*this, offset, remaining);
  if (used < 0) {
    entries_ = nullptr;
    count_ = 0;
    return -1;
  }
  arena_ = std::move(arena);
  return used;
}

const QBCObj* QBCDict::Find(std::string_view key) const {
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

void QBCDict::EncodeTo(std::string& out) const {
  out += 'd';
  for (const QBCDictEntry& e : *this) {
    EncodeBytes(out, e.key);
    e.value->EncodeTo(out);
  }
  out += 'e';
}

std::string QBCDict::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

}  // namespace qv
