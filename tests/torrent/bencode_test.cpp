/*
 * Checks the bencode parser through two interfaces: the node classes (BencodeInt, BencodeString,
 * BencodeList, BencodeDict) and BencodeTree with its BNode views. Tables of short texts pin down
 * the bytes consumed, the values read, the faults reported and the nesting limit. The random tests
 * then send generated trees round a loop: TreeGen builds a BValue, Encode turns it into text, the
 * parser reads that text, and the result is compared with what Canonical says the tree should be.
 * TreeGen's engine moves on with each draw, so adding or reordering draws changes all the data
 * generated after them.
 */
#include "torrent/bencode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

using writers::BValue;

// The pointer is into the string's own storage, so the string has to stay alive and unchanged
// while the parser reads from it.
const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// One row of the integer table. When consumed is -1 the value is not looked at, so failing rows
// just put 0 there.
struct IntCase {
  std::string text;
  int32_t remaining;  // -1: the whole text
  int32_t consumed;   // -1: must fail
  int64_t value;
};

class IntParse : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntParse, ConsumesAndReads) {
  const IntCase& c = GetParam();
  BencodeInt v;
  int32_t remaining = c.remaining < 0 ? static_cast<int32_t>(c.text.size()) : c.remaining;
  // ASSERT rather than EXPECT: on a wrong count the body ends here, and no value is read from a
  // parse that went differently than planned.
  ASSERT_EQ(v.Parse(Bytes(c.text), 0, remaining), c.consumed);
  if (c.consumed > 0) {
    EXPECT_EQ(v.Value(), c.value);
    EXPECT_EQ(v.StartOffset, 0);
    EXPECT_EQ(v.EncodedLength, c.consumed);
  }
}

// Reading stops at the first byte that is not a digit, but the count still runs to the first "e":
// "i12abe" gives 12 and uses all 6 bytes. In "i+-5e" the plus is taken as the sign, the minus then
// ends the number before any digit, and the value is 0. The two ends of the 64-bit range are
// tested on both sides, because the negative side reaches one further than the positive.
INSTANTIATE_TEST_SUITE_P(
    Table, IntParse,
    ::testing::Values(
        IntCase{"iee", -1, 2, 0},  // "ie" with one byte to spare
        IntCase{"ie", -1, -1, 0},  // fewer than 3 bytes
        IntCase{"i-ee", -1, 3, 0}, IntCase{"i ee", -1, 3, 0}, IntCase{"i12abe", -1, 6, 12},
        IntCase{"i007e", -1, 5, 7}, IntCase{"i-0e", -1, 4, 0}, IntCase{"i1 e", -1, 4, 1},
        IntCase{"i \t\n\v\f\r+42e", -1, 11, 42}, IntCase{"i+-5e", -1, 5, 0},
        IntCase{"i-5xe", -1, 5, -5}, IntCase{"i00000000000000000000000001e", -1, 28, 1},
        IntCase{"i9223372036854775807e", -1, 21, std::numeric_limits<int64_t>::max()},
        IntCase{"i9223372036854775808e", -1, -1, 0},
        IntCase{"i-9223372036854775808e", -1, 22, std::numeric_limits<int64_t>::min()},
        IntCase{"i-9223372036854775809e", -1, -1, 0}, IntCase{"i99999999999999999999e", -1, -1, 0},
        IntCase{"i42", -1, -1, 0},    // no terminator
        IntCase{"i42e", 3, -1, 0},    // terminator beyond the remaining count
        IntCase{"i1ei2e", -1, 3, 1},  // stops at the first "e"
        IntCase{"x1e", -1, -1, 0}));

// One row of the string table, with the same use of -1 as in IntCase: a negative remaining means
// the whole text, a negative consumed means failure. The bytes field is compared only when the
// parse succeeds.
struct StringCase {
  std::string text;
  int32_t remaining;
  int32_t consumed;
  std::string bytes;
};

class StringParse : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringParse, ConsumesAndReads) {
  const StringCase& c = GetParam();
  BencodeString v;
  int32_t remaining = c.remaining < 0 ? static_cast<int32_t>(c.text.size()) : c.remaining;
  ASSERT_EQ(v.Parse(Bytes(c.text), 0, remaining), c.consumed);
  if (c.consumed > 0) {
    EXPECT_EQ(v.Bytes(), c.bytes);
    EXPECT_EQ(v.EncodedLength, c.consumed);
  }
}

