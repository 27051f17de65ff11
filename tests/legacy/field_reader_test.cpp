// The field reader under the legacy readers: the first failure is kept, later reads
// fail without replacing it.
#include "legacy/field_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv::test {
namespace {

TEST(FieldReader, ReadsInOrderUntilAFieldIsCutOff) {
  const uint8_t bytes[] = {1, 0, 0, 0, 2, 3, 4};
  FieldReader in(bytes, sizeof bytes);
  uint32_t word = 0;
  uint16_t half = 0;
  ASSERT_TRUE(in.Get(word, "word"));
  EXPECT_EQ(word, 1u);
  ASSERT_TRUE(in.Get(half, "half"));
  EXPECT_EQ(half, 0x0302u);
  EXPECT_FALSE(in.Failed());
  EXPECT_EQ(DescribeReadError(in.Error()), "");

  EXPECT_FALSE(in.Get(word, "second word"));
  EXPECT_EQ(word, 1u);  // a failed read leaves its destination alone
  EXPECT_EQ(in.Position(), 6u);
  EXPECT_EQ(DescribeReadError(in.Error()), "offset 6: second word (needs 4 bytes, 1 left)");
}

// Once a read failed, every later one fails, even one that would fit, and the first
// failure stays: a reader may chain reads and look once.
TEST(FieldReader, FirstFailureIsSticky) {
  const uint8_t bytes[8] = {};
  const struct {
    const char* name;
    bool (*after)(FieldReader&);
  } laterCalls[] = {
      {"a byte that fits",
       [](FieldReader& in) {
         uint8_t b = 0;
         return in.Get(b, "byte");
       }},
      {"a string",
       [](FieldReader& in) {
         std::string s;
         return in.GetString(s, 1, "text");
       }},
      {"an array",
       [](FieldReader& in) {
         std::array<uint8_t, 2> a{};
         return in.GetArray(a, "array");
       }},
      {"a view", [](FieldReader& in) { return in.View(1, "view") != nullptr; }},
      {"a skip", [](FieldReader& in) { return in.Skip(1, "skip"); }},
      {"a need", [](FieldReader& in) { return in.Need(1, "need"); }},
      {"a broken rule", [](FieldReader& in) { return in.Reject(0, "rule", "broken", "text"); }},
  };
  for (const auto& c : laterCalls) {
    SCOPED_TRACE(c.name);
    FieldReader in(bytes, sizeof bytes);
    ASSERT_TRUE(in.Skip(6, "start"));
    uint32_t word = 0;
    ASSERT_FALSE(in.Get(word, "word"));
    const std::string first = DescribeReadError(in.Error());
    EXPECT_EQ(first, "offset 6: word (needs 4 bytes, 2 left)");
    EXPECT_FALSE(c.after(in));
    EXPECT_EQ(DescribeReadError(in.Error()), first);
    EXPECT_EQ(in.Error().Message, nullptr);
    EXPECT_EQ(in.Position(), 6u);
  }
}

TEST(FieldReader, BrokenRuleKeepsItsPlaceAndText) {
  const uint8_t bytes[20] = {};
  FieldReader in(bytes, sizeof bytes);
  uint32_t word = 0;
  ASSERT_TRUE(in.Get(word, "length"));
  EXPECT_FALSE(in.Reject(0, "length", "is 0", "older text"));
  EXPECT_EQ(DescribeReadError(in.Error()), "offset 0: length (is 0)");
  EXPECT_EQ(in.Error().Left, 20u);
  EXPECT_STREQ(in.Error().Message, "older text");
  EXPECT_FALSE(in.Get(word, "next"));
  EXPECT_STREQ(in.Error().Field, "length");
}

// A list checked against the file before anything is reserved fails as its read would.
TEST(FieldReader, NeedFailsLikeTheReadWithoutMoving) {
  const uint8_t bytes[10] = {};
  FieldReader in(bytes, sizeof bytes);
  EXPECT_TRUE(in.Need(10, "list"));
  EXPECT_FALSE(in.Need(uint64_t{0xFFFFFFFF} * 16, "list"));
  EXPECT_EQ(in.Position(), 0u);
  EXPECT_EQ(DescribeReadError(in.Error()), "offset 0: list (needs 68719476720 bytes, 10 left)");
}

TEST(FieldReader, SkipAtMostStopsAtTheEndWithoutFailing) {
  const uint8_t bytes[5] = {};
  FieldReader in(bytes, sizeof bytes);
  in.SkipAtMost(3);
  EXPECT_EQ(in.Position(), 3u);
  in.SkipAtMost(uint64_t{1} << 40);
  EXPECT_EQ(in.Position(), 5u);
  EXPECT_FALSE(in.Failed());
}

// A block counts against its declared length and its file at once: a field the block
// cannot hold breaks the block's rule (or is left unread), a field the file cuts off
// fails with the file's offsets, and a block inside another shares its position.
TEST(FieldReader, BlockBoundsItsReadsByItsLengthAndTheFile) {
  const uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0};
  {
    SCOPED_TRACE("a field beyond the block");
    FieldReader in(bytes, sizeof bytes);
    BlockReader block = in.Block(6, "beyond the block");
    uint32_t word = 0;
    ASSERT_TRUE(block.Get(word, "first"));
    EXPECT_EQ(block.Left(), 2u);
    EXPECT_TRUE(block.GetIfFits(word, "unread"));
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(in.Position(), 4u);
    EXPECT_FALSE(block.Get(word, "second", "older text"));
    EXPECT_EQ(DescribeReadError(in.Error()), "offset 4: second (beyond the block)");
    EXPECT_STREQ(in.Error().Message, "older text");
  }
  {
    SCOPED_TRACE("a block longer than the file");
    FieldReader in(bytes, sizeof bytes);
    BlockReader block = in.Block(100, "beyond the block");
    std::string text;
    ASSERT_TRUE(block.GetString(text, 8, "text"));
    uint32_t word = 0;
    EXPECT_FALSE(block.GetIfFits(word, "cut word"));
    EXPECT_EQ(DescribeReadError(in.Error()), "offset 8: cut word (needs 4 bytes, 2 left)");
  }
  {
    SCOPED_TRACE("a block inside a block");
    FieldReader in(bytes, sizeof bytes);
    BlockReader outer = in.Block(10, "beyond the outer block");
    uint32_t word = 0;
    ASSERT_TRUE(outer.Get(word, "outer word"));
    BlockReader inner = outer.Block(4, "beyond the inner block");
    ASSERT_TRUE(inner.Get(word, "inner word"));
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(inner.Left(), 0u);
    EXPECT_EQ(outer.Left(), 2u);
    std::array<uint8_t, 2> tail{};
    EXPECT_FALSE(inner.GetArray(tail, "tail"));
    EXPECT_EQ(DescribeReadError(in.Error()), "offset 8: tail (beyond the inner block)");
  }
}

