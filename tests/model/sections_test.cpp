/*
 * Checks how the sections of a context file are laid out byte by byte, and how ConvertWith turns
 * two section builders into the three property maps. The first tests write single entries and
 * sections and compare them with literal bytes or with what the independent decoder reads. The
 * middle ones run the driver with small hand-made builders, to see what a failed builder or a bad
 * value leaves in the maps. The last convert whole HTTP and BitTorrent samples and require the
 * same file from the built bytes, from a reload and from the maps.
 */
#include "model/sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/context_file.h"
#include "model/download_context.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"
#include "writers/context_image.h"
#include "writers/http_config_writer.h"

namespace qv::test {
namespace {

using writers::CtxSection;
using writers::CtxValue;

std::string Str(const SectionBuffer& s) {
  return std::string(s.bytes.begin(), s.bytes.end());
}

// Decodes one section with the strict independent decoder (which checks that the stored
// length matches what the entries take).
CtxSection Decode(const SectionBuffer& s) {
  writers::ContextImage image;
  std::string why;
  // EXPECT and not ASSERT, since this function returns a value. After a failed decode value_or
  // below yields an empty section, so callers fail on their comparisons instead of reading an
  // absent optional.
  EXPECT_TRUE(writers::DecodeContextImage(writers::EncodeContextImage({Str(s)}, 1), image, &why))
      << why;
  return image.sections[0].value_or(CtxSection());
}

TEST(Sections, EmptySectionIsEightBytes) {
  SectionBuffer s;
  BuildEmptySection(s);
  // A length of 4, which counts just the entry count after it, and then a count of zero.
  EXPECT_EQ(Str(s), std::string("\x04\0\0\0\0\0\0\0", 8));
  EXPECT_TRUE(s.cursor.AtEnd());
}

TEST(Sections, ConstantEntriesHaveTheirFixedEncodings) {
  // An integer entry takes 2 + 2 + 8 bytes; an empty string or list takes 2 + 2 + 4. The buffer
  // has no spare byte, so AtEnd also proves the sizes.
  std::vector<uint8_t> bytes(12 + 8 + 8);
  ByteBuffer b(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // A negative value shows the sign carried through all eight little-endian bytes: -2 is fe
  // followed by seven ff.
  PutIntEntry(b, 3, -2);
  PutEmptyStringEntry(b, 4);
  PutEmptyListEntry(b, 5);
  EXPECT_TRUE(b.AtEnd());
  const std::string expected = std::string("\x03\0\x02\0\xfe\xff\xff\xff\xff\xff\xff\xff", 12) +
                               std::string("\x04\0\x04\0\0\0\0\0", 8) +
                               std::string("\x05\0\x01\0\0\0\0\0", 8);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST(Sections, PutValueEntryReportsTheWrite) {
  StringValue value("abc");
  // The entry's number takes 2 bytes and the value 9: type 2, length 4 and the three letters.
  std::vector<uint8_t> bytes(2 + 9);
  ByteBuffer exact(bytes.data(), 11);
  EXPECT_TRUE(PutValueEntry(exact, 7, value));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("\x07\0\x04\0\x03\0\0\0abc", 11));
  // The buffer ends one byte before the text does, and the write has to report that through its
  // result.
  ByteBuffer shortBy1(bytes.data(), 10);
  EXPECT_FALSE(PutValueEntry(shortBy1, 7, value));
}

TEST(Sections, RangeItemHoldsOffsetAndLengthAsSignedInts) {
  ListValue list;
  // Offsets and lengths are unsigned in the call but stored as signed 64-bit integers, so the
  // largest unsigned value reads back as -1.
  AddRangeItem(list, 4096, ~uint64_t{0});
  ASSERT_EQ(list.Count(), 1u);
  ListValue* item = list.GetAt(0)->GetList();
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->Count(), 2u);
  EXPECT_TRUE(item->OwnsItems);
  EXPECT_EQ(item->GetAt(0)->TypeCode, kValueInt);
  EXPECT_EQ(item->GetAt(0)->GetInt(), 4096);
  EXPECT_EQ(item->GetAt(1)->GetInt(), -1);
}

TEST(Sections, CommonSectionWithEmptyListsIs116Bytes) {
  ListValue files, ranges, sources;
  SectionBuffer s;
  EXPECT_TRUE(BuildCommonSection(s, -1, 10, files, 0xFFFFFFFFu, 20, ranges, 30, 40, 50, sources));
  // 8 bytes of header, seven integers of 12 and three empty lists of 8 make 116; the stored length
  // leaves out its own four bytes, hence 112 below.
  ASSERT_EQ(s.bytes.size(), 116u);
  EXPECT_TRUE(s.cursor.AtEnd());
  CtxSection decoded = Decode(s);
  EXPECT_EQ(decoded.storedLength, 112u);
  EXPECT_EQ(decoded.entries,
            CtxSection::Numbered({CtxValue::Int(-1), CtxValue::Int(10), CtxValue::List(),
                                  CtxValue::Int(0xFFFFFFFF), CtxValue::Int(20), CtxValue::List(),
                                  CtxValue::Int(30), CtxValue::Int(40), CtxValue::Int(50),
                                  CtxValue::List()})
                .entries);
}

TEST(Sections, CommonSectionIsSizedExactlyForItsLists) {
  ListValue files, ranges, sources;
  auto* file = files.Emplace<ListValue>();
  file->Emplace<StringValue>("a.zip");
  file->Emplace<IntValue>(8192);
  AddRangeItem(ranges, 0, 4096);
  // 2^64 - 2 as an offset, which must come back as -2 in entry 6.
  AddRangeItem(ranges, ~uint64_t{0} - 1, 1);
  auto* source = sources.Emplace<ListValue>();
  source->Emplace<StringValue>("http://mirror/");
  AddRangeItem(*source->Emplace<ListValue>(), 4096, 4096);

  SectionBuffer s;
  ASSERT_TRUE(
      BuildCommonSection(s, 1, 8192, files, 7, 4097, ranges, 4097, 4096, 1ull << 40, sources));
  // 98 is the 116 bytes of a section with empty lists less 6 for each of the three, since
  // EncodedSize counts a list's type and count itself.
  EXPECT_EQ(s.bytes.size(),
            98u + files.EncodedSize() + ranges.EncodedSize() + sources.EncodedSize());
  EXPECT_TRUE(s.cursor.AtEnd());
  CtxSection decoded = Decode(s);
  ASSERT_EQ(decoded.entries.size(), 10u);
  // Find goes by the entry's number, which starts at 1, so 3 is the value that a loaded map holds
  // at key 2.
  EXPECT_EQ(*decoded.Find(3),
            CtxValue::List({CtxValue::List({CtxValue::Str("a.zip"), CtxValue::Int(8192)})}));
  EXPECT_EQ(*decoded.Find(6),
            CtxValue::List({CtxValue::List({CtxValue::Int(0), CtxValue::Int(4096)}),
                            CtxValue::List({CtxValue::Int(-2), CtxValue::Int(1)})}));
  // 2^40 doesn't fit in 32 bits, so a narrowed value would show here.
  EXPECT_EQ(*decoded.Find(9), CtxValue::Int(int64_t{1} << 40));
  EXPECT_EQ(*decoded.Find(10),
            CtxValue::List({CtxValue::List(
                {CtxValue::Str("http://mirror/"),
                 CtxValue::List({CtxValue::List({CtxValue::Int(4096), CtxValue::Int(4096)})})})}));
}

// The driver: section 2 is built only after section 1 succeeded, and the load runs
// whatever the builders returned.
TEST(Sections, ConvertLoadsAllThreeSections) {
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  context.Image.ChangeMaps()[0][3] = std::make_unique<IntValue>(1);  // replaced by the load
  ListValue empty;
  bool ok = ConvertWith(
      context,
      [](SectionBuffer& s1) {
        // A section written by hand: the length 16 covers the count (4) and one integer entry
        // (12). Its entry number 1 becomes key 0 in map 1.
        s1.Allocate(8 + 12);
        s1.cursor.PutU32(16);
        s1.cursor.PutU32(1);
        PutIntEntry(s1.cursor, 1, 42);
        return true;
      },
      [&](SectionBuffer& s2) {
        return BuildCommonSection(s2, 2, 0, empty, 0, 0, empty, 0, 0, 0, empty);
      });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(context.Image.Maps()[0].empty());
  ASSERT_EQ(context.Image.Maps()[1].size(), 1u);
  EXPECT_EQ(context.Image.Maps()[1].at(0)->GetInt(), 42);
  EXPECT_EQ(context.Image.Maps()[2].size(), 10u);
  // The 2 given to BuildCommonSection as its first value is what the context reports as its task
  // type.
  EXPECT_EQ(context.GetTaskType(), 2u);
  ASSERT_EQ(context.Image.Maps()[2].count(9), 1u);
  EXPECT_EQ(context.Image.Maps()[2].at(9)->TypeCode, kValueList);
  EXPECT_EQ(context.Image.SectionFlags(), 7u);
}

TEST(Sections, FailedSectionOneLeavesMap2EmptyAndNoTaskType) {
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  bool built2 = false;
  bool ok = ConvertWith(
      context,
      [](SectionBuffer& s1) {
        // The bytes form a valid empty section and just the result says false, so the test
        // isolates what the driver does with that result.
        BuildEmptySection(s1);
        return false;
      },
      [&](SectionBuffer&) { return built2 = true; });
  EXPECT_TRUE(ok);  // an empty third section loads as an empty map
  EXPECT_FALSE(built2);
  EXPECT_TRUE(context.Image.Maps()[2].empty());
  // With map 2 empty there is no first value to take a type from, and the type reads as 0.
  EXPECT_EQ(context.GetTaskType(), 0u);
}

TEST(Sections, ConvertWithABadValueFailsWithEmptyMaps) {
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  // An old value in map 1, so that the empty maps at the end show it was dropped and not kept
  // after the failure.
  context.Image.ChangeMaps()[1][0] = std::make_unique<IntValue>(1);
  bool ok = ConvertWith(
      context,
      [](SectionBuffer& s1) {
        s1.Allocate(8 + 4);
        // 8 is right for a count and a four-byte entry, so the load can't stop at the length and
        // has to reach the unknown type.
        s1.cursor.PutU32(8);
        s1.cursor.PutU32(1);
        s1.cursor.PutU16(1);
        s1.cursor.PutU16(9);  // no such type
        return true;
      },
      [](SectionBuffer& s2) {
        BuildEmptySection(s2);
        return true;
      });
  EXPECT_FALSE(ok);
  for (const PropertyMap& map : context.Image.Maps()) EXPECT_TRUE(map.empty());
}

// What a conversion writes is what the file read back through the full check and
// written from its maps gives, and what its own maps give once every list is read.
void ExpectWrittenAsTheMaps(DownloadContext& context, const qv::test::TempDir& dir) {
  // Without a built file the first write would come from the maps too, and comparing it with the
  // last one would prove nothing.
  ASSERT_NE(context.Image.BuiltFile(), nullptr);
  context.Loaded = true;
  ASSERT_TRUE(WriteContextFile(context, qv::test::U16(dir / "built.cfg")));
  std::vector<uint8_t> built = qv::test::ReadFile(dir / "built.cfg");

  DownloadContext read(u"a.np", u"a.np.cfg", u"");
  ByteBuffer cursor(built.data(), static_cast<uint32_t>(built.size()));
  ASSERT_TRUE(LoadContextImage(read.Image, cursor).ok());
  read.Loaded = true;
  ASSERT_TRUE(WriteContextFile(read, qv::test::U16(dir / "read.cfg")));
  EXPECT_EQ(qv::test::ReadFile(dir / "read.cfg"), built);

  // Must come after built.cfg is written: from here on the context has just its maps to write
  // from.
  context.Image.ReleaseBuiltFile();
  for (const PropertyMap& map : context.Image.Maps()) {
    // Called for its effect, which is to have the list's items read, so the result is dropped. The
    // loop doesn't look at the type first, so integers and strings get the call as well.
    for (const auto& [key, value] : map) value->GetList();
  }
  ASSERT_TRUE(WriteContextFile(context, qv::test::U16(dir / "maps.cfg")));
  EXPECT_EQ(qv::test::ReadFile(dir / "maps.cfg"), built);
}

TEST(Sections, HttpConversionWritesWhatItsMapsWrite) {
  const writers::HttpConfig records[] = {writers::HttpConfig(), writers::RealisticHttpConfig()};
  for (const writers::HttpConfig& record : records) {
    // A new folder for each record, because the helper writes the same three file names every
    // time.
    qv::test::TempDir dir;
    DownloadContext context(u"a.zip.np", u"a.zip.np.cfg", u"");
    const std::vector<uint8_t> bytes = qv::test::AsBytes(writers::WriteHttpConfig(record));
    ASSERT_TRUE(ImportHttpTask(context, bytes.data(), static_cast<uint32_t>(bytes.size())));
    ExpectWrittenAsTheMaps(context, dir);
  }
}

TEST(Sections, BtConversionWritesWhatItsMapsWrite) {
  qv::test::TempDir dir;
  // The sample gets a subfolder of its own, apart from the files the helper writes into dir.
  writers::BtSample sample = writers::MakeBtSample(dir.path() / "bt");
  ASSERT_TRUE(writers::WriteBtSample(sample));
  const auto& layout = sample.layout;
  DownloadContext context(qv::test::U16(layout.temps[0].Legacy()),
                          qv::test::U16(layout.LegacyConfig()), qv::test::U16(layout.torrentPath));
  const std::vector<uint8_t> bytes = qv::test::ReadFile(layout.LegacyConfig());
  ASSERT_TRUE(ImportBtTask(context, bytes.data(), static_cast<uint32_t>(bytes.size())));
  ExpectWrittenAsTheMaps(context, dir);
}

}  // namespace
}  // namespace qv::test