// The count covers length digits, junk, colon and content: "4x:spam" is 2 + 1 + 4 = 7. "0:" fails
// while "0:x" passes with 2 used, since at least three bytes must remain even for an empty string.
// The last row gives its sizes explicitly, because a std::string built from a plain literal would
// end at the embedded null byte.
INSTANTIATE_TEST_SUITE_P(
    Table, StringParse,
    ::testing::Values(StringCase{"4:spam", -1, 6, "spam"}, StringCase{"4:spam", 5, -1, ""},
                      StringCase{"0:x", -1, 2, ""}, StringCase{"0:", -1, -1, ""},
                      StringCase{"04:spam", -1, 7, "spam"}, StringCase{"-1:x", -1, -1, ""},
                      StringCase{"-0:xx", -1, 3, ""}, StringCase{"-3:abc", -1, -1, ""},
                      StringCase{"5:spam", -1, -1, ""},
                      StringCase{"2147483647:abc", -1, -1, ""},  // in range, past the end
                      StringCase{"2147483648:abc", -1, -1, ""},  // above the 32-bit range
                      StringCase{"4x:spam", -1, 7, "spam"},      // junk before ":" ignored
                      StringCase{" 2:ab", -1, 5, "ab"}, StringCase{"x:abc", -1, -1, ""},
                      StringCase{"spam", -1, -1, ""},
                      StringCase{std::string("3:a\0c", 5), -1, 5, std::string("a\0c", 3)}));

// Containers: consumed count and the canonical re-encoding ("" when the parse fails).
struct ContainerCase {
  std::string text;
  int32_t consumed;
  std::string encoded;
};

// Lists and dictionaries share one table; the test picks the class from the first byte of the
// text.
class ContainerParse : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerParse, ConsumesAndReencodes) {
  const ContainerCase& c = GetParam();
  const int32_t size = static_cast<int32_t>(c.text.size());
  // Only a leading "l" goes to the list parser. Everything else, the empty text and "i1e"
  // included, goes to the dictionary parser, which therefore has to reject input that is not a
  // dictionary at all.
  if (!c.text.empty() && c.text[0] == 'l') {
    BencodeList list;
    ASSERT_EQ(list.Parse(Bytes(c.text), 0, size), c.consumed);
    if (c.consumed > 0) {
      EXPECT_EQ(list.Encode(), c.encoded);
    } else {
      // A failed parse must not leave behind the elements read before the fault: in "li1e" the
      // integer is fine and only the closing "e" is absent.
      EXPECT_TRUE(list.Empty());
    }
    return;
  }
  BencodeDict dict;
  ASSERT_EQ(dict.Parse(Bytes(c.text), 0, size), c.consumed);
  if (c.consumed > 0) {
    EXPECT_EQ(dict.Encode(), c.encoded);
    EXPECT_EQ(dict.EncodedLength, c.consumed);
  } else {
    EXPECT_TRUE(dict.Empty());
  }
}

// Re-encoding sorts keys and keeps the last of equal ones: "d1:b1:x1:a1:y1:b1:ze" holds b=x, a=y,
// b=z and comes back as a=y, b=z. The row with the \xff key shows that bytes compare as unsigned,
// so it sorts last and the empty key first. Its literals are split after \xff because the hex
// escape would otherwise swallow the digit that follows. Numbers and lengths lose their padding,
// as in "i007e" to "i7e".
INSTANTIATE_TEST_SUITE_P(
    Table, ContainerParse,
    ::testing::Values(ContainerCase{"de", 2, "de"}, ContainerCase{"le", 2, "le"},
                      ContainerCase{"d1:ai1e1:ai2ee", 14, "d1:ai2ee"},
                      ContainerCase{"d1:bi1e1:ai2ee", 14, "d1:ai2e1:bi1ee"},
                      ContainerCase{"d1:b1:x1:a1:y1:b1:ze", 20, "d1:a1:y1:b1:ze"},
                      ContainerCase{"d2:ab1:x1:a1:y1:\xff"
                                    "1:z0:1:we",
                                    26,
                                    "d0:1:w1:a1:y2:ab1:x1:\xff"
                                    "1:ze"},
                      ContainerCase{"d3:key5:valueeTRAILING", 14, "d3:key5:valuee"},
                      ContainerCase{"d1:ai007e1:b4x:spame", 20, "d1:ai7e1:b4:spame"},
                      ContainerCase{"d1:a0:e", 7, "d1:a0:e"}, ContainerCase{"l0:e", 4, "l0:e"},
                      ContainerCase{"l4:spami42ee", 12, "l4:spami42ee"},
                      ContainerCase{"llee", 4, "llee"},
                      ContainerCase{"lle", -1, ""},         // nothing left for the outer "e"
                      ContainerCase{"di1ei2ee", -1, ""},    // integer key
                      ContainerCase{"dl1:ae1:be", -1, ""},  // list key
                      ContainerCase{"d1:ai1e", -1, ""},     // no closing "e"
                      ContainerCase{"d1:ai1eXYZ", -1, ""},  // X starts no value
                      ContainerCase{"d1:ae", -1, ""},       // key without value
                      ContainerCase{"d1:a5:abce", -1, ""},  // string runs past the end
                      ContainerCase{"li1e", -1, ""}, ContainerCase{"lxe", -1, ""},
                      ContainerCase{"l", -1, ""}, ContainerCase{"d", -1, ""},
                      ContainerCase{"", -1, ""},
                      ContainerCase{"i1e", -1, ""}));  // not a dictionary

