// Byte ranges and ByteRangeList, the sorted list of disjoint byte ranges.
//
// A ByteRange covers [Offset, End). Length all-ones means "to the end of every file":
// End is then all-ones as well. A finite Length that reaches exactly all-ones means
// the same end.
//
// Invariant after every Add and Remove: sorted by Offset, no empty range, and each range
// ends strictly before the next begins (no overlap, no touching). Lists built directly
// (construction from one range, readers appending in file order) are used as they stand.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

inline constexpr uint64_t kAllOnes = ~uint64_t{0};

// A run of bytes: offset and length.
struct ByteRange {
  uint64_t Offset = 0;
  uint64_t Length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A finite length that would run past all-ones (only a corrupt file holds one) ends at
// all-ones instead of wrapping round to a small end.
inline uint64_t End(const ByteRange& r) {
  return r.Length > kAllOnes - r.Offset ? kAllOnes : r.Offset + r.Length;
}

// Byte ranges in offset order; disjoint once built by Add and Remove.
class ByteRangeList {
 public:
  ByteRangeList() = default;
  explicit ByteRangeList(const ByteRange& r) : ranges_{r} {}
  ByteRangeList(const ByteRangeList&) = default;
  ByteRangeList& operator=(const ByteRangeList&) = default;
  ByteRangeList(ByteRangeList&&) = default;
  ByteRangeList& operator=(ByteRangeList&&) = default;
  virtual ~ByteRangeList() = default;

  // Merges r into the list (bisection, one tail move).
  void Add(const ByteRange& r);
  // Adds every range of ranges; the result is that of adding them one by one in the order
  // given. They are added in offset order (ranges is sorted, stably), so that each add
  // meets only the tail of the list and ranges stored backwards cannot make it quadratic.
  void AddAll(std::vector<ByteRange>& ranges);
  // Takes r's bytes out of the list (bisection, one tail move).
  void Remove(const ByteRange& r);
  // Appends A minus B to out, in order; one linear pass over both.
  static void Difference(const ByteRangeList& a, const ByteRangeList& b,
                         std::vector<ByteRange>& out);

  bool IsEmpty() const { return ranges_.empty(); }
  const std::vector<ByteRange>& Ranges() const { return ranges_; }
  std::vector<ByteRange>& Ranges() { return ranges_; }
  void Swap(std::vector<ByteRange>& v) { ranges_.swap(v); }

 private:
  std::vector<ByteRange> ranges_;
};

}  // namespace qv
