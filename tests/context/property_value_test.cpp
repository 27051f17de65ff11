/*
 * Checks how property values become bytes and come back, on hand-written encodings, cut-off and
 * corrupt input, and seeded random trees. Encode fills a buffer of EncodedSize bytes through
 * Write; Decode takes the two-byte type code, makes a value from it and lets Read take the
 * payload; SameTree compares the two ends. Read never sees the type code of its own value, so
 * payloads passed straight to Read begin after it, while the items of a list carry theirs. The
 * allocation functions are replaced for the whole program and share two globals, which a test arms
 * around a single Read. The last tests cover the accessors and who owns a list's items.
 */
#include "context/property_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "writers/byte_writer.h"

// The replacement pair below allocates with malloc and frees with free; GCC sees only the
// inlined free after a new-expression and takes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Records the largest single allocation while armed, so that a test can show that a
// corrupt count in the input never turns into a request for that many bytes.
namespace {
// Plain globals that operator new reads on whatever thread allocates, so arm this only while no
// other thread is running. Disarm it before the expectations, or the test framework's own
// allocations would count.
bool g_track = false;
// Keeps its maximum until someone clears it, so set it to zero before each arming.
size_t g_largest = 0;
}  // namespace

// The size is recorded before malloc is tried, so a huge request shows up even if it then fails. A
// request for zero bytes becomes one byte, because malloc(0) may return null and that would be
// thrown as bad_alloc.
void* operator new(size_t n) {
  if (g_track && n > g_largest) g_largest = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the malloc above: memory from one allocator can't be freed by another.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may call this sized form instead of the plain one, so both have to be replaced
// together.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace qv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes. A space is skipped only where a pair would start, so "0400
// 05" gives 04 00 05, but a space inside a pair would be parsed as part of it. A single digit left
// at the end is dropped.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Every call also checks that EncodedSize agrees with what Write produces, since the buffer has
// exactly that size and must end up full. The checks are EXPECT because ASSERT can't be used in a
// function that returns a value.
Bytes Encode(const PropertyValue& v) {
  Bytes mem(v.EncodedSize());
  ByteBuffer out(mem.data(), static_cast<uint32_t>(mem.size()));
  EXPECT_TRUE(v.Write(out));
  EXPECT_EQ(out.Position(), mem.size());
  return mem;
}

// Reads a full encoding (type code first) the way the section reader does.
std::unique_ptr<PropertyValue> Decode(ByteBuffer& in, bool* ok = nullptr) {
  // A missing or unknown type code gives null and leaves *ok as the caller set it, so callers
  // start it at false. When only the payload is bad, the value is still returned and *ok tells of
  // the failure.
  uint16_t type = 0;
  if (!in.GetU16(type)) return nullptr;
  std::unique_ptr<PropertyValue> v = CreateFromType(type);
  if (!v) return nullptr;
  const bool r = v->Read(in);
  if (ok) *ok = r;
  return v;
}

::testing::AssertionResult SameTree(const PropertyValue* a, const PropertyValue* b) {
  // Two nulls count as different, so a decode that gave nothing can't pass for a match.
  if (!a || !b) return ::testing::AssertionFailure() << "null value";
  if (a->TypeCode != b->TypeCode)
    return ::testing::AssertionFailure() << "type " << a->TypeCode << " vs " << b->TypeCode;
  switch (a->TypeCode) {
    case kValueInt:
      if (a->GetInt() != b->GetInt()) return ::testing::AssertionFailure() << "int differs";
      break;
    case kValueDouble: {
      const double x = a->GetDouble(), y = b->GetDouble();
      // Compares bits, not numbers: random trees can hold NaN, which is unequal to itself, and ==
      // would take 0.0 and -0.0 for the same.
      if (std::memcmp(&x, &y, sizeof x) != 0)
        return ::testing::AssertionFailure() << "double differs";
      break;
    }
    case kValueString:
      if (a->GetString() != b->GetString())
        return ::testing::AssertionFailure() << "string differs";
      break;
    case kValueRawData:
      if (a->GetRawData() != b->GetRawData())
        return ::testing::AssertionFailure() << "raw data differs";
      break;
    // The casts need real ListValue objects; the type code alone doesn't prove it.
    // EncodedListValue reports the same code, and its test passes GetList() here instead of the
    // object.
    case kValueList: {
      const ListValue* la = static_cast<const ListValue*>(a);
      const ListValue* lb = static_cast<const ListValue*>(b);
      if (la->Count() != lb->Count())
        return ::testing::AssertionFailure() << "count " << la->Count() << " vs " << lb->Count();
      for (uint32_t i = 0; i < la->Count(); ++i) {
        // Each level adds its own index on the way out, so a failure message reads from the
        // innermost item to the outermost.
        auto r = SameTree(la->GetAt(i), lb->GetAt(i));
        if (!r) return r << " at item " << i;
      }
      break;
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- exact encodings -------------------------------------------------------------------

struct EncodingCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // A function rather than a value, because the framework copies the cases and a unique_ptr can't
  // be copied. Each test thus gets a fresh value.
  std::unique_ptr<PropertyValue> (*make)();
  const char* hex;
};

// The test framework finds this by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name;
}

// Integers are little-endian throughout. A number takes 2 + 8 = 10 bytes, a string or raw data 2 +
// 4 + its length, and a list 2 + 4 + the full encodings of its items.
const EncodingCase kEncodings[] = {
    {"empty_string", [] { return std::unique_ptr<PropertyValue>(new StringValue()); },
     "0400 00000000"},
    {"empty_list", [] { return std::unique_ptr<PropertyValue>(new ListValue()); }, "0100 00000000"},
    {"int_minus_one", [] { return std::unique_ptr<PropertyValue>(new IntValue(-1)); },
     "0200 FFFFFFFFFFFFFFFF"},
    {"int_order", [] { return std::unique_ptr<PropertyValue>(new IntValue(0x0102030405060708)); },
     "0200 0807060504030201"},
    {"double_one", [] { return std::unique_ptr<PropertyValue>(new DoubleValue(1.0)); },
     "0300 000000000000F03F"},
    {"double_minus_two", [] { return std::unique_ptr<PropertyValue>(new DoubleValue(-2.0)); },
     "0300 00000000000000C0"},
    {"string_with_zero",
     [] {
       // The length is given because a string built from the bare literal would end at the zero
       // byte.
       return std::unique_ptr<PropertyValue>(new StringValue({"a\0b", 3}));
     },
     "0400 03000000 610062"},
    {"raw_three", [] { return std::unique_ptr<PropertyValue>(new RawDataValue("\x01\x02\xFF")); },
     "0500 03000000 0102FF"},
    {"nested_list",
     [] {
       // The sizes add up as 6 for the outer header, 10 for the int, 6 + 7 for the inner list with
       // its string and 6 for the empty raw data: 35 bytes. The inner pointer is only borrowed;
       // the outer list owns that item.
       auto l = std::make_unique<ListValue>();
       l->Emplace<IntValue>(1);
       auto* inner = l->Emplace<ListValue>();
       inner->Emplace<StringValue>("x");
       l->Emplace<RawDataValue>("");
       return std::unique_ptr<PropertyValue>(std::move(l));
     },
     "0100 03000000  0200 0100000000000000  0100 01000000 0400 01000000 78  0500 00000000"},
};

class PropertyValueEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(PropertyValueEncoding, WritesExactBytesAndReadsThemBack) {
  const auto v = GetParam().make();
  const Bytes expected = Hex(GetParam().hex);
  EXPECT_EQ(v->EncodedSize(), expected.size());
  const Bytes got = Encode(*v);
  EXPECT_EQ(got, expected);

  ByteBuffer in(static_cast<const uint8_t*>(got.data()), static_cast<uint32_t>(got.size()));
  // Starts false so that a Decode that returns early fails the check below.
  bool ok = false;
  const auto back = Decode(in, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(in.AtEnd());
  EXPECT_TRUE(SameTree(v.get(), back.get()));
}

// Every buffer shorter than the encoding makes Write fail; an exact one succeeds.
TEST_P(PropertyValueEncoding, WriteFailsInEveryShorterBuffer) {
  const auto v = GetParam().make();
  const uint32_t size = v->EncodedSize();
  for (uint32_t n = 0; n < size; ++n) {
    // A block of exactly n bytes, so a memory checker would notice a write past its end. For n = 0
    // the pointer may be null, and Write has to fail there too.
    Bytes mem(n);
    ByteBuffer out(mem.data(), n);
    EXPECT_FALSE(v->Write(out)) << "buffer of " << n << " bytes";
    EXPECT_LE(out.Position(), n);
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, PropertyValueEncoding, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyValue, RawDataFillsAnExactBuffer) {
  RawDataValue v("abc");
  // 2 for the type code, 4 for the count and 3 for the text.
  ASSERT_EQ(v.EncodedSize(), 9u);
  uint8_t mem[9];
  ByteBuffer out(mem, 9);
  EXPECT_TRUE(v.Write(out));
  EXPECT_TRUE(out.AtEnd());
}

TEST(PropertyValue, StringOneByteShortStopsAfterTypeAndCount) {
  // The full encoding is 11 bytes and the buffer holds 10. After the six header bytes only four
  // are left for five characters, and Write copies none of them rather than a part, which the
  // untouched 0xEE shows.
  StringValue v("hello");
  Bytes mem(v.EncodedSize() - 1, 0xEE);
  ByteBuffer out(mem.data(), static_cast<uint32_t>(mem.size()));
  EXPECT_FALSE(v.Write(out));
  EXPECT_EQ(out.Position(), 6u);
  EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 6), Hex("0400 05000000"));
  EXPECT_EQ(mem[6], 0xEE);
}

TEST(PropertyValue, IntWithoutRoomForPayloadFails) {
  IntValue v(5);
  // One byte less than the ten an int needs: the type code goes in, then seven bytes remain for a
  // payload of eight.
  uint8_t mem[9];
  ByteBuffer out(mem, 9);
  EXPECT_FALSE(v.Write(out));
  EXPECT_EQ(out.Position(), 2u);
}

// ---- reading cut-off and corrupt input -------------------------------------------------

TEST(PropertyValueRead, NumberCutShortKeepsItsValue) {
  // Seven bytes where a number needs eight.
  const Bytes payload = Hex("01020304050607");
  IntValue i(77);
  ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
  EXPECT_FALSE(i.Read(in));
  EXPECT_EQ(i.Value, 77);
  EXPECT_EQ(in.Position(), 0u);
  // The failed read above consumed nothing, so the double meets the same seven bytes.
  DoubleValue d(2.5);
  EXPECT_FALSE(d.Read(in));
  EXPECT_EQ(d.Value, 2.5);
}

TEST(PropertyValueRead, StringCountBeyondInputFailsWithoutAllocating) {
  // Count 0xFFFFFFF0 with three bytes behind it.
  const Bytes payload = Hex("F0FFFFFF 616263");
  StringValue s;
  ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
  g_largest = 0;
  g_track = true;
  const bool ok = s.Read(in);
  g_track = false;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(s.Value.empty());
  EXPECT_EQ(in.Position(), 4u);
  // The limit is the seven bytes of input, so the count must be checked against what is left
  // before any room is made for it.
  EXPECT_LT(g_largest, payload.size());
}

TEST(PropertyValueRead, StringCountCutOffFailsAndZeroCountGivesEmpty) {
  const Bytes cut = Hex("0100");
  RawDataValue r;
  ByteBuffer in(cut.data(), 2);
  EXPECT_FALSE(r.Read(in));
  EXPECT_EQ(in.Position(), 0u);

  // A zero count is valid, and the byte behind it stays unread for whoever reads next.
  const Bytes zero = Hex("00000000 41");
  StringValue s;
  ByteBuffer in2(zero.data(), 5);
  EXPECT_TRUE(s.Read(in2));
  EXPECT_TRUE(s.Value.empty());
  EXPECT_EQ(in2.Position(), 4u);
}

TEST(PropertyValueRead, InvalidItemTypeFailsAndEmptiesTheList) {
  // Two items: an int, then type code 7.
  const Bytes payload = Hex("02000000 0200 0500000000000000 0700");
  auto list = CreateFromType(kValueList);
  ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
  // An unknown type code is fatal to the whole list, because nothing tells how long the item is
  // and where the next one starts.
  EXPECT_FALSE(list->Read(in));
  EXPECT_EQ(list->GetList()->Count(), 0u);  // the int was deleted (the ASan build checks)
}

TEST(PropertyValueRead, InvalidTypeCodesTable) {
  // 0x100 is stored as 00 01: a reader that swapped the bytes or looked at only one of them could
  // take it for code 1, a list.
  for (uint16_t code : {uint16_t{0}, uint16_t{6}, uint16_t{7}, uint16_t{0x100}, uint16_t{0xFFFF}}) {
    Bytes payload = Hex("01000000");
    payload.push_back(static_cast<uint8_t>(code));
    payload.push_back(static_cast<uint8_t>(code >> 8));
    ListValue list;
    ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_FALSE(list.Read(in)) << code;
    EXPECT_EQ(list.Count(), 0u);
  }
}

// The list reader goes on after an item whose own payload was cut short: the first
// string is added empty and the next type code comes right after its count field.
TEST(PropertyValueRead, ListGoesOnAfterItemCutShort) {
  // The first string claims 255 bytes while only seven follow its count. Those seven are left in
  // place and read as the second item, 2 + 4 + 1 bytes.
  const Bytes payload = Hex("02000000  0400 FF000000  0400 01000000 7A");
  ListValue list;
  ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
  EXPECT_TRUE(list.Read(in));
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.GetAt(0)->GetString(), "");
  EXPECT_EQ(list.GetAt(1)->GetString(), "z");
  EXPECT_TRUE(in.AtEnd());
}

TEST(PropertyValueRead, ListWithCutOffCountReadsAsEmpty) {
  const Bytes payload = Hex("0100");
  ListValue list;
  ByteBuffer in(payload.data(), 2);
  // A list takes a missing count as zero and succeeds, unlike a string or raw data, where the same
  // two bytes make Read fail.
  EXPECT_TRUE(list.Read(in));
  EXPECT_EQ(list.Count(), 0u);
}

// A huge item count with little input behind it stops at the end of the input and never
// reserves room for the count.
TEST(PropertyValueRead, HugeItemCountStopsAtEndOfInput) {
  // Three whole items follow the count. The read fails at the missing type code of the fourth, and
  // the three already read are dropped.
  Bytes payload = Hex("FFFFFFFF");
  for (int i = 0; i < 3; ++i) {
    const Bytes item = Hex("0200 0100000000000000");
    payload.insert(payload.end(), item.begin(), item.end());
  }
  ListValue list;
  ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
  g_largest = 0;
  g_track = true;
  const bool ok = list.Read(in);
  g_track = false;
  EXPECT_FALSE(ok);
  EXPECT_EQ(list.Count(), 0u);
  // Leaves room for the small items and the growing array of pointers, while reserving for
  // 0xFFFFFFFF items would go far beyond it.
  EXPECT_LT(g_largest, 4096u);
}

// Payload of a list nested `levels` deep (the list being read is level 1).
Bytes NestedLists(int levels) {
  // The outermost type code is left out because the caller has already made that list. Two levels
  // give 01000000 0100 00000000, and the length is 6 * (levels - 1) + 4.
  std::string p;
  writers::ByteWriter w(p);
  // Each outer level: a count of one item, then that item's type code (a list).
  for (int i = 1; i < levels; ++i) w.U32(1).U16(kValueList);
  w.U32(0);
  return AsBytes(p);
}

// Follows only the first item of each list, which is enough for what NestedLists builds. GetAt(0)
// of an empty list is null and ends the walk.
int Depth(const PropertyValue* v) {
  int d = 0;
  while (v && v->TypeCode == kValueList) {
    ++d;
    v = v->GetAt(0);
  }
  return d;
}

TEST(PropertyValueRead, NestingBound) {
  struct Case {
    int levels;
    bool ok;
  };
  // 256 lists, counting the one being read, is the deepest that is accepted; 257 is the first
  // refused. The last case would take 100000 nested calls if the reader had no bound.
  for (const Case c : {Case{4, true}, Case{256, true}, Case{257, false}, Case{100000, false}}) {
    const Bytes payload = NestedLists(c.levels);
    auto list = CreateFromType(kValueList);
    ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_EQ(list->Read(in), c.ok) << c.levels;
    if (c.ok) {
      EXPECT_EQ(Depth(list.get()), c.levels);
      EXPECT_TRUE(in.AtEnd());
    } else {
      EXPECT_EQ(list->GetList()->Count(), 0u) << c.levels;
    }
  }
}

// The bound holds inside a deeper tree as well: a failing list deep down fails every
// list above it, even though the lists otherwise ignore an item's result.
TEST(PropertyValueRead, TooDeepBranchFailsWholeTree) {
  // Two items: the int 9, which reads well, and a list whose payload is the 300 levels appended
  // below. The int must vanish with the rest.
  Bytes payload = Hex("02000000 0200 0900000000000000 0100");
  const Bytes deep = NestedLists(300);
  payload.insert(payload.end(), deep.begin(), deep.end());
  ListValue list;
  ByteBuffer in(payload.data(), static_cast<uint32_t>(payload.size()));
  EXPECT_FALSE(list.Read(in));
  EXPECT_EQ(list.Count(), 0u);
}

// ---- random trees ----------------------------------------------------------------------

std::unique_ptr<PropertyValue> RandomTree(std::mt19937_64& rng, int depth) {
  // Kinds 4 and 5 both make a list. Deeper than 4 only the four leaf kinds are drawn, so the
  // recursion ends with leaves at depth 5 at the latest.
  const int kind = static_cast<int>(rng() % (depth > 4 ? 4 : 6));
  auto bytes = [&rng] {
    std::string s(rng() % 20, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  switch (kind) {
    case 0:
      return std::make_unique<IntValue>(static_cast<int64_t>(rng()));
    case 1: {
      double d;
      // Arbitrary bits reach NaNs, infinities and denormals as well as ordinary numbers.
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      return std::make_unique<DoubleValue>(d);
    }
    case 2:
      return std::make_unique<StringValue>(bytes());
    case 3:
      return std::make_unique<RawDataValue>(bytes());
    default: {
      auto l = std::make_unique<ListValue>();
      const int n = static_cast<int>(rng() % 6);
      // The list owns its items by default, so release() hands each one over and nothing else may
      // delete it.
      for (int i = 0; i < n; ++i) l->Add(RandomTree(rng, depth + 1).release());
      return l;
    }
  }
}

TEST(PropertyValueProperty, RandomTreesRoundTrip) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 500; ++round) {
    auto list = std::make_unique<ListValue>();
    for (int i = 0; i < 4; ++i) list->Add(RandomTree(rng, 1).release());
    const uint32_t size = list->EncodedSize();
    Bytes mem(size + 3, 0xCC);  // spare bytes must stay untouched
    ByteBuffer out(mem.data(), static_cast<uint32_t>(mem.size()));
    ASSERT_TRUE(list->Write(out));
    ASSERT_EQ(out.Position(), size);
    ASSERT_EQ(mem[size], 0xCC);

    // The reader is given size bytes without the spare ones, so AtEnd below means that exactly the
    // encoding was consumed.
    ByteBuffer in(static_cast<const uint8_t*>(mem.data()), size);
    bool ok = false;
    const auto back = Decode(in, &ok);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(in.AtEnd());
    ASSERT_TRUE(SameTree(list.get(), back.get()));
  }
}

// A list held as its encoding in a shared image writes those bytes while unread, writes
// a short buffer as the list read from them would, and reads into that list once.
TEST(EncodedListValue, BehavesAsTheListReadFromItsBytes) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto list = std::make_unique<ListValue>();
    for (int i = 0; i < 3; ++i) list->Add(RandomTree(rng, 1).release());
    const Bytes encoded = Encode(*list);
    const uint32_t size = static_cast<uint32_t>(encoded.size());
    // The encoding, type code included, starts at offset 5 and is followed by one foreign byte, so
    // a wrong offset or length changes what is written.
    auto image = std::make_shared<Bytes>(5, 0xAB);  // the list stands after other bytes
    image->insert(image->end(), encoded.begin(), encoded.end());
    image->push_back(0xCD);

    EncodedListValue held(image, 5, size);
    EXPECT_EQ(held.TypeCode, kValueList);
    EXPECT_EQ(held.EncodedSize(), size);
    // Has to come before GetList() below; afterwards it would no longer test writing from the held
    // bytes.
    EXPECT_EQ(Encode(held), encoded);
    // Both start zeroed, so places that Write doesn't reach compare equal. Three items of at least
    // six bytes make size at least 24, so size - 1 can't wrap.
    Bytes shortHeld(size - 1, 0), shortList(size - 1, 0);
    ByteBuffer outHeld(shortHeld.data(), size - 1), outList(shortList.data(), size - 1);
    EXPECT_EQ(held.Write(outHeld), list->Write(outList));
    EXPECT_EQ(shortHeld, shortList);
    EXPECT_EQ(outHeld.Position(), outList.Position());

    ASSERT_TRUE(SameTree(held.GetList(), list.get()));
    EXPECT_TRUE(held.IsRead());
    EXPECT_EQ(held.GetAt(0), held.GetList()->GetAt(0));
    // After a change the held bytes are out of date, and Write must follow the list instead.
    held.Add(new IntValue(-1));
    list->Add(new IntValue(-1));
    EXPECT_EQ(Encode(held), Encode(*list));
  }
}