// A failed parse says where the rules broke, innermost value first, and what broke them.
TEST(Bencode, FailureKeepsItsOffsetAndFault) {
  // Offsets count from the start of the buffer and point at the start of the value at fault, or at
  // the place where a byte was needed. In "ld1:bl1:ci1x" the containers open at 0, 1 and 5, but
  // the integer at 9 is what gets reported.
  const struct {
    std::string text;
    ValueKind kind;
    int32_t offset;
    BencodeFault fault;
  } cases[] = {
      {"", ValueKind::kDict, 0, BencodeFault::kUnexpectedEnd},
      {"i1e", ValueKind::kDict, 0, BencodeFault::kNotContainer},
      {"d1:ai1e", ValueKind::kDict, 7, BencodeFault::kUnexpectedEnd},
      {"di1ei2ee", ValueKind::kDict, 1, BencodeFault::kKeyNotString},
      {"d1:ai1eXYZ", ValueKind::kDict, 7, BencodeFault::kKeyNotString},
      {"lxe", ValueKind::kList, 1, BencodeFault::kExpectedValue},
      {"d1:a5:abce", ValueKind::kDict, 4, BencodeFault::kStringPastEnd},
      {"l4xspame", ValueKind::kList, 1, BencodeFault::kExpectedColon},
      {"l-1:ae", ValueKind::kList, 1, BencodeFault::kExpectedValue},
      {"l9999999999:ae", ValueKind::kList, 1, BencodeFault::kBadStringLength},
      {"li99999999999999999999ee", ValueKind::kList, 1, BencodeFault::kIntOverflow},
      {"l1:ai12", ValueKind::kList, 4, BencodeFault::kUnterminatedInt},
      {"ld1:bl1:ci1x", ValueKind::kList, 9, BencodeFault::kUnterminatedInt},
      {"lle", ValueKind::kList, 3, BencodeFault::kUnexpectedEnd},
      // The container at depth 511 may only be empty: its child is refused where it starts.
      {std::string(kMaxNestingDepth + 1, 'l') + std::string(kMaxNestingDepth + 1, 'e'),
       ValueKind::kList, kMaxNestingDepth, BencodeFault::kTooDeep},
  };
  for (const auto& c : cases) {
    // The nesting case is over a thousand bytes long, so the trace shows only the beginning of
    // each text.
    SCOPED_TRACE(c.text.substr(0, 40));
    // A fresh tree for each row, so an error found here cannot be left over from the row before.
    BencodeTree tree;
    ASSERT_EQ(tree.Parse(Bytes(c.text), 0, static_cast<int32_t>(c.text.size()), c.kind), -1);
    EXPECT_EQ(tree.Error().Offset, c.offset);
    EXPECT_EQ(tree.Error().Fault, c.fault) << BencodeFaultText(tree.Error().Fault);
  }
  // A parse that succeeds afterwards leaves no error behind.
  BencodeTree tree;
  const std::string bad = "d1:a", good = "d1:ai1ee";
  // The same tree fails first and then succeeds, which is what makes the checks on a cleared error
  // mean something. The counts 4 and 8 are the full lengths of the two texts.
  ASSERT_EQ(tree.Parse(Bytes(bad), 0, 4, ValueKind::kDict), -1);
  ASSERT_EQ(tree.Parse(Bytes(good), 0, 8, ValueKind::kDict), 8);
  EXPECT_EQ(tree.Error().Fault, BencodeFault::kNone);
  // Offset 0 is a real position, so "no error" is told by -1.
  EXPECT_EQ(tree.Error().Offset, -1);
}

// Each call has one bad argument and the others plausible, so a failure can only come from the one
// under test.
TEST(Bencode, NullBufferAndBadArgumentsFail) {
  const std::string text = "d1:ai1ee";
  BencodeDict dict;
  EXPECT_EQ(dict.Parse(nullptr, 0, 8), -1);
  EXPECT_EQ(dict.Parse(Bytes(text), 0, -1), -1);
  BencodeInt i;
  EXPECT_EQ(i.Parse(nullptr, 0, 3), -1);
  BencodeString s;
  EXPECT_EQ(s.Parse(nullptr, 0, 3), -1);
}

