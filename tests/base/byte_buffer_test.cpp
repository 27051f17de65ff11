#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The copies sit behind a bounds test that fails in these tests; GCC cannot follow that
// and warns about the copy it would do on the other branch.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"

TEST(ByteBuffer, ScalarsAreLittleEndianImages) {
  Bytes mem(1 + 2 + 4 + 8 + 8 + 8);
  ByteBuffer out(mem.data(), static_cast<uint32_t>(mem.size()));
  ASSERT_TRUE(out.PutU8(0xAB));
  ASSERT_TRUE(out.PutU16(0x0102));
  ASSERT_TRUE(out.PutU32(0x03040506));
  ASSERT_TRUE(out.PutU64(0x0708090A0B0C0D0Eull));
  ASSERT_TRUE(out.PutI64(-2));
  ASSERT_TRUE(out.PutDouble(1.0));
  EXPECT_TRUE(out.AtEnd());
  const Bytes expected = {0xAB,                                             // u8
                          0x02, 0x01,                                       // u16
                          0x06, 0x05, 0x04, 0x03,                           // u32
                          0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07,   // u64
                          0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // i64 -2
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};  // 1.0
  EXPECT_EQ(mem, expected);

  ByteBuffer in(static_cast<const uint8_t*>(mem.data()), static_cast<uint32_t>(mem.size()));
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double d = 0;
  ASSERT_TRUE(in.GetU8(u8) && in.GetU16(u16) && in.GetU32(u32) && in.GetU64(u64) &&
              in.GetI64(i64) && in.GetDouble(d));
  EXPECT_EQ(u8, 0xAB);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x03040506u);
  EXPECT_EQ(u64, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(in.Remaining(), 0u);
}

// A get that does not fit copies nothing, keeps Position and leaves its destination alone;
// a put that does not fit leaves the bytes and Position alone.
TEST(ByteBuffer, ItemThatDoesNotFitChangesNothing) {
  Bytes mem = {1, 2, 3, 4, 5, 6, 7};
  ByteBuffer buf(mem.data(), 7);
  ASSERT_TRUE(buf.Skip(4));

  uint32_t u32 = 0xDEADBEEF;
  uint64_t u64 = 42;
  std::string s = "keep";
  uint8_t raw[4] = {9, 9, 9, 9};
  EXPECT_FALSE(buf.GetU64(u64));
  EXPECT_FALSE(buf.GetU32(u32));
  EXPECT_FALSE(buf.GetString(s, 4));
  EXPECT_FALSE(buf.GetBytes(raw, 4));
  EXPECT_EQ(buf.View(4), nullptr);
  EXPECT_EQ(u64, 42u);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(raw[0], 9);
  EXPECT_EQ(buf.Position(), 4u);

  EXPECT_FALSE(buf.PutU32(0));
  EXPECT_FALSE(buf.PutBytes("abcd", 4));
  EXPECT_EQ(mem, Bytes({1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(buf.Position(), 4u);

  // The exact remainder still fits.
  uint8_t three[3];
  EXPECT_TRUE(buf.GetBytes(three, 3));
  EXPECT_TRUE(buf.AtEnd());
  EXPECT_TRUE(buf.GetBytes(three, 0));
}

// The bounds test must not wrap: Position + n computed in 32 bits would let a huge item
// "fit" near the end of a large buffer. Only Fits/Skip/Seek run here, which never touch
// the (deliberately small) memory behind the cursor.
TEST(ByteBuffer, BoundsTestDoesNotOverflow) {
  uint8_t byte = 0;
  const uint32_t big = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint32_t size;
    uint32_t position;
    uint64_t n;
    bool fits;
  };
  const Case cases[] = {
      {big, big - 16, 16, true},
      {big, big - 16, 17, false},
      {big, big - 16, 0x20, false},  // 32-bit sum wraps to 0x10
      {big, big - 16, uint64_t{1} << 32, false},
      {big, 0, big, true},
      {big, 0, uint64_t{big} + 1, false},
      {10, 10, 0, true},
      {10, 10, 1, false},
      {10, 0, std::numeric_limits<uint64_t>::max(), false},
  };
  for (const Case& c : cases) {
    ByteBuffer buf(&byte, c.size);
    ASSERT_TRUE(buf.Seek(c.position));
    EXPECT_EQ(buf.Fits(c.n), c.fits) << c.size << " " << c.position << " " << c.n;
    EXPECT_EQ(buf.Skip(c.n), c.fits);
    EXPECT_EQ(buf.Position(), c.fits ? c.position + c.n : c.position);
  }
}

TEST(ByteBuffer, SeekStaysWithinSizeAndNullDataHasNoBytes) {
  uint8_t mem[8] = {};
  ByteBuffer buf(mem, 8);
  EXPECT_TRUE(buf.Seek(8));
  EXPECT_FALSE(buf.Seek(9));
  EXPECT_EQ(buf.Position(), 8u);

  ByteBuffer none(static_cast<uint8_t*>(nullptr), 100);
  EXPECT_EQ(none.Size(), 0u);
  uint8_t b = 7;
  EXPECT_FALSE(none.GetU8(b));
  EXPECT_EQ(b, 7);
}

TEST(ByteBuffer, GetStringAndViewTakeBytesAsTheyAre) {
  const uint8_t mem[] = {'a', 0, 'b', 0xFF, 'c'};
  ByteBuffer buf(mem, sizeof mem);
  std::string s = "old";
  ASSERT_TRUE(buf.GetString(s, 4));
  EXPECT_EQ(s, std::string("a\0b\xFF", 4));
  const uint8_t* v = buf.View(1);
  ASSERT_EQ(v, mem + 4);
  EXPECT_TRUE(buf.AtEnd());
}

}  // namespace
}  // namespace qv::test