// Readers on several threads get the one list read (the TSan build checks the rest).
TEST(EncodedListValue, IsReadOnceWhateverTheThreads) {
  ListValue list;
  for (int i = 0; i < 1000; ++i) list.Emplace<IntValue>(i);
  auto image = std::make_shared<Bytes>(Encode(list));
  EncodedListValue held(image, 0, static_cast<uint32_t>(image->size()));
  std::vector<const PropertyValue*> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // Each thread writes only its own slot, so the vector needs no lock, and the joins come before
    // the slots are read. t is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] { seen[t] = held.GetAt(999); });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->GetInt(), 999);
  for (const PropertyValue* p : seen) EXPECT_EQ(p, seen[0]);
}

// Every prefix and many single-byte corruptions of valid encodings read without harm
// (the ASan build checks memory), and whatever was read encodes to its EncodedSize and
// reads back the same.
TEST(PropertyValueProperty, CutOffAndCorruptInputReadSafely) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 60; ++round) {
    auto tree = RandomTree(rng, 0);
    const Bytes good = Encode(*tree);
    std::vector<Bytes> inputs;
    // Proper prefixes only. Those of zero and one byte lack a whole type code, so Decode returns
    // null for them.
    for (size_t n = 0; n < good.size(); ++n) inputs.emplace_back(good.begin(), good.begin() + n);
    for (int k = 0; k < 30 && !good.empty(); ++k) {
      Bytes bad = good;
      bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
      inputs.push_back(bad);
    }
    for (const Bytes& input : inputs) {
      ByteBuffer in(input.data(), static_cast<uint32_t>(input.size()));
      const auto v = Decode(in);
      ASSERT_LE(in.Position(), input.size());
      if (!v) continue;
      // Runs even when Read failed: a partly read value must still be one that can be written.
      const Bytes again = Encode(*v);
      ByteBuffer in2(again.data(), static_cast<uint32_t>(again.size()));
      bool ok = false;
      const auto back = Decode(in2, &ok);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(SameTree(v.get(), back.get()));
    }
  }
}