TEST(Bencode, ParsesAtAnOffsetAndReportsSpans) {
  //                        0         1         2         3
  //                        0123456789012345678901234567890123
  const std::string text = "XXd4:infod1:ai1e1:bli2ei3eee3:zzzi0ee";
  BencodeDict root;
  // The third argument counts the bytes left from the start offset, not the size of the buffer,
  // hence the 2 taken off. The return value is a count too, not an end position.
  ASSERT_EQ(root.Parse(Bytes(text), 2, static_cast<int32_t>(text.size()) - 2),
            static_cast<int32_t>(text.size()) - 2);
  // Start offsets are measured from the buffer pointer and not from where the parse began. The
  // substr calls below rely on this: the info dictionary starts at 9 and takes 19 bytes of the
  // whole text.
  EXPECT_EQ(root.StartOffset, 2);
  const BencodeDict* info = root.FindAs<BencodeDict>("info");
  ASSERT_NE(info, nullptr);
  // The root has depth 0, so a value directly inside it is at 1 and the list inside that at 2.
  EXPECT_EQ(info->Depth, 1u);
  EXPECT_EQ(text.substr(info->StartOffset, info->EncodedLength), "d1:ai1e1:bli2ei3eee");
  const BencodeList* b = info->FindAs<BencodeList>("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Depth, 2u);
  EXPECT_EQ(text.substr(b->StartOffset, b->EncodedLength), "li2ei3ee");
  ASSERT_EQ(b->Size(), 2u);
  EXPECT_EQ(text.substr(b->At(1)->StartOffset, b->At(1)->EncodedLength), "i3e");
  // Lookup needs the whole key: "inf" is a prefix of a key that is present and still finds
  // nothing.
  EXPECT_EQ(root.Find("inf"), nullptr);
  EXPECT_EQ(root.FindAs<BencodeList>("info"), nullptr);  // wrong kind reads as absent
  const BencodeInt* z = root.FindAs<BencodeInt>("zzz");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->Value(), 0);
}

// The dictionary is filled before the bad parse, so old entries that survived the failure would
// show up. The bad text lacks just its last "e", which means both of its entries have been read by
// the time it fails.
TEST(Bencode, FailedParseAndClearLeaveContainerEmpty) {
  const std::string good = "d1:ai1e1:bi2ee";
  const std::string bad = "d1:ai1e1:bi2e";
  BencodeDict dict;
  ASSERT_GT(dict.Parse(Bytes(good), 0, static_cast<int32_t>(good.size())), 0);
  EXPECT_EQ(dict.Size(), 2u);
  EXPECT_EQ(dict.Parse(Bytes(bad), 0, static_cast<int32_t>(bad.size())), -1);
  EXPECT_TRUE(dict.Empty());
  EXPECT_EQ(dict.Find("a"), nullptr);
  // A failed parse does not spoil the object: it takes a good text again, and this also gives
  // Clear something to remove.
  ASSERT_GT(dict.Parse(Bytes(good), 0, static_cast<int32_t>(good.size())), 0);
  dict.Clear();
  EXPECT_TRUE(dict.Empty());
  EXPECT_EQ(dict.Encode(), "de");
}

// Wraps the innermost text in the given number of lists under the key "a" of a root dictionary.
// The root is at depth 0, so the nth list is at depth n: Nested(2, "i0e") is "d1:alli0eeee", with
// its integer inside the list at depth 2.
std::string Nested(int lists, const std::string& innermost) {
  return "d1:a" + std::string(lists, 'l') + innermost + std::string(lists, 'e') + "e";
}

TEST(Bencode, NestingLimitAt511And512) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(511, ""), true},      // innermost list at depth 511 is empty
      {Nested(510, "le"), true},    // the same chain written with an explicit empty list
      {Nested(511, "i0e"), false},  // a container at depth 511 cannot hold an element
      {Nested(511, "0:"), false},       {Nested(512, ""), false},  // depth 512 is never reached
      {Nested(510, "de"), true},  // a dictionary at depth 511 may be empty too
      {Nested(510, "d1:ai0ee"), false},
  };
  for (const Case& c : cases) {
    BencodeDict root;
    // The count is checked only for its sign at first, because the rows say just whether the
    // nesting is allowed. Accepted texts are then held to their full length.
    int32_t used = root.Parse(Bytes(c.text), 0, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(used > 0, c.ok) << c.text.size();
    if (!c.ok) continue;
    EXPECT_EQ(used, static_cast<int32_t>(c.text.size()));
    // Walk down to the innermost container and check the depths on the way.
    const BencodeNode* node = root.Find("a");
    // Starts at 1 because the walk begins at the value of "a", one level below the root.
    uint32_t depth = 1;
    // As gives null when the node is of another kind, so the loop also ends on a dictionary, with
    // depth already advanced to that dictionary's level.
    while (const BencodeList* list = As<BencodeList>(node)) {
      EXPECT_EQ(list->Depth, depth);
      // Leaves before depth is raised, so it still names the level of this empty list.
      if (list->Empty()) break;
      node = list->At(0);
      ++depth;
    }
    // Applies only to the row whose innermost container is a dictionary. In the others node is
    // still the last list, and the conversion gives null.
    if (const BencodeDict* d = As<BencodeDict>(node)) {
      EXPECT_EQ(d->Depth, depth);
    }
    EXPECT_EQ(depth, 511u);
  }
  // Depth counts from the top-level container's own depth.
  const std::string two = "llee";
  // The constructor argument sets the depth of the container itself. From 511 the inner list of
  // "llee" would be at 512 and is refused; from 510 it lands at 511, where an empty list is
  // allowed, while the third list of "llleee" is again one too deep.
  BencodeList deep(511);
  EXPECT_EQ(deep.Parse(Bytes(two), 0, 4), -1);
  BencodeList shallow(510);
  EXPECT_EQ(shallow.Parse(Bytes(two), 0, 4), 4);
  const std::string three = "llleee";
  EXPECT_EQ(shallow.Parse(Bytes(three), 0, 6), -1);
}

