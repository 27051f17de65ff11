/*
 * Checks edits on lists of byte ranges in three ways: tables of worked examples, single cases for
 * unusual input, and random runs compared with a much simpler model. The table rows drive
 * parameterised tests that build lists, make one edit or take one difference, and compare the
 * whole resulting vector. The main random run applies the same edit to a list and to a bitmap with
 * a tail flag, and compares the two after each step. Lists are filled through Add where they must
 * be sorted and merged, and through direct access to their vector where Add would alter the input.
 */
#include "legacy/byte_range_list.h"

#include <gtest/gtest.h>

#include <bitset>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace qv {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ByteRange and not in the test namespace below.
void PrintTo(const ByteRange& r, std::ostream* os) {
  *os << "(" << r.Offset << ", ";
  if (r.Length == kAllOnes) {
    *os << "ALL";
  } else {
    *os << r.Length;
  }
  *os << ")";
}

}  // namespace qv

namespace qv::test {
namespace {

using Ranges = std::vector<ByteRange>;

// As a length, all ones means up to the end of the offset space, whatever the offset.
constexpr uint64_t A = kAllOnes;

enum class Op { kAdd, kRemove };

struct EditCase {
  const char* name;
  Ranges start;  // filled through Add, so it obeys the invariant
  Op op;
  ByteRange arg;
  Ranges expected;
};

void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.name;
}

class RangeQueueEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(RangeQueueEdit, GivesExpectedList) {
  const EditCase& c = GetParam();
  ByteRangeList q;
  for (const ByteRange& r : c.start) q.Add(r);
  if (c.op == Op::kAdd) {
    q.Add(c.arg);
  } else {
    q.Remove(c.arg);
  }
  EXPECT_EQ(q.Ranges(), c.expected);
}

// Ranges are half-open and touching ones merge: in swallow_three, adding [5, 25) meets [0, 10),
// [12, 15) and [20, 30), which leaves {0, 30}. In append_at_end, offset 11 leaves byte 10
// uncovered, so the two ranges stay apart. Removing from a range with an all-ones length keeps
// that length on the rear piece, as hole_in_to_end shows with {25, A}. The row names become part
// of the test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, RangeQueueEdit,
    ::testing::Values(
        EditCase{"fill_gap", {{0, 10}, {20, 10}}, Op::kAdd, {10, 10}, {{0, 30}}},
        EditCase{"prepend_touching", {{100, 50}}, Op::kAdd, {0, 100}, {{0, 150}}},
        EditCase{"insert_between",
                 {{0, 10}, {100, 10}},
                 Op::kAdd,
                 {50, 10},
                 {{0, 10}, {50, 10}, {100, 10}}},
        EditCase{"swallow_three", {{0, 10}, {12, 3}, {20, 10}}, Op::kAdd, {5, 20}, {{0, 30}}},
        EditCase{"to_end_swallows", {{0, 10}, {20, 10}}, Op::kAdd, {5, A}, {{0, A}}},
        EditCase{"touch_front_of_next", {{10, 5}}, Op::kAdd, {5, 5}, {{5, 10}}},
        EditCase{"inside_existing", {{0, 100}}, Op::kAdd, {10, 10}, {{0, 100}}},
        EditCase{"same_offset_longer", {{10, 5}, {30, 5}}, Op::kAdd, {10, 21}, {{10, 25}}},
        EditCase{"append_at_end", {{0, 10}}, Op::kAdd, {11, 1}, {{0, 10}, {11, 1}}},
        EditCase{"add_empty", {{0, 10}}, Op::kAdd, {10, 0}, {{0, 10}}},
        EditCase{"add_empty_to_empty", {}, Op::kAdd, {5, 0}, {}},
        EditCase{"add_to_end_no_overlap", {{0, 10}}, Op::kAdd, {50, A}, {{0, 10}, {50, A}}},
        EditCase{"punch_hole", {{0, 100}}, Op::kRemove, {10, 5}, {{0, 10}, {15, 85}}},
        EditCase{"remove_all", {{0, 100}}, Op::kRemove, {0, 100}, {}},
        EditCase{"remove_absent", {{0, 10}, {20, 10}}, Op::kRemove, {10, 10}, {{0, 10}, {20, 10}}},
        EditCase{"remove_across_gap", {{0, 10}, {12, 10}}, Op::kRemove, {5, 10}, {{0, 5}, {15, 7}}},
        EditCase{"remove_empty", {{0, 10}}, Op::kRemove, {5, 0}, {{0, 10}}},
        EditCase{"remove_swallows_middle",
                 {{0, 10}, {20, 5}, {30, 10}},
                 Op::kRemove,
                 {5, 30},
                 {{0, 5}, {35, 5}}},
        EditCase{"remove_to_end", {{0, 10}, {20, 10}}, Op::kRemove, {5, A}, {{0, 5}}},
        EditCase{"remove_front_of_to_end", {{10, A}}, Op::kRemove, {0, 20}, {{20, A}}},
        EditCase{"hole_in_to_end", {{10, A}}, Op::kRemove, {20, 5}, {{10, 10}, {25, A}}},
        EditCase{"remove_before_all", {{10, 10}}, Op::kRemove, {0, 10}, {{10, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DiffCase {
  const char* name;
  Ranges a;
  Ranges b;
  Ranges expected;
};

void PrintTo(const DiffCase& c, std::ostream* os) {
  *os << c.name;
}

class RangeQueueDifference : public ::testing::TestWithParam<DiffCase> {};

TEST_P(RangeQueueDifference, GivesExpectedList) {
  const DiffCase& c = GetParam();
  ByteRangeList a, b;
  // The vectors are set directly because Add would drop the empty range that the last row needs in
  // b.
  a.Ranges() = c.a;
  b.Ranges() = c.b;
  Ranges out;
  ByteRangeList::Difference(a, b, out);
  EXPECT_EQ(out, c.expected);
}

// The result holds the parts of a outside b: in b_spans_two, [5, 25) cuts the rear of [0, 10) and
// the front of [20, 30), leaving {0, 5} and {25, 5}. Unlike Remove, a cut in a range to the end
// gives its rear piece a finite length: cut_to_end_is_finite expects {20, A - 20}, which still
// ends at all ones.
INSTANTIATE_TEST_SUITE_P(
    Examples, RangeQueueDifference,
    ::testing::Values(
        DiffCase{"two_holes", {{0, 100}}, {{10, 10}, {50, 10}}, {{0, 10}, {20, 30}, {60, 40}}},
        DiffCase{"b_empty", {{0, 10}, {20, A}}, {}, {{0, 10}, {20, A}}},
        DiffCase{"a_empty", {}, {{0, 10}}, {}},
        DiffCase{"touching_does_not_cut", {{0, 10}}, {{10, 10}}, {{0, 10}}},
        DiffCase{"b_before_a", {{50, 10}}, {{0, 10}, {20, 10}}, {{50, 10}}},
        DiffCase{"b_covers_a", {{10, 10}, {30, 10}}, {{0, 100}}, {}},
        DiffCase{"b_spans_two", {{0, 10}, {20, 10}}, {{5, 20}}, {{0, 5}, {25, 5}}},
        DiffCase{"cut_to_end_is_finite", {{0, A}}, {{10, 10}}, {{0, 10}, {20, A - 20}}},
        DiffCase{"hole_then_later_a", {{0, 10}, {20, 10}}, {{2, 3}}, {{0, 2}, {5, 5}, {20, 10}}},
        DiffCase{"to_end_b", {{0, 10}, {20, 10}}, {{5, A}}, {{0, 5}}},
        DiffCase{"empty_b_range_does_not_split", {{0, 10}}, {{5, 0}}, {{0, 10}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The constructor differs from Add, which ignores an empty range; a list holding only an empty
// range therefore does not count as empty.
TEST(RangeQueue, ConstructionKeepsTheRangeAsItStands) {
  ByteRangeList q(ByteRange{7, 0});
  ASSERT_EQ(q.Ranges(), Ranges({{7, 0}}));
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_TRUE(ByteRangeList().IsEmpty());
}

// An empty range from construction goes away only under a removal that reaches it.
TEST(RangeQueue, EmptyConstructedRangeRemovedOnlyWhenReached) {
  struct Case {
    ByteRange remove;
    bool emptied;
  };
  // Both ends of the removal count as reaching offset 5: {0, 5} ends there and {5, 1} starts
  // there, while {0, 4} and {6, 1} miss it by one.
  const Case cases[] = {{{0, 5}, true},  {{3, 10}, true}, {{5, 1}, true},
                        {{6, 1}, false}, {{0, 4}, false}, {{0, A}, true}};
  for (const Case& c : cases) {
    ByteRangeList q(ByteRange{5, 0});
    q.Remove(c.remove);
    EXPECT_EQ(q.IsEmpty(), c.emptied) << c.remove.Offset << "+" << c.remove.Length;
    if (!c.emptied) {
      EXPECT_EQ(q.Ranges(), Ranges({{5, 0}}));
    }
  }
}

// In the last check, plain addition of 10 and A - 5 would wrap round to 4; the end is held at all
// ones instead.
TEST(RangeQueue, EndOfAllOnesAndOverlongLengths) {
  EXPECT_EQ(End({5, A}), A);
  EXPECT_EQ(End({5, A - 5}), A);
  EXPECT_EQ(End({5, 10}), 15u);
  // A corrupt length must not wrap round to an end before the offset.
  EXPECT_EQ(End({10, A - 5}), A);
}

TEST(RangeQueue, CopyIsIndependent) {
  ByteRangeList a;
  a.Add({0, 10});
  ByteRangeList b = a;
  b.Add({20, 5});
  EXPECT_EQ(a.Ranges(), Ranges({{0, 10}}));
  EXPECT_EQ(b.Ranges(), Ranges({{0, 10}, {20, 5}}));
}

// ---- property test against a byte bitmap ----------------------------------------------

// Bytes [0, kBits) plus one flag for "everything from kBits up to all ones". Finite
// ranges in the test stay well below kBits.
constexpr size_t kBits = 128;
struct Model {
  std::bitset<kBits> bits;
  bool tail = false;
  friend bool operator==(const Model&, const Model&) = default;
};

// The bound on kBits keeps the loop short and inside the bitset when the end is all ones. The
// length check keeps an empty range at offset all ones from setting the tail.
void Apply(Model& m, const ByteRange& r, bool value) {
  const uint64_t e = End(r);
  for (uint64_t i = r.Offset; i < e && i < kBits; ++i) m.bits[i] = value;
  if (e == kAllOnes && r.Length != 0) m.tail = value;
}

Model ModelOf(const Ranges& v) {
  Model m;
  for (const ByteRange& r : v) Apply(m, r, true);
  return m;
}

std::string Dump(const Ranges& v) {
  std::string s;
  for (const ByteRange& r : v) {
    s += "(" + std::to_string(r.Offset) + "," +
         (r.Length == kAllOnes ? std::string("ALL") : std::to_string(r.Length)) + ")";
  }
  return s;
}

::testing::AssertionResult Invariant(const Ranges& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].Length == 0) return ::testing::AssertionFailure() << "empty range in " << Dump(v);
    // The model cannot see where a finite range ends beyond its last bit, so such an end must fail
    // here rather than pass the comparison unnoticed.
    if (End(v[i]) != kAllOnes && End(v[i]) >= kBits)
      return ::testing::AssertionFailure() << "finite range beyond the model in " << Dump(v);
    if (i > 0 && End(v[i - 1]) >= v[i].Offset)
      return ::testing::AssertionFailure() << "unsorted, overlapping or touching: " << Dump(v);
  }
  return ::testing::AssertionSuccess();
}

// The largest finite end below all ones is 99 + 20 = 119, which stays under kBits. One draw in
// twenty goes to each of the three special kinds.
ByteRange RandomRange(std::mt19937_64& rng) {
  const uint64_t offset = rng() % 100;
  const uint64_t kind = rng() % 20;
  if (kind == 0) return {offset, kAllOnes};
  if (kind == 1) return {offset, kAllOnes - offset};  // finite length reaching all ones
  if (kind == 2) return {offset, 0};
  return {offset, 1 + rng() % 20};
}

TEST(RangeQueueProperty, AddRemoveDifferenceAgreeWithBitmap) {
  // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
  std::mt19937_64 rng(20261222);
  for (int round = 0; round < 400; ++round) {
    ByteRangeList q;
    Model model;
    const int steps = 1 + static_cast<int>(rng() % 40);
    for (int s = 0; s < steps; ++s) {
      const ByteRange r = RandomRange(rng);
      const bool add = rng() % 3 != 0;
      // This must be a copy taken before the edit, since the failure messages show the list as it
      // was.
      const Ranges before = q.Ranges();
      if (add) {
        q.Add(r);
      } else {
        q.Remove(r);
      }
      Apply(model, r, add);
      // Both checks are needed: the model gives the same bits for {0, 10}, {10, 5} as for {0, 15},
      // so only the invariant notices a missed merge.
      ASSERT_TRUE(Invariant(q.Ranges())) << (add ? "Add" : "Remove") << " of " << r.Offset << "+"
                                         << r.Length << " to " << Dump(before);
      ASSERT_EQ(ModelOf(q.Ranges()), model)
          << (add ? "Add" : "Remove") << " of " << r.Offset << "+" << r.Length << " to "
          << Dump(before) << " gave " << Dump(q.Ranges());
    }

    ByteRangeList other;
    const int other_steps = static_cast<int>(rng() % 8);
    for (int s = 0; s < other_steps; ++s) other.Add(RandomRange(rng));
    Ranges diff;
    ByteRangeList::Difference(q, other, diff);
    Model expected = ModelOf(q.Ranges());
    const Model sub = ModelOf(other.Ranges());
    expected.bits &= ~sub.bits;
    // The tail follows the same rule as the bits: it survives only if q has it and the other list
    // does not.
    expected.tail = expected.tail && !sub.tail;
    ASSERT_TRUE(Invariant(diff)) << Dump(q.Ranges()) << " minus " << Dump(other.Ranges());
    ASSERT_EQ(ModelOf(diff), expected)
        << Dump(q.Ranges()) << " minus " << Dump(other.Ranges()) << " gave " << Dump(diff);
  }
}

// Lists filled straight from a file may be unsorted or overlapping. Edits on them must
// stay memory-safe, must never create an empty range, and Add must still cover the range
// it was given.
TEST(RangeQueueProperty, UnsortedInputStaysSafe) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    ByteRangeList q, other;
    const int n = static_cast<int>(rng() % 8);
    // Direct insertion skips sorting and merging. Lengths start at 1, so an empty range found
    // later can only come from an edit.
    for (int i = 0; i < n; ++i) q.Ranges().push_back({rng() % 100, 1 + rng() % 30});
    for (int i = 0; i < 4; ++i) other.Ranges().push_back({rng() % 100, 1 + rng() % 30});
    for (int step = 0; step < 6; ++step) {
      const ByteRange r = RandomRange(rng);
      if (rng() % 2) {
        q.Add(r);
        if (r.Length != 0) {
          Model covered = ModelOf(q.Ranges());
          Model want;
          Apply(want, r, true);
          // Only the added bytes are compared, because the list may rightly cover more than them.
          ASSERT_EQ(covered.bits & want.bits, want.bits) << Dump(q.Ranges());
        }
      } else {
        q.Remove(r);
      }
      for (const ByteRange& x : q.Ranges()) ASSERT_NE(x.Length, 0u) << Dump(q.Ranges());
    }
    Ranges diff;
    ByteRangeList::Difference(q, other, diff);
    for (const ByteRange& x : diff) ASSERT_NE(x.Length, 0u) << Dump(diff);
  }
}

}  // namespace
}  // namespace qv::test