// ---- interface -------------------------------------------------------------------------

TEST(PropertyValue, CreateFromTypeTable) {
  for (uint16_t code = 0; code < 8; ++code) {
    const auto v = CreateFromType(code);
    if (code < 1 || code > 5) {
      EXPECT_EQ(v, nullptr) << code;
      continue;
    }
    ASSERT_NE(v, nullptr) << code;
    EXPECT_EQ(v->TypeCode, code);
    // An empty value has its fixed part only: 2 + 8 for numbers, 2 + 4 for kinds with a count.
    EXPECT_EQ(v->EncodedSize(), code == kValueInt || code == kValueDouble ? 10u : 6u);
  }
  EXPECT_EQ(CreateFromType(0xFFFF), nullptr);
  const auto list = CreateFromType(kValueList);
  EXPECT_TRUE(list->GetList()->OwnsItems);
}

TEST(PropertyValue, AccessorOfWrongKindIsHarmless) {
  IntValue i(5);
  DoubleValue d(1.5);
  StringValue s("text");
  RawDataValue r("raw");
  ListValue l;
  const std::string other = "other";
  const int64_t n = 9;
  const double x = 3.0;

  EXPECT_FALSE(i.SetString(other));
  EXPECT_FALSE(i.SetRawData(other));
  EXPECT_FALSE(i.SetDouble(x));
  EXPECT_FALSE(s.SetInt(n));
  EXPECT_FALSE(s.SetRawData(other));
  EXPECT_FALSE(r.SetString(other));
  EXPECT_FALSE(d.SetInt(n));
  EXPECT_FALSE(l.SetInt(n));
  EXPECT_FALSE(l.SetReserved(1));
  EXPECT_EQ(i.Value, 5);
  EXPECT_EQ(s.Value, "text");
  EXPECT_EQ(r.Value, "raw");

  EXPECT_EQ(s.GetInt(), 0);
  EXPECT_EQ(i.GetDouble(), 0.0);
  EXPECT_EQ(i.GetString(), "");
  EXPECT_EQ(s.GetRawData(), "");
  EXPECT_EQ(r.GetString(), "");
  EXPECT_EQ(i.GetList(), nullptr);
  EXPECT_EQ(s.GetAt(0), nullptr);
  EXPECT_EQ(i.GetReserved(), 0);
  // s lives on the stack, so an Add that took ownership here would later free memory that never
  // came from the heap.
  i.Add(&s);  // does nothing on a non-list
  EXPECT_EQ(i.Value, 5);

  EXPECT_TRUE(i.SetInt(n));
  EXPECT_EQ(i.GetInt(), 9);
  EXPECT_TRUE(d.SetDouble(x));
  EXPECT_EQ(d.GetDouble(), 3.0);
  // The argument refers to the value's own string, so a setter that cleared before copying would
  // lose the text.
  EXPECT_TRUE(s.SetString(s.Value));  // assignment to itself keeps the value
  EXPECT_EQ(s.GetString(), "text");
  EXPECT_TRUE(r.SetRawData(other));
  EXPECT_EQ(r.GetRawData(), "other");
  EXPECT_EQ(l.GetList(), &l);
}

TEST(PropertyValue, GetAtAndOwnership) {
  // Items on the stack: a non-owning list must only drop the pointers (a delete here
  // would show in the ASan build).
  IntValue a(1), b(2);
  {
    ListValue borrowed(false);
    borrowed.Add(&a);
    borrowed.Add(&b);
    EXPECT_EQ(borrowed.GetAt(1), &b);
    EXPECT_EQ(borrowed.GetAt(2), nullptr);
    // A header of 6 and two ints of 10 each.
    EXPECT_EQ(borrowed.EncodedSize(), 26u);
  }
  EXPECT_EQ(a.Value + b.Value, 3);

  ListValue owner;
  owner.Add(new StringValue("x"));
  owner.Add(new ListValue());
  EXPECT_EQ(owner.GetAt(0)->GetString(), "x");
  // The largest index, where a bounds check that added one to it would wrap to zero and let it
  // through.
  EXPECT_EQ(owner.GetAt(0xFFFFFFFF), nullptr);
}

}  // namespace
}  // namespace qv::test