// ---- random trees ---------------------------------------------------------------

class TreeGen {
 public:
  // A fixed seed repeats the same sequence of draws, so a failing round can be run again.
  explicit TreeGen(uint32_t seed) : rng_(seed) {}

  // Builds a random value. From depth 5 on only integers and strings are drawn, which is what ends
  // the recursion.
  BValue Value(int depth) {
    int kind = Pick(depth >= 5 ? 2 : 4);
    switch (kind) {
      case 0:
        return BValue::Int(Int());
      case 1:
        // Inside the class this is the member that makes random strings, which hides the free
        // function Bytes used by the tests.
        return BValue::Str(Bytes(24));
      case 2: {
        BValue list = BValue::List();
        // Draws 0 to 5 elements, so empty containers turn up as well.
        int n = Pick(6);
        for (int i = 0; i < n; ++i) list.Append(Value(depth + 1));
        return list;
      }
      default: {
        BValue dict = BValue::Dict();
        int n = Pick(6);
        for (int i = 0; i < n; ++i) dict.Add(Bytes(4), Value(depth + 1));
        return dict;
      }
    }
  }

  // Gives 0 to n - 1. The distribution includes both of its bounds, so n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

 private:
  // Plain uniform draws would hardly ever hit the edges, so half the cases take the lowest or
  // highest two values of the range. A quarter are small, from -10 to 10, and the rest are any
  // 64-bit pattern.
  int64_t Int() {
    switch (Pick(4)) {
      case 0:
        return std::numeric_limits<int64_t>::min() + Pick(2);
      case 1:
        return std::numeric_limits<int64_t>::max() - Pick(2);
      case 2:
        return Pick(21) - 10;
      default:
        return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>()(rng_));
    }
  }
  // The length runs from 0 to maxLength inclusive. The bytes drawn include a null, a colon and
  // "e", so content can look like bencode syntax and only the length prefix tells where the string
  // ends.
  std::string Bytes(int maxLength) {
    std::string s(static_cast<size_t>(Pick(maxLength + 1)), '\0');
    // Few distinct bytes, so keys collide and share prefixes.
    for (char& c : s) c = static_cast<char>("a\0b\xff:e"[Pick(6)]);
    return s;
  }
  std::mt19937 rng_;
};

// The tree a parser must build: every dictionary sorted, the last of equal keys kept.
BValue Canonical(const BValue& v) {
  // Integers and strings are returned as this copy; containers have their contents replaced by
  // canonical versions, all the way down.
  BValue out = v;
  if (v.kind == BValue::Kind::kList) {
    for (BValue& item : out.items) item = Canonical(item);
  } else if (v.kind == BValue::Kind::kDict) {
    // The entries are rebuilt from v, which is left untouched, so clearing them here loses
    // nothing.
    out.entries.clear();
    for (const auto& [key, value] : v.entries) {
      auto it = std::find_if(out.entries.begin(), out.entries.end(),
                             [&](const auto& e) { return e.first == key; });
      if (it != out.entries.end()) {
        // The later value takes the earlier one's slot. With b=1, a=2, b=3 the list becomes b=3,
        // a=2, and sorting at the end makes it a=2, b=3.
        it->second = Canonical(value);
      } else {
        out.entries.emplace_back(key, Canonical(value));
      }
    }
    out.SortKeys();
  }
  return out;
}