// Ranges are read as stored, in file order; a cut one fails at its own field.
TEST(FieldReader, GetRangesReadsAsStoredAndFailsAtTheCutField) {
  std::vector<uint8_t> bytes;
  for (uint64_t v : {uint64_t{7}, ~uint64_t{0}, uint64_t{3}, uint64_t{0}}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  bytes.resize(bytes.size() + 12);
  FieldReader in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::vector<ByteRange> out;
  ASSERT_TRUE(in.GetRanges(2, out, "offset", "length"));
  EXPECT_EQ(out, (std::vector<ByteRange>{{7, ~uint64_t{0}}, {3, 0}}));
  EXPECT_FALSE(in.GetRanges(uint64_t{1} << 40, out, "offset", "length"));
  EXPECT_EQ(out.size(), 2u);  // a range cut off is not appended
  EXPECT_EQ(DescribeReadError(in.Error()), "offset 40: length (needs 8 bytes, 4 left)");
}

TEST(FieldReader, NullDataHasNoBytes) {
  FieldReader in(nullptr, 100);
  uint8_t b = 0;
  EXPECT_FALSE(in.Get(b, "first byte"));
  EXPECT_EQ(DescribeReadError(in.Error()), "offset 0: first byte (needs 1 byte, 0 left)");
}

}  // namespace
}  // namespace qv::test
