// HTTP/FTP conversion: from .np.cfg bytes (written by the independent writer) to the three maps,
// and the context file the commit writes, read back with the independent decoder.
#include "model/http_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/import_job.h"
#include "model/download_context.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/context_image.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"

namespace qv::test {
namespace {

using writers::CtxValue;
using writers::HttpConfig;

// The independent decoder's value form of a property, so whole lists compare at once.
CtxValue ToCtx(const PropertyValue& v) {
  // The switch goes by TypeCode alone, and a code it doesn't list falls through to the failure
  // below. Lists recurse, so a range inside a source inside a list is converted down to its last
  // integer.
  switch (v.TypeCode) {
    case kValueInt:
      return CtxValue::Int(v.GetInt());
    case kValueString:
      return CtxValue::Str(v.GetString());
    case kValueRawData:
      return CtxValue::Raw(v.GetRawData());
    case kValueDouble:
      return CtxValue::Double(v.GetDouble());
    case kValueList: {
      std::vector<CtxValue> items;
      for (const PropertyValue* item : const_cast<PropertyValue&>(v).GetList()->Items)
        items.push_back(ToCtx(*item));
      return CtxValue::List(std::move(items));
    }
  }
  // A non-fatal failure: this function returns a value, so ASSERT can't be used here. The default
  // CtxValue lets the caller's comparison go on and print its lists.
  ADD_FAILURE() << "unknown type " << v.TypeCode;
  return {};
}

std::vector<CtxValue> MapValues(const PropertyMap& map) {
  std::vector<CtxValue> out;
  uint16_t expectedKey = 0;
  // The walk expects keys 0, 1, 2, ... without a gap. With keys 0, 2, 3 the counter stands at 1
  // when key 2 comes, so keys 2 and 3 are both reported.
  for (const auto& [key, value] : map) {
    EXPECT_EQ(key, expectedKey++) << "keys are the entries' positions";
    out.push_back(ToCtx(*value));
  }
  return out;
}

// Numbers the lines from 1, as the entries are numbered in the file, so the value at map key 5 is
// printed as "6:".
std::string Describe(const std::vector<CtxValue>& values) {
  std::string s;
  for (size_t i = 0; i < values.size(); ++i)
    s += std::to_string(i + 1) + ": " + values[i].Describe() + "\n";
  return s;
}

CtxValue S(const std::string& s) {
  return CtxValue::Str(s);
}
// Takes 64 signed bits, so I(0xFFFFFFFF) means 4294967295 and not -1.
CtxValue I(int64_t v) {
  return CtxValue::Int(v);
}
CtxValue L(std::vector<CtxValue> items = {}) {
  return CtxValue::List(std::move(items));
}
// The second number is a length, not an end: R(700416, 495616) covers the bytes up to 1196032.
CtxValue R(int64_t offset, int64_t length) {
  return L({I(offset), I(length)});
}

std::string Pattern(uint8_t seed) {
  // RealisticHttpConfig uses these hash bytes.
  std::string s(20, '\0');
  // Bytes rise by 7 from seed * 31 + 1, so seed 1 gives 32, 39, ... up to 165. The largest, 227
  // for seed 3, still fits a byte. The formula must stay in step with the sample's, or map 1 stops
  // matching.
  for (size_t i = 0; i < 20; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + 1);
  return s;
}

#if defined(_WIN32)
// The tests hand over the config's bytes from memory and use these paths just as names. The
// expected file name "a.zip" is the data path's last part without ".np".
const std::u16string kDataPath = u"D:\\dl\\a.zip.np";
const std::u16string kConfigPath = u"D:\\dl\\a.zip.np.cfg";
#else
const std::u16string kDataPath = u"/dl/a.zip.np";
const std::u16string kConfigPath = u"/dl/a.zip.np.cfg";
#endif

bool Import(DownloadContext& context, const HttpConfig& cfg) {
  const std::vector<uint8_t> bytes = qv::test::AsBytes(writers::WriteHttpConfig(cfg));
  return ImportHttpTask(context, bytes.data(), static_cast<uint32_t>(bytes.size())).ok();
}

// Map 1 and map 2 of RealisticHttpConfig, stated by hand.
std::vector<CtxValue> RealisticMap1() {
  // Absent texts still take their place as empty strings, since an entry is known by its position.
  // The list pairs a block's index with its 20-byte hash; the indexes 0, 3 and 7 show that gaps
  // between blocks are kept.
  return {
      S("http://example.com/files/a.zip"),
      S("http://example.com/downloads"),
      S(""),
      I(0),
      S(""),
      S(""),
      L({L({I(0), S(Pattern(1))}), L({I(3), S(Pattern(2))}), L({I(7), S(Pattern(3))})}),
  };
}

// Entries 5 and 7 are both the sum after trimming, 1388544. Entry 9 is 1397152, which equals the
// sum before trimming, 300000 + 500000 + 597152, so trimming must not touch it. Entry 8 is the
// block size times the three hashes, 786432.
std::vector<CtxValue> RealisticMap2() {
  // Received before trimming: [0, 300000), [700000, 1200000), [1500000, 2097152).
  // Trimmed to 4 KiB: [0, 299008), [700416, 1196032), [1503232, 2097152).
  // The mirror's (5000, 3000) is no longer than 4096 bytes and stays as it is.
  return {
      I(1),
      I(2097152),
      L({L({S("a.zip"), I(2097152)})}),
      I(1000),
      I(299008 + 495616 + 593920),
      L({R(0, 299008), R(700416, 495616), R(1503232, 593920)}),
      I(299008 + 495616 + 593920),
      I(3 * 262144),
      I(1397152),
      L({
          L({S("http://example.com/files/a.zip"), L({R(0, 299008), R(700416, 495616)})}),
          L({S("http://mirror.example.net/a.zip"), L({R(5000, 3000), R(1503232, 593920)})}),
      }),
  };
}

TEST(HttpConversion, RealisticRecordFillsBothMaps) {
  DownloadContext context(kDataPath, kConfigPath, u"");
  ASSERT_TRUE(Import(context, writers::RealisticHttpConfig()));

  EXPECT_TRUE(context.Image.Maps[0].empty());
  EXPECT_EQ(MapValues(context.Image.Maps[1]), RealisticMap1())
      << Describe(MapValues(context.Image.Maps[1]));
  EXPECT_EQ(MapValues(context.Image.Maps[2]), RealisticMap2())
      << Describe(MapValues(context.Image.Maps[2]));
  // The task type agrees with the first value of map 2, the 1 at key 0.
  EXPECT_EQ(context.GetTaskType(), 1u);
}

TEST(HttpConversion, EmptyRecordGivesTheSixtyEightByteSection) {
  HttpTaskRecord record;
  SectionBuffer s1;
  ASSERT_TRUE(BuildHttpSection(s1, record));
  // The first four bytes hold 0x40 = 64, the size without that field itself, and the next four the
  // entry count, 7. An entry is a 16-bit number, a 16-bit type (4 string, 2 integer, 1 list) and
  // its value. That makes 8 + 5 * 8 + 12 + 8 = 68. The explicit lengths are needed because a
  // literal would otherwise end at its first zero byte.
  const std::string expected =
      std::string("\x40\0\0\0\x07\0\0\0", 8) + std::string("\x01\0\x04\0\0\0\0\0", 8) +
      std::string("\x02\0\x04\0\0\0\0\0", 8) + std::string("\x03\0\x04\0\0\0\0\0", 8) +
      std::string("\x04\0\x02\0\0\0\0\0\0\0\0\0", 12) + std::string("\x05\0\x04\0\0\0\0\0", 8) +
      std::string("\x06\0\x04\0\0\0\0\0", 8) + std::string("\x07\0\x01\0\0\0\0\0", 8);
  ASSERT_EQ(expected.size(), 68u);
  EXPECT_EQ(std::string(s1.bytes.begin(), s1.bytes.end()), expected);

  DownloadContext context(kDataPath, kConfigPath, u"");
  ASSERT_TRUE(ConvertHttpTask(context, record));
  EXPECT_EQ(MapValues(context.Image.Maps[1]),
            (std::vector<CtxValue>{S(""), S(""), S(""), I(0), S(""), S(""), L()}));
}

TEST(HttpConversion, SectionOneIsSizedExactlyForItsTexts) {
  HttpTaskRecord record;
  // Twelve bytes with a zero among them and two that UTF-8 never uses: the size must come from the
  // string's length, not from a search for its end.
  record.Url = std::string("ftp://h/\xff\xfe\0x", 12);
  record.SecondUrlText = "t";
  record.BlockHashes.push_back({5, {}});
  SectionBuffer s1;
  ASSERT_TRUE(BuildHttpSection(s1, record));
  // 62 + 12 + 1 + the list (6 + an item of 6 + 10 + 26).
  EXPECT_EQ(s1.bytes.size(), 62u + 12 + 1 + 6 + 6 + 10 + 26);
  EXPECT_TRUE(s1.cursor.AtEnd());
  uint32_t stored = 0;
  // Reads the length through a separate four-byte buffer, since the section's own cursor already
  // stands at the end. For 123 bytes it must hold 119.
  ByteBuffer(s1.bytes.data(), 4).GetU32(stored);
  EXPECT_EQ(stored, s1.bytes.size() - 4);
}

// Section-2 values computed from records stated by hand (no reading, no trimming).
struct CommonCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  HttpTaskRecord record;
  std::vector<CtxValue> expected;
};

// The vectors and the map come by value because their contents are swapped into the record rather
// than copied.
HttpTaskRecord Rec(uint64_t size, std::vector<ByteRange> ranges, uint32_t blockSize, size_t hashes,
                   std::map<std::string, std::vector<ByteRange>> sources = {}) {
  HttpTaskRecord r;
  r.FileSize = size;
  r.Ranges.Swap(ranges);
  r.BlockSize = blockSize;
  for (size_t i = 0; i < hashes; ++i) r.BlockHashes.push_back({static_cast<uint32_t>(i), {}});
  for (auto& [key, list] : sources) r.SourceRanges[key].Swap(list);
  // Word 0 comes out as entry 4, widened without a sign to 4294967295. The 5 in word 1 appears in
  // none of the expected lists, so a mix-up of the two words would show.
  r.LegacyWords[0] = 0xFFFFFFFF;
  r.LegacyWords[1] = 5;
  // All 64 bits set: entry 9 is stored as a signed integer, so the tables expect -1 there.
  r.LegacyCounter = ~uint64_t{0};
  return r;
}

// The records skip the reader, so a range such as (8192, 10) comes through untrimmed. In the
// 64-bit case 3 * 0xFFFFFFFF is 12884901885, where a 32-bit product would wrap to 4294967293. "B"
// comes before "b" because keys are ordered by byte value, 0x42 before 0x62.
const CommonCase kCommon[] = {
    {"ReceivedBytesSumTheRanges",
     Rec(20480, {{0, 8192}, {16384, 4096}}, 0, 0),
     {I(1), I(20480), L({L({S("a.zip"), I(20480)})}), I(0xFFFFFFFF), I(12288),
      L({R(0, 8192), R(16384, 4096)}), I(12288), I(0), I(-1), L()}},
    {"VerifiedBytesIsBlockSizeTimesHashCount",
     Rec(1 << 20, {}, 4096, 3),
     {I(1), I(1 << 20), L({L({S("a.zip"), I(1 << 20)})}), I(0xFFFFFFFF), I(0), L(), I(0), I(12288),
      I(-1), L()}},
    {"VerifiedBytesIsA64BitProduct",
     Rec(1, {}, 0xFFFFFFFF, 3),
     {I(1), I(1), L({L({S("a.zip"), I(1)})}), I(0xFFFFFFFF), I(0), L(), I(0), I(3 * 0xFFFFFFFFll),
      I(-1), L()}},
    {"SourcesInAscendingKeyOrder",
     Rec(1 << 20, {}, 0, 0, {{"b", {{0, 4096}}}, {"B", {{8192, 10}, {65536, 4096}}}}),
     {I(1), I(1 << 20), L({L({S("a.zip"), I(1 << 20)})}), I(0xFFFFFFFF), I(0), L(), I(0), I(0),
      I(-1), L({L({S("B"), L({R(8192, 10), R(65536, 4096)})}), L({S("b"), L({R(0, 4096)})})})}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of a dump of its bytes, so it has to stay in the same namespace as CommonCase.
void PrintTo(const CommonCase& c, std::ostream* os) {
  *os << c.name;
}

class CommonSectionTest : public testing::TestWithParam<CommonCase> {};

TEST_P(CommonSectionTest, Map2HoldsTheGatheredValues) {
  DownloadContext context(kDataPath, kConfigPath, u"");
  ASSERT_TRUE(ConvertHttpTask(context, GetParam().record));
  std::vector<CtxValue> got = MapValues(context.Image.Maps[2]);
  EXPECT_EQ(got, GetParam().expected) << Describe(got);
}

INSTANTIATE_TEST_SUITE_P(HttpConversion, CommonSectionTest, testing::ValuesIn(kCommon),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpConversion, TrimmingDropsRangesAndEmptiedSources) {
  HttpConfig cfg;
  cfg.fileSize = 65536;
  // Received: [0, 100), [5100, 65536).
  cfg.missing = {{100, 5000}};
  // "gone" covers [100, 5100). Rounding its start up and its end down both give 4096, so nothing
  // is left and the source goes with its range. In "kept", [4000, 12400) shrinks to [4096, 12288),
  // while the 300-byte range is too short to be trimmed. The ranges are given out of order and
  // expected sorted by offset.
  cfg.sources = {{"gone", {{100, 5000}}}, {"kept", {{4000, 8400}, {10, 300}}}};
  DownloadContext context(kDataPath, kConfigPath, u"");
  ASSERT_TRUE(Import(context, cfg));
  std::vector<CtxValue> map2 = MapValues(context.Image.Maps[2]);
  ASSERT_EQ(map2.size(), 10u);
  // (0, 100) is short and stays unaligned; (5100, 60436) becomes (8192, 57344).
  EXPECT_EQ(map2[5], L({R(0, 100), R(8192, 57344)}));
  // Both totals are taken after trimming, 57444, so they agree with the ranges in entry 6.
  EXPECT_EQ(map2[4], I(100 + 57344));
  EXPECT_EQ(map2[6], I(100 + 57344));
  EXPECT_EQ(map2[9], L({L({S("kept"), L({R(10, 300), R(4096, 8192)})})}));
}

TEST(HttpConversion, FtpAndOddBytesAreCopiedAsTheyAre) {
  HttpConfig cfg;
  cfg.url = std::string("ftp://h\xe9te/\0\xff", 12);
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 can't continue. The text must still arrive
  // unchanged, with no repair or rejection.
  cfg.secondUrlText = "\xc3\x28";
  DownloadContext context(kDataPath, kConfigPath, u"");
  ASSERT_TRUE(Import(context, cfg));
  ASSERT_EQ(context.Image.Maps[1].size(), 7u);
  EXPECT_EQ(context.Image.Maps[1].at(0)->GetString(), cfg.url);
  EXPECT_EQ(context.Image.Maps[1].at(1)->GetString(), cfg.secondUrlText);
  EXPECT_EQ(context.GetTaskType(), 1u);
}

TEST(HttpConversion, FileNameIsTheDataPathsNameInUtf8) {
#if defined(_WIN32)
  DownloadContext context(u"D:\\dl\\\u00e9t\u00e9.txt.np", u"D:\\dl\\x.np.cfg", u"");
#else
  DownloadContext context(u"/dl/\u00e9t\u00e9.txt.np", u"/dl/x.np.cfg", u"");
#endif
  ASSERT_TRUE(Import(context, HttpConfig()));
  // The name comes from the data path and not from the config's "x". The two letters outside ASCII
  // become the pairs C3 A9, and 1048576 is the file size of a default HttpConfig.
  EXPECT_EQ(ToCtx(*context.Image.Maps[2].at(2)), L({L({S("\xc3\xa9t\xc3\xa9.txt"), I(1048576)})}));
}

TEST(HttpConversion, UnreadableFileLeavesTheMapsUntouched) {
  DownloadContext context(kDataPath, kConfigPath, u"");
  // A marker that no conversion of this record would produce: finding 42 afterwards shows that map
  // 1 was neither cleared nor partly filled.
  context.Image.Maps[1][0] = std::make_unique<IntValue>(42);
  std::vector<uint8_t> bytes = qv::test::AsBytes(writers::WriteHttpConfig(HttpConfig()));
  // One missing byte at the end is enough for the reader to refuse the whole file.
  bytes.pop_back();
  EXPECT_FALSE(ImportHttpTask(context, bytes.data(), static_cast<uint32_t>(bytes.size())));
  ASSERT_EQ(context.Image.Maps[1].size(), 1u);
  EXPECT_EQ(context.Image.Maps[1].at(0)->GetInt(), 42);
  EXPECT_TRUE(context.Image.Maps[2].empty());
}

TEST(HttpConversion, SecondConversionReplacesTheFirst) {
  DownloadContext context(kDataPath, kConfigPath, u"");
  ASSERT_TRUE(Import(context, writers::RealisticHttpConfig()));
  ASSERT_TRUE(ConvertHttpTask(context, HttpTaskRecord()));
  EXPECT_EQ(MapValues(context.Image.Maps[1]),
            (std::vector<CtxValue>{S(""), S(""), S(""), I(0), S(""), S(""), L()}));
  // The first conversion left two sources at key 9. An empty list here shows that maps are
  // replaced, not merged.
  EXPECT_EQ(ToCtx(*context.Image.Maps[2].at(9)), L());
}

// The context file the commit writes, decoded by the independent decoder: exactly the HTTP/FTP
// catalogue, numbered 1, 2, 3, ... in every section.
TEST(HttpConversion, CommittedContextFileHoldsExactlyTheCatalogue) {
  qv::test::TempDir dir;
  writers::HttpSample sample;
  ASSERT_TRUE(
      writers::WriteHttpSample(dir.path(), "a.zip", writers::RealisticHttpConfig(), sample));
  ImportJob job(qv::test::U16(sample.tempPath), u"");
  ASSERT_EQ(job.Run(), kOk);

  const std::vector<uint8_t> bytes = qv::test::ReadFile(dir / "a.zip.qvnp.cfg");
  writers::ContextImage image;
  std::string why;
  ASSERT_TRUE(writers::DecodeContextImage(bytes, image, &why)) << why;
  // Digest checked with OpenSSL's MD5 where it is available.
  EXPECT_TRUE(qv::test::IsCompleteContextFile(bytes, &why)) << why;
  // 7 is 1 + 2 + 4, one bit for each of the three sections; section 0 is present although it has
  // no entries.
  EXPECT_EQ(image.sectionFlags, 7u);
  EXPECT_EQ(std::string(image.magic.begin(), image.magic.end()), std::string("QDLCTX\0\0", 8));
  // Fatal, because the optional sections are dereferenced from here on.
  ASSERT_TRUE(image.sections[0] && image.sections[1] && image.sections[2]);
  EXPECT_TRUE(image.sections[0]->entries.empty());

  const std::vector<uint16_t> types1 = {CtxValue::kString, CtxValue::kString, CtxValue::kString,
                                        CtxValue::kInt,    CtxValue::kString, CtxValue::kString,
                                        CtxValue::kList};
  const std::vector<uint16_t> types2 = {
      CtxValue::kInt,  CtxValue::kInt, CtxValue::kList, CtxValue::kInt, CtxValue::kInt,
      CtxValue::kList, CtxValue::kInt, CtxValue::kInt,  CtxValue::kInt, CtxValue::kList};
  for (auto [section, types] : {std::pair{1, &types1}, std::pair{2, &types2}}) {
    const auto& entries = image.sections[section]->entries;
    ASSERT_EQ(entries.size(), types->size()) << "section " << section;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Entry numbers in the file start at 1, while the map keys checked elsewhere start at 0.
      EXPECT_EQ(entries[i].number, i + 1) << "section " << section;
      EXPECT_EQ(entries[i].value.type, (*types)[i]) << "section " << section << " entry " << i + 1;
    }
  }

  // And the values, item shapes included.
  const std::vector<CtxValue> expected[3] = {{}, RealisticMap1(), RealisticMap2()};
  // expected[0] is a filler that lets the index be the section's number; section 0 was already
  // found empty above.
  for (int section = 1; section <= 2; ++section) {
    std::vector<CtxValue> written;
    for (const auto& e : image.sections[section]->entries) written.push_back(e.value);
    EXPECT_EQ(written, expected[section]) << "section " << section << "\n" << Describe(written);
  }
}

}  // namespace
}  // namespace qv::test