// Compares a parsed node with the expected tree, including the source span of every node
// when the source is canonical.
void ExpectSame(const BencodeNode* got, const BValue& want, const std::string& source, bool spans) {
  // An ASSERT leaves only the current call, so after a mismatch in one child the caller goes on
  // with its siblings. It also requires the function to return void.
  ASSERT_NE(got, nullptr);
  // In text with unsorted or repeated keys, a dictionary's span would differ from its canonical
  // encoding although the tree is right, so the caller decides whether spans can be compared.
  if (spans) {
    EXPECT_EQ(source.substr(got->StartOffset, got->EncodedLength), want.Encode());
  }
  switch (want.kind) {
    case BValue::Kind::kInt: {
      const BencodeInt* i = As<BencodeInt>(got);
      ASSERT_NE(i, nullptr);
      EXPECT_EQ(i->Value(), want.integer);
      break;
    }
    case BValue::Kind::kString: {
      const BencodeString* s = As<BencodeString>(got);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Bytes(), want.bytes);
      break;
    }
    case BValue::Kind::kList: {
      const BencodeList* l = As<BencodeList>(got);
      ASSERT_NE(l, nullptr);
      // The sizes must agree before the loop, since the index is used on both sides.
      ASSERT_EQ(l->Size(), want.items.size());
      for (size_t i = 0; i < l->Size(); ++i) ExpectSame(l->At(i), want.items[i], source, spans);
      break;
    }
    case BValue::Kind::kDict: {
      const BencodeDict* d = As<BencodeDict>(got);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(d->Size(), want.entries.size());
      size_t i = 0;
      // Iteration has to give the entries in sorted key order, because they are matched by
      // position with the sorted expected ones.
      for (const BencodeDictEntry& e : *d) {
        EXPECT_EQ(e.key, want.entries[i].first);
        // Compares pointers: lookup by key must reach the very node that iteration gives, not just
        // an equal one.
        EXPECT_EQ(d->Find(want.entries[i].first), e.value);
        ExpectSame(e.value, want.entries[i].second, source, spans);
        ++i;
      }
      break;
    }
  }
}

// A value reads the same whether many bytes follow it or it ends the input: the tree
// takes common shapes on a shorter path when the input goes on well past them, and every
// other shape, and every failure, the long way.
TEST(Bencode, ValueReadsAlikeFarFromAndAtTheEnd) {
  const struct {
    std::string element;
    bool ok;
    int64_t value;      // integers
    std::string bytes;  // strings
    BencodeFault fault;
  } cases[] = {
      {"i0e", true, 0, "", BencodeFault::kNone},
      {"i-0e", true, 0, "", BencodeFault::kNone},
      {"i007e", true, 7, "", BencodeFault::kNone},
      {"i1073741823e", true, 1073741823, "", BencodeFault::kNone},
      {"i1073741824e", true, 1073741824, "", BencodeFault::kNone},
      // Shapes read again from their bytes end where 18 digits do; the others keep their
      // value in one word while it lies in [-2^30, 2^30), else in two more.
      {"i999999999999999999e", true, 999999999999999999, "", BencodeFault::kNone},
      {"i0000000000000000001e", true, 1, "", BencodeFault::kNone},
      {"i-000000000000000000e", true, 0, "", BencodeFault::kNone},
      {"i 1073741823e", true, 1073741823, "", BencodeFault::kNone},
      {"i 1073741824e", true, 1073741824, "", BencodeFault::kNone},
      {"i -1073741824e", true, -1073741824, "", BencodeFault::kNone},
      {"i -1073741825e", true, -1073741825, "", BencodeFault::kNone},
      {"i -1e", true, -1, "", BencodeFault::kNone},
      {"i+9223372036854775807e", true, std::numeric_limits<int64_t>::max(), "",
       BencodeFault::kNone},
      {"i-42e", true, -42, "", BencodeFault::kNone},
      {"i123456789012345678e", true, 123456789012345678, "", BencodeFault::kNone},
      {"i-123456789012345678e", true, -123456789012345678, "", BencodeFault::kNone},
      {"i1234567890123456789e", true, 1234567890123456789, "", BencodeFault::kNone},
      {"i9223372036854775807e", true, std::numeric_limits<int64_t>::max(), "", BencodeFault::kNone},
      {"i-9223372036854775808e", true, std::numeric_limits<int64_t>::min(), "",
       BencodeFault::kNone},
      {"i9223372036854775808e", false, 0, "", BencodeFault::kIntOverflow},
      {"i+5e", true, 5, "", BencodeFault::kNone},
      {"i 5e", true, 5, "", BencodeFault::kNone},
      {"i-e", true, 0, "", BencodeFault::kNone},
      {"ie", true, 0, "", BencodeFault::kNone},
      {"i-5xe", true, -5, "", BencodeFault::kNone},
      {"i12abe", true, 12, "", BencodeFault::kNone},
      {"0:", true, 0, "", BencodeFault::kNone},
      {"3:abc", true, 0, "abc", BencodeFault::kNone},
      {"000000003:abc", true, 0, "abc", BencodeFault::kNone},   // nine digits
      {"0000000003:abc", true, 0, "abc", BencodeFault::kNone},  // ten
      {"3x:abc", true, 0, "abc", BencodeFault::kNone},          // junk before the colon
      {"0x:", true, 0, "", BencodeFault::kNone},
      {"12345678901:a", false, 0, "", BencodeFault::kBadStringLength},
      {"99:abc", false, 0, "", BencodeFault::kStringPastEnd},
  };
  for (const auto& c : cases) {
    // The element is the same in both runs; only what follows it differs.
    for (bool last : {false, true}) {
      SCOPED_TRACE(c.element + (last ? " at the end" : " far from the end"));
      // Empty strings after it: 40 bytes more than any shorter path needs, and none of
      // them can be taken as part of the element.
      std::string text = "l" + c.element;
      if (!last) {
        for (int i = 0; i < 20; ++i) text += "0:";
      }
      text += "e";
      // The copy has exactly the size of the text, without the null that a std::string keeps after
      // its last byte.
      const std::vector<uint8_t> bytes(text.begin(), text.end());
      BencodeTree tree;
      const int32_t used =
          tree.Parse(bytes.data(), 0, static_cast<int32_t>(bytes.size()), ValueKind::kList);
      if (!c.ok) {
        EXPECT_EQ(used, -1);
        // The element comes right after the opening "l", so its offset is 1 wherever the input
        // ends. For "99:abc" even the long run has just 44 bytes after the colon, too few for 99.
        EXPECT_EQ(tree.Error().Offset, 1);
        EXPECT_EQ(tree.Error().Fault, c.fault) << BencodeFaultText(tree.Error().Fault);
        continue;
      }
      ASSERT_EQ(used, static_cast<int32_t>(text.size()));
      const BNode first = *tree.Root().begin();
      if (c.element[0] == 'i') {
        ASSERT_TRUE(first.Is(ValueKind::kInt));
        EXPECT_EQ(first.Int(), c.value);
        EXPECT_EQ(first.Start(), 1);
      } else {
        ASSERT_TRUE(first.Is(ValueKind::kString));
        EXPECT_EQ(first.Bytes(), c.bytes);
      }
      // End is one past the last byte: "i0e" starts at 1 and ends at 4.
      EXPECT_EQ(first.End(), static_cast<int32_t>(1 + c.element.size()));
    }
  }
  // As a dictionary key, which is read before its value.
  const std::string keyed = "d000000003:abci1e3:xyz20:01234567890123456789e";
  BencodeTree tree;
  ASSERT_EQ(tree.Parse(Bytes(keyed), 0, static_cast<int32_t>(keyed.size()), ValueKind::kDict),
            static_cast<int32_t>(keyed.size()));
  // Keys are found by their content, so the zeros padding the length in the text play no part in
  // the lookup.
  EXPECT_EQ(tree.Root().Find("abc").Int(), 1);
  EXPECT_EQ(tree.Root().Find("xyz").Bytes(), "01234567890123456789");
}

