#include "legacy/byte_range_list.h"

#include <algorithm>
#include <cstddef>

namespace qv {

namespace {

// Hand-written bisections: the standard algorithms require a partitioned range, and lists
// filled straight from a file need not be; these only ever return a position in [0, n].
size_t FirstOffsetNotBelow(const std::vector<ByteRange>& v, uint64_t offset) {
  size_t lo = 0, hi = v.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (v[mid].Offset < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t FirstEndAbove(const std::vector<ByteRange>& v, uint64_t end) {
  size_t lo = 0, hi = v.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (End(v[mid]) <= end) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The range [start, end); an all-ones end is reached with a finite length.
ByteRange Span(uint64_t start, uint64_t end) {
  return ByteRange{start, end - start};
}

}  // namespace

void ByteRangeList::Add(const ByteRange& r) {
  if (r.Length == 0) return;
  const uint64_t e = End(r);
  const size_t n = ranges_.size();
  const size_t p = FirstOffsetNotBelow(ranges_, r.Offset);

  // Ranges from p on that r overlaps or touches.
  size_t walk = p;
  while (walk < n && ranges_[walk].Offset <= e) ++walk;

  if (p > 0 && r.Offset <= End(ranges_[p - 1])) {
    ByteRange& b = ranges_[p - 1];
    const uint64_t last_end = End(walk > p ? ranges_[walk - 1] : b);
    b = Span(b.Offset, std::max(e, last_end));
    ranges_.erase(ranges_.begin() + p, ranges_.begin() + walk);
    return;
  }
  if (walk > p) {
    const uint64_t last_end = End(ranges_[walk - 1]);
    ranges_[p] = Span(r.Offset, std::max(e, last_end));
    ranges_.erase(ranges_.begin() + p + 1, ranges_.begin() + walk);
    return;
  }
  ranges_.insert(ranges_.begin() + p, r);
}

void ByteRangeList::AddAll(std::vector<ByteRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.Offset < b.Offset; });
  for (const ByteRange& r : ranges) Add(r);
}

void ByteRangeList::Remove(const ByteRange& r) {
  if (r.Length == 0) return;
  const uint64_t e = End(r);
  const size_t n = ranges_.size();
  const size_t p = FirstOffsetNotBelow(ranges_, r.Offset);
  const size_t q = FirstEndAbove(ranges_, e);

  if (q < n && q + 1 == p) {
    // r lies inside q and q reaches beyond r: split q in two. The tail keeps q's end, and
    // with it an all-ones length that marks "to the end of every file".
    const ByteRange old = ranges_[q];
    const ByteRange tail = old.Length == kAllOnes ? ByteRange{e, kAllOnes} : Span(e, End(old));
    ranges_[q] = Span(old.Offset, r.Offset);
    ranges_.insert(ranges_.begin() + q + 1, tail);
    return;
  }
  if (p > 0 && End(ranges_[p - 1]) > r.Offset) {
    ranges_[p - 1] = Span(ranges_[p - 1].Offset, r.Offset);
  }
  if (q < n && ranges_[q].Offset < e) {
    ByteRange& keep = ranges_[q];
    keep = keep.Length == kAllOnes ? ByteRange{e, kAllOnes} : Span(e, End(keep));
  }
  if (q > p) ranges_.erase(ranges_.begin() + p, ranges_.begin() + q);
}

void ByteRangeList::Difference(const ByteRangeList& a_list, const ByteRangeList& b_list,
                               std::vector<ByteRange>& out) {
  const std::vector<ByteRange>& a = a_list.ranges_;
  const std::vector<ByteRange>& b = b_list.ranges_;
  size_t i = 0, j = 0;
  bool cut = false;
  uint64_t c = 0;
  while (i < a.size()) {
    const ByteRange& cur = a[i];
    const uint64_t a_end = End(cur);
    if (j == b.size()) {
      out.push_back(cut ? Span(c, a_end) : cur);
      out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
      return;
    }
    const ByteRange& sub = b[j];
    const uint64_t b_end = End(sub);
    if (a_end > sub.Offset) {
      // An empty range holds no bytes, so it must not split a into touching pieces.
      if (b_end <= cur.Offset || sub.Length == 0) {
        ++j;
        continue;
      }
      const uint64_t start = cut ? c : cur.Offset;
      if (sub.Offset > start) out.push_back(Span(start, sub.Offset));
      if (a_end > b_end) {
        cut = true;
        c = b_end;
        ++j;
      } else {
        cut = false;
        ++i;
      }
    } else {
      out.push_back(cut ? Span(c, a_end) : cur);
      cut = false;
      ++i;
    }
  }
}

}  // namespace qv