// A tree of many values spans several blocks of tokens: every value still reads back
// with its span, across the boundaries, those whose tokens take more than one word (an
// integer after white space) among them.
TEST(Bencode, TreeAcrossManyTokenBlocksReadsEveryValue) {
  constexpr int kValues = 700000;  // several blocks of tokens
  std::string text = "l";
  // Records where each value begins while the text is built, to compare with the positions the
  // tree reports.
  std::vector<int32_t> starts;
  starts.reserve(kValues);
  for (int i = 0; i < kValues; ++i) {
    starts.push_back(static_cast<int32_t>(text.size()));
    // Four values in a row give a plain integer, a string, an integer after a space and another
    // string, so both token sizes for integers are spread over the whole text.
    if (i % 4 == 2) {
      text += "i " + std::to_string(i) + "e";
    } else if (i % 2 == 0) {
      text += "i" + std::to_string(i) + "e";
    } else {
      text += "1:" + std::string(1, static_cast<char>('a' + i % 26));
    }
  }
  text += "e";
  BencodeTree tree;
  ASSERT_EQ(tree.Parse(Bytes(text), 0, static_cast<int32_t>(text.size()), ValueKind::kList),
            static_cast<int32_t>(text.size()));
  int i = 0;
  for (BNode value : tree.Root()) {
    // Guards the index into starts in case the tree yields more values than were written.
    ASSERT_LT(i, kValues);
    // The values lie back to back, so each ends where the next begins. The last one ends just
    // before the list's closing "e".
    const int32_t end = i + 1 < kValues ? starts[i + 1] : static_cast<int32_t>(text.size()) - 1;
    if (i % 2 == 0) {
      ASSERT_EQ(value.Int(), i) << i;
      ASSERT_EQ(value.Start(), starts[i]) << i;
    } else {
      ASSERT_EQ(value.Bytes(), std::string(1, static_cast<char>('a' + i % 26))) << i;
    }
    ASSERT_EQ(value.End(), end) << i;
    ++i;
  }
  // Catches an iteration that stops early, which the checks inside the loop would not notice.
  EXPECT_EQ(i, kValues);
  EXPECT_EQ(tree.Root().End(), static_cast<int32_t>(text.size()));
}

TEST(Bencode, RandomTreesRoundTrip) {
  TreeGen gen(20261222);
  for (int round = 0; round < 400; ++round) {
    BValue top = BValue::Dict();
    // At least one entry, so no round is spent on an empty root.
    int n = 1 + gen.Pick(6);
    for (int i = 0; i < n; ++i)
      top.Add(std::string(1, static_cast<char>('a' + gen.Pick(8))), gen.Value(1));
    // The generator writes entries as generated: unsorted, with repeated keys.
    const std::string raw = top.Encode();
    const BValue want = Canonical(top);
    const std::string canonical = want.Encode();

    BencodeDict parsed;
    ASSERT_EQ(parsed.Parse(Bytes(raw), 0, static_cast<int32_t>(raw.size())),
              static_cast<int32_t>(raw.size()));
    // Spans are not compared here, since the raw text keeps the generated order and the repeated
    // keys.
    ExpectSame(&parsed, want, raw, false);
    ASSERT_EQ(parsed.Encode(), canonical) << "round " << round;

    BencodeDict again;
    ASSERT_EQ(again.Parse(Bytes(canonical), 0, static_cast<int32_t>(canonical.size())),
              static_cast<int32_t>(canonical.size()));
    // The second parse reads canonical text, so each node's span must equal its own encoding.
    ExpectSame(&again, want, canonical, true);
    // Stops at the first bad round; otherwise one mistake could be reported again for hundreds of
    // trees.
    if (HasFailure()) return;
  }
}

// The last byte of the text is the root's closing "e", so each shorter prefix leaves the root
// open, even where the values inside are complete.
TEST(Bencode, EveryTruncationOfAValidTreeFails) {
  TreeGen gen(7);
  BValue top = Canonical(BValue::Dict({{"x", gen.Value(1)}, {"y", gen.Value(1)}}));
  const std::string text = top.Encode();
  for (size_t cut = 0; cut < text.size(); ++cut) {
    // A copy of exactly the prefix, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> prefix(text.begin(), text.begin() + static_cast<ptrdiff_t>(cut));
    BencodeDict d;
    // An empty vector may give a null pointer, and the parse would then fail for that reason.
    // Passing the text with a count of 0 makes sure the zero length is what is tested.
    EXPECT_EQ(d.Parse(prefix.empty() ? Bytes(text) : prefix.data(), 0, static_cast<int32_t>(cut)),
              -1)
        << cut;
  }
}

TEST(Bencode, MutatedInputNeverReadsPastItsEndAndReencodesStably) {
  TreeGen gen(99);
  // The string contains a null byte of its own, so its length has to come from sizeof, less one
  // for the terminator.
  const char alphabet[] = "ilde:0123456789-+ \x00\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text = Canonical(BValue::Dict({{"k", gen.Value(1)}, {"z", gen.Value(2)}})).Encode();
    // One to four edits keep most of the structure, so the parser gets well into the text before
    // it meets the damage.
    int edits = 1 + gen.Pick(4);
    for (int e = 0; e < edits; ++e) {
      // The position is drawn from the current length, which must not be zero.
      size_t at = static_cast<size_t>(gen.Pick(static_cast<int>(text.size())));
      switch (gen.Pick(3)) {
        case 0:
          text[at] = alphabet[gen.Pick(sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, alphabet[gen.Pick(sizeof alphabet - 1)]);
          break;
      }
      // An erase can remove the last byte. Putting one back keeps the next draw of a position
      // valid and gives the parser at least one byte.
      if (text.empty()) text = "d";
    }
    // An exact-size heap copy, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    BencodeDict d;
    int32_t used = d.Parse(bytes.data(), 0, static_cast<int32_t>(bytes.size()));
    // Either outcome is allowed for damaged text, but a rejection must leave the dictionary empty.
    if (used < 0) {
      EXPECT_TRUE(d.Empty());
      continue;
    }
    // The shortest dictionary that can be accepted is "de".
    ASSERT_GE(used, 2);
    // Less than the whole input may be used, because an edit can close the root early and leave
    // bytes after it.
    ASSERT_LE(used, static_cast<int32_t>(bytes.size()));
    // What was accepted re-encodes canonically, and the canonical form is a fixed point.
    const std::string once = d.Encode();
    BencodeDict again;
    // The encoder's own output must be read back completely, with nothing left over.
    ASSERT_EQ(again.Parse(Bytes(once), 0, static_cast<int32_t>(once.size())),
              static_cast<int32_t>(once.size()))
        << round;
    EXPECT_EQ(again.Encode(), once);
  }
}

}  // namespace
}  // namespace qv::test
