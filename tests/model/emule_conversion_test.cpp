// Conversion of eMule records into property sections, and the whole legacy import of an
// eMule download up to the maps (the commit's context file decoded independently).
#include "model/emule_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "context/context_file.h"
#include "legacy/legacy_records.h"
#include "model/download_context.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "writers/context_image.h"
#include "writers/emule_config_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using writers::CtxSection;
using writers::CtxValue;
using Ranges = std::vector<ByteRange>;

std::array<uint8_t, 20> Hash20(uint8_t fill) {
  std::array<uint8_t, 20> h{};
  h.fill(fill);
  return h;
}

std::string Str20(uint8_t fill) {
  return std::string(20, static_cast<char>(fill));
}

// The length is given because the first byte is zero: built from a plain C string, the text would
// be empty.
const std::string kSixteen("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 16);

// ---- hexadecimal decoding ------------------------------------------------------------

struct HexCase {
  const char* text;
  std::string bytes;
};

// An empty result stands both for an empty text and for a refused one, so a bad digit at the very
// end must also discard the pairs decoded before it.
TEST(EmuleHex, DecodesPairsOrNothing) {
  // The last four texts use the neighbours of the digit ranges in ASCII: '/' and ':' lie just
  // outside '0' to '9', '@' just before 'A' and '`' just before 'a'. With 'g' and 'G' they catch a
  // range test that is off by one.
  const HexCase cases[] = {
      {"000102030405060708090A0B0C0D0E0F", kSixteen},
      {"000102030405060708090a0b0c0d0e0f", kSixteen},
      {"aBcD", "\xAB\xCD"},
      {"ff", "\xFF"},
      {"", ""},
      // Odd length, or any character that is not a digit: nothing at all.
      {"000102030405060708090A0B0C0D0E0", ""},
      {"g0", ""},
      {"0g", ""},
      {"000102030405060708090A0B0C0D0E0G", ""},
      {"00 1", ""},
      {"0x", ""},
      {"@A", ""},
      {"`a", ""},
      {"/0", ""},
      {":0", ""},
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(DecodeHex(c.text, std::strlen(c.text)), c.bytes) << c.text;
  }
}

// ---- section 1 -----------------------------------------------------------------------

// Section bytes re-encoded as a one-section context image, decoded by the independent decoder.
CtxSection Decode(const SectionBuffer& s) {
  writers::ContextImage image;
  std::string why;
  const std::string bytes(s.bytes.begin(), s.bytes.end());
  // EXPECT and not ASSERT, because the fatal assertions of GoogleTest can only be used in
  // functions returning void.
  EXPECT_TRUE(writers::DecodeContextImage(writers::EncodeContextImage({bytes}, 2), image, &why))
      << why;
  // An absent section becomes one without entries, so the callers fail on their entry counts and
  // nothing empty is dereferenced.
  return image.sections[1] ? *image.sections[1] : CtxSection{};
}

struct FileHashCase {
  // A counted string and not a pointer, since two of the cases carry a zero unit in the middle
  // that has to reach the context.
  std::u16string text;
  std::string bytes;
};

// The hash text becomes raw bytes in entry 1, or an empty string when it does not decode. Its
// length is not held to 32 digits: "ABCD" before a zero unit gives two bytes, while "ABC" is odd
// and gives none.
TEST(EmuleSection, FileHashFromTheHashText) {
  const FileHashCase cases[] = {
      {u"000102030405060708090A0B0C0D0E0F", kSixteen},
      {u"000102030405060708090a0b0c0d0e0f", kSixteen},
      {u"000102030405060708090A0B0C0D0E0", ""},
      {u"000102030405060708090A0B0C0D0Eg0", ""},
      {u"g00102030405060708090A0B0C0D0E0F", ""},
      // Only the units before the first zero unit count.
      {std::u16string(u"ABCD\0EF", 7), "\xAB\xCD"},
      {std::u16string(u"ABC\0DEF", 7), ""},
      {u"", ""},
  };
  for (const FileHashCase& c : cases) {
    DownloadContext context(u"/dl/a.emule.np", u"/dl/a.emule.np.cfg", u"");
    context.Ed2kLink = u"ed2k://|file|a|1|x|/";
    context.Ed2kHashText = c.text;
    SectionBuffer s1;
    ASSERT_TRUE(BuildEmuleSection(context, s1, EmuleTaskRecord{}));
    CtxSection decoded = Decode(s1);
    // Fatal, because the next line indexes the entries.
    ASSERT_EQ(decoded.entries.size(), 8u);
    EXPECT_EQ(decoded.entries[1].value, CtxValue::Str(c.bytes)) << qv::test::U8(c.text);
  }
}

// Every entry in its place, and the section exactly as long as its content.
TEST(EmuleSection, CatalogueAndExactSize) {
  DownloadContext context(u"/dl/movie.avi.emule.np", u"/dl/movie.avi.emule.np.cfg", u"");
  context.Ed2kLink = u"ed2k://|file|\u00e9.avi|5|000102030405060708090A0B0C0D0E0F|/";
  context.Ed2kHashText = u"000102030405060708090A0B0C0D0E0F";
  EmuleTaskRecord record;
  // Inserted out of order on purpose. The section lists the hashes by the whole key, (0, 2), (0,
  // 7), (1, 0), but writes just the second number of each, hence 2, 7, 0 in the expected list.
  record.HashList[{1, 0}] = Hash20(0x10);
  record.HashList[{0, 7}] = Hash20(0x07);
  record.HashList[{0, 2}] = Hash20(0x02);
  // Two entries, to show that the first one's hash alone is written and that neither 5 nor 6
  // appears in the section.
  record.HashVector = {{5, Hash20(0x55)}, {6, Hash20(0x66)}};

  SectionBuffer s1;
  ASSERT_TRUE(BuildEmuleSection(context, s1, record));
  // The link is stored as UTF-8: the single unit U+00E9 becomes the two bytes C3 A9, so the size
  // below is taken from this text and not from the UTF-16 one.
  const std::string link = "ed2k://|file|\xC3\xA9.avi|5|000102030405060708090A0B0C0D0E0F|/";
  const CtxValue blocks = CtxValue::List({
      CtxValue::List({CtxValue::Int(2), CtxValue::Str(Str20(0x02))}),
      CtxValue::List({CtxValue::Int(7), CtxValue::Str(Str20(0x07))}),
      CtxValue::List({CtxValue::Int(0), CtxValue::Str(Str20(0x10))}),
  });
  const CtxSection expected = CtxSection::Numbered({
      CtxValue::Str(link),
      CtxValue::Str(kSixteen),
      CtxValue::Str(""),
      CtxValue::List(),
      CtxValue::Str(Str20(0x55)),
      CtxValue::Str(""),
      blocks,
      CtxValue::List(),
  });
  // Compares encoded bytes, so the order and the encoding have to agree and not just the decoded
  // values.
  EXPECT_EQ(std::string(s1.bytes.begin(), s1.bytes.end()), expected.Encode());
  // The 66 bytes are what the section takes beside its variable content: the link, 16 bytes of
  // file hash, 20 of the first vector hash and the block list.
  EXPECT_EQ(s1.bytes.size(), 66 + link.size() + 16 + 20 + blocks.Encode().size());
}

TEST(EmuleSection, EmptyRecordGivesEmptyTextsAndLists) {
  DownloadContext context(u"/dl/a.emule.np", u"", u"");
  SectionBuffer s1;
  ASSERT_TRUE(BuildEmuleSection(context, s1, EmuleTaskRecord{}));
  // 66 fixed bytes and an empty BlockHashes list (6).
  ASSERT_EQ(s1.bytes.size(), 72u);
  CtxSection decoded = Decode(s1);
  // Four less than the 72 bytes of the whole section.
  EXPECT_EQ(decoded.storedLength, 68u);
  const CtxSection expected = CtxSection::Numbered(
      {CtxValue::Str(""), CtxValue::Str(""), CtxValue::Str(""), CtxValue::List(), CtxValue::Str(""),
       CtxValue::Str(""), CtxValue::List(), CtxValue::List()});
  EXPECT_EQ(decoded.entries, expected.entries);
}

// ---- trimming ------------------------------------------------------------------------

TEST(EmuleTrim, StoredCountsFollowTheLists) {
  EmuleTaskRecord r;
  // The third range runs from 4095 to 12289. Its start moves up to 4096 and its end down to 12288,
  // which leaves 8192 bytes.
  r.UnverifiedRanges = {{0, 8192}, {100, 200}, {4095, 8194}};
  r.UnverifiedRangeCount = 3;
  // (1, 4096) is exactly one block long and so escapes alignment, although it starts off a
  // boundary. (5000, 5000) ends at 10000, so its start moves up to 8192 and its end down to 8192,
  // and nothing is left.
  r.VerifiedRanges = {{8192, 4096}, {1, 4096}, {5000, 5000}};
  r.VerifiedRangeCount = 3;
  // Both ranges of "gone" shrink to nothing: 1 to 5001 becomes 4096 to 4096, and 9000 to 13100
  // becomes 12288 to 12288. A source left without ranges is removed. "stays" loses its second
  // range, 4097 to 8194, in the same way but keeps the first.
  r.Sources = {
      {10, "gone", 2, {{1, 5000}, {9000, 4100}}},
      {10, "stays", 2, {{0, 4096}, {4097, 4097}}},
      {10, "last", 1, {{12288, 8192}}},
  };
  r.SourceCount = 3;
  TrimEmuleRecord(r);
  // Ranges of at most one block are kept as they are.
  EXPECT_EQ(r.UnverifiedRanges, (Ranges{{0, 8192}, {100, 200}, {4096, 8192}}));
  EXPECT_EQ(r.UnverifiedRangeCount, 3u);
  // (5000, 5000) holds no whole 4 KiB block once aligned.
  EXPECT_EQ(r.VerifiedRanges, (Ranges{{8192, 4096}, {1, 4096}}));
  EXPECT_EQ(r.VerifiedRangeCount, 2u);
  // Fatal, as the entries are indexed below. The order of the remaining sources is kept.
  ASSERT_EQ(r.Sources.size(), 2u);
  EXPECT_EQ(r.SourceCount, 2u);
  EXPECT_EQ(r.Sources[0].Key, "stays");
  EXPECT_EQ(r.Sources[0].Ranges, (Ranges{{0, 4096}}));
  EXPECT_EQ(r.Sources[0].RangeCount, 1u);
  EXPECT_EQ(r.Sources[1].Key, "last");
  EXPECT_EQ(r.Sources[1].Ranges, (Ranges{{12288, 8192}}));
  EXPECT_EQ(r.Sources[1].RangeCount, 1u);
}

// Read from a file, trimmed: every stored count equals its list's length.
TEST(EmuleTrim, CountsOfARealisticFileStayEqualToTheLists) {
  const std::vector<uint8_t> bytes =
      qv::test::AsBytes(writers::WriteEmuleConfig(writers::RealisticEmuleConfig()));
  LegacyRecords parser;
  ASSERT_EQ(ReadEmuleConfig(parser, bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
  // A copy is trimmed, so that the lists as read remain for comparison at the end.
  EmuleTaskRecord r = parser.Emule;
  TrimEmuleRecord(r);
  EXPECT_EQ(r.UnverifiedRangeCount, r.UnverifiedRanges.size());
  EXPECT_EQ(r.VerifiedRangeCount, r.VerifiedRanges.size());
  EXPECT_EQ(r.SourceCount, r.Sources.size());
  EXPECT_EQ(r.Sources.size(), 2u);  // peer-two had nothing whole
  for (const EmuleSourceEntry& e : r.Sources) EXPECT_EQ(e.RangeCount, e.Ranges.size()) << e.Key;
  // One range goes from each list: (600000, 5000) and (700001, 4097) are longer than a block, yet
  // neither contains a whole aligned one.
  EXPECT_EQ(r.UnverifiedRanges.size(), parser.Emule.UnverifiedRanges.size() - 1);
  EXPECT_EQ(r.VerifiedRanges.size(), parser.Emule.VerifiedRanges.size() - 1);
  // The reader's record is left as the file says.
  EXPECT_EQ(parser.Emule.Sources.size(), 3u);
}

// ---- section 2 and the whole conversion ------------------------------------------------

struct Maps {
  bool ok = false;
  std::vector<CtxValue> map1, map2;
};

// Converts and reads the maps back through the context file, decoded by the independent decoder.
Maps ConvertAndDecode(DownloadContext& context, const EmuleTaskRecord& record,
                      const fs::path& target) {
  Maps m;
  m.ok = ConvertEmuleTask(context, record);
  // A refused conversion comes back with ok false and empty lists, and no file is written.
  if (!m.ok) return m;
  context.Loaded = true;
  EXPECT_TRUE(WriteContextFile(context, U16(target)));
  writers::ContextImage image;
  std::string why;
  EXPECT_TRUE(writers::DecodeContextImage(qv::test::ReadFile(target), image, &why)) << why;
  // With a section absent the lists stay empty, and the size assertions of the callers report it.
  if (!image.sections[0] || !image.sections[1] || !image.sections[2]) return m;
  // An eMule download has no properties in section 0, though the section itself must be present.
  EXPECT_TRUE(image.sections[0]->entries.empty());
  for (const auto& e : image.sections[1]->entries) m.map1.push_back(e.value);
  for (const auto& e : image.sections[2]->entries) m.map2.push_back(e.value);
  return m;
}

CtxValue RangeItem(int64_t o, int64_t l) {
  return CtxValue::List({CtxValue::Int(o), CtxValue::Int(l)});
}

TEST(EmuleConversion, UnverifiedThenVerifiedRangesAndTheirSums) {
  TempDir dir;
  DownloadContext context(U16(dir / "movie.avi.emule.np"), U16(dir / "movie.avi.emule.np.cfg"),
                          u"");
  context.Ed2kLink = u"ed2k://|file|movie.avi|20000|000102030405060708090A0B0C0D0E0F|/";
  context.Ed2kHashText = u"000102030405060708090A0B0C0D0E0F";
  EmuleTaskRecord r;
  // The top bit is set, so a sign extension to 64 bits would show as -16 instead of 4294967280.
  r.HeaderWord = 0xFFFFFFF0;
  r.FileSize = 20000;
  r.UnverifiedRanges = {{0, 8192}};
  r.VerifiedRanges = {{8192, 4096}};
  // The second source has neither key nor ranges, to show that the conversion itself drops
  // nothing.
  r.Sources = {{0, "peer", 1, {{4096, 4096}}}, {0, "", 0, {}}};
  Maps m = ConvertAndDecode(context, r, dir / "out.qvemule.cfg");
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.map2.size(), 10u);
  // Position i of these lists holds the property with key i, numbered i + 1 in the tables. Key 0
  // is the task type.
  EXPECT_EQ(m.map2[0], CtxValue::Int(2));
  EXPECT_EQ(m.map2[1], CtxValue::Int(20000));
  EXPECT_EQ(m.map2[2],
            CtxValue::List({CtxValue::List({CtxValue::Str("movie.avi"), CtxValue::Int(20000)})}));
  // Zero-extended, not sign-extended.
  EXPECT_EQ(m.map2[3], CtxValue::Int(0xFFFFFFF0));
  // Unverified and verified bytes together, 8192 + 4096. Key 6 holds the same sum, while key 7
  // counts the verified 4096 alone.
  EXPECT_EQ(m.map2[4], CtxValue::Int(12288));
  EXPECT_EQ(m.map2[5], CtxValue::List({RangeItem(0, 8192), RangeItem(8192, 4096)}));
  EXPECT_EQ(m.map2[6], CtxValue::Int(12288));
  EXPECT_EQ(m.map2[7], CtxValue::Int(4096));
  EXPECT_EQ(m.map2[8], CtxValue::Int(0));
  // The converter writes the sources as the record holds them (trimming is the
  // importer's).
  EXPECT_EQ(m.map2[9], CtxValue::List({CtxValue::List({CtxValue::Str("peer"),
                                                       CtxValue::List({RangeItem(4096, 4096)})}),
                                       CtxValue::List({CtxValue::Str(""), CtxValue::List()})}));
  ASSERT_EQ(m.map1.size(), 8u);
  EXPECT_EQ(m.map1[0], CtxValue::Str(qv::test::U8(context.Ed2kLink)));
  EXPECT_EQ(m.map1[1], CtxValue::Str(kSixteen));
  EXPECT_EQ(m.map1[4], CtxValue::Str(""));  // no HashVector, no RootHash
  EXPECT_EQ(context.GetTaskType(), 2u);
}

TEST(EmuleConversion, EmptyRecordHasNothingReceived) {
  TempDir dir;
  // No configuration path and no link are given, and the conversion must succeed without them.
  DownloadContext context(U16(dir / "e.bin.emule.np"), u"", u"");
  Maps m = ConvertAndDecode(context, EmuleTaskRecord{}, dir / "e.qvemule.cfg");
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.map2.size(), 10u);
  EXPECT_EQ(m.map2[4], CtxValue::Int(0));
  EXPECT_EQ(m.map2[5], CtxValue::List());
  EXPECT_EQ(m.map2[7], CtxValue::Int(0));
  EXPECT_EQ(m.map2[9], CtxValue::List());
}

// ---- ImportEmuleTask -------------------------------------------------------------------

struct Download {
  fs::path temp, cfg;
};

Download LayOut(const TempDir& dir, const writers::EmuleConfig& cfg, const std::string& trailer) {
  // The names matter: the .emule.np.cfg ending is what leads ImportLegacy to this importer in the
  // last test.
  Download d{dir / "movie.avi.emule.np", dir / "movie.avi.emule.np.cfg"};
  // The trailer goes directly behind the file's content. It is passed in separately from the
  // configuration, so the failure cases can supply one that the importer must refuse.
  std::string temp = writers::EmuleSampleContent(cfg.fileSize);
  temp.append(trailer.begin(), trailer.end());
  qv::test::WriteFile(d.temp, temp);
  qv::test::WriteFile(d.cfg, writers::WriteEmuleConfig(cfg));
  return d;
}

// The same 16 bytes as kSixteen, whose hexadecimal form is the hash text expected in the links.
std::array<uint8_t, 16> CountingHash() {
  std::array<uint8_t, 16> h{};
  for (size_t i = 0; i < 16; ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

// A realistic file through the importer: ranges trimmed to 4 KiB, the source without a
// whole block gone, block hashes in (Group, Index) order, the first root hash.
TEST(ImportEmuleTask, RealisticDownload) {
  TempDir dir;
  const writers::EmuleConfig cfg = writers::RealisticEmuleConfig();
  Download d = LayOut(dir, cfg, writers::WriteEmuleTrailer(cfg.fileSize, CountingHash()));
  DownloadContext context(U16(d.temp), U16(d.cfg), u"");
  const std::vector<uint8_t> bytes = qv::test::ReadFile(d.cfg);
  ASSERT_TRUE(ImportEmuleTask(context, bytes.data(), static_cast<uint32_t>(bytes.size())));
  // The context was built without a link, so the import has put it together: the file name without
  // .emule.np, the size and the hash.
  EXPECT_EQ(context.Ed2kLink, u"ed2k://|file|movie.avi|" + U16(std::to_string(cfg.fileSize)) +
                                  u"|000102030405060708090A0B0C0D0E0F|/");
  EXPECT_EQ(context.Ed2kHashText, u"000102030405060708090A0B0C0D0E0F");

  context.Loaded = true;
  const fs::path target = dir / "movie.avi.qvemule.cfg";
  ASSERT_TRUE(WriteContextFile(context, U16(target)));
  writers::ContextImage image;
  std::string why;
  ASSERT_TRUE(writers::DecodeContextImage(qv::test::ReadFile(target), image, &why)) << why;
  ASSERT_TRUE(image.sections[1] && image.sections[2]);

  const CtxSection s1 = CtxSection::Numbered({
      CtxValue::Str(qv::test::U8(context.Ed2kLink)),
      CtxValue::Str(kSixteen),
      CtxValue::Str(""),
      CtxValue::List(),
      CtxValue::Str(std::string(cfg.hashVector[0].hash.begin(), cfg.hashVector[0].hash.end())),
      CtxValue::Str(""),
      CtxValue::List({
          // (0, 1), (0, 5), (1, 0), (1, 2) of the listing (1,2), (0,5), (0,1), (1,0).
          CtxValue::List({CtxValue::Int(1), CtxValue::Str(std::string(cfg.hashes[2].hash.begin(),
                                                                      cfg.hashes[2].hash.end()))}),
          CtxValue::List({CtxValue::Int(5), CtxValue::Str(std::string(cfg.hashes[1].hash.begin(),
                                                                      cfg.hashes[1].hash.end()))}),
          CtxValue::List({CtxValue::Int(0), CtxValue::Str(std::string(cfg.hashes[3].hash.begin(),
                                                                      cfg.hashes[3].hash.end()))}),
          CtxValue::List({CtxValue::Int(2), CtxValue::Str(std::string(cfg.hashes[0].hash.begin(),
                                                                      cfg.hashes[0].hash.end()))}),
      }),
      CtxValue::List(),
  });
  // Whole entries are compared here, and not just their values.
  EXPECT_EQ(image.sections[1]->entries, s1.entries);

  // A: (0,100000) (200001,50000) (600000,5000) (1048576,4096); B: (300000,8191)
  // (700001,4097) (2097152,1049810), each cut to whole 4 KiB blocks.
  const std::vector<CtxValue> received = {RangeItem(0, 98304), RangeItem(200704, 49152),
                                          RangeItem(1048576, 4096), RangeItem(303104, 4096),
                                          RangeItem(2097152, 1048576)};
  // 1204224 bytes, summed after trimming. (600000, 5000) and (700001, 4097) contain no whole block
  // and add nothing, and the other ranges count with their shortened lengths.
  const int64_t all = 98304 + 49152 + 4096 + 4096 + 1048576;
  const CtxSection s2 = CtxSection::Numbered({
      CtxValue::Int(2),
      CtxValue::Int(static_cast<int64_t>(cfg.fileSize)),
      CtxValue::List({CtxValue::List(
          {CtxValue::Str("movie.avi"), CtxValue::Int(static_cast<int64_t>(cfg.fileSize))})}),
      CtxValue::Int(cfg.headerWord),
      CtxValue::Int(all),
      CtxValue::List(received),
      CtxValue::Int(all),
      CtxValue::Int(4096 + 1048576),
      CtxValue::Int(0),
      CtxValue::List({
          CtxValue::List({CtxValue::Str("peer-one"),
                          CtxValue::List({RangeItem(0, 65536), RangeItem(135168, 4096)})}),
          CtxValue::List(
              {CtxValue::Str("peer-three"), CtxValue::List({RangeItem(2097152, 40960)})}),
      }),
  });
  // Compared one by one, so that a failure names its property. The loop stops at the shorter list,
  // and the size check after it catches a list of the wrong length.
  for (size_t i = 0; i < s2.entries.size() && i < image.sections[2]->entries.size(); ++i) {
    EXPECT_EQ(image.sections[2]->entries[i].value, s2.entries[i].value)
        << "property " << i + 1 << ": " << image.sections[2]->entries[i].value.Describe();
  }
  EXPECT_EQ(image.sections[2]->entries.size(), 10u);
}

// A failed import leaves whatever the maps held.
TEST(ImportEmuleTask, FailuresLeaveTheMapsAlone) {
  struct Case {
    const char* name;
    std::string trailer;
    bool breakConfig;
  };
  const Case cases[] = {
      {"NoValidTrailer", writers::WriteEmuleTrailer(1048576, CountingHash(), 28), false},
      {"StoredSizeZero", writers::WriteEmuleTrailer(0, CountingHash()), false},
      {"BrokenConfig", writers::WriteEmuleTrailer(1048576, CountingHash()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writers::EmuleConfig cfg;
    if (c.breakConfig) cfg.fileSection.length = 3;
    Download d = LayOut(dir, cfg, c.trailer);
    DownloadContext context(U16(d.temp), U16(d.cfg), u"");
    context.Image.ChangeMaps()[2][0] = std::make_unique<IntValue>(77);
    const std::vector<uint8_t> bytes = qv::test::ReadFile(d.cfg);
    EXPECT_FALSE(ImportEmuleTask(context, bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_EQ(context.Image.Maps()[2].size(), 1u);
    EXPECT_EQ(context.Image.Maps()[2].at(0)->GetInt(), 77);
    EXPECT_TRUE(context.Image.Maps()[1].empty());
  }
}

// The pipeline picks the eMule importer from the configuration's name.
TEST(ImportEmuleTask, ThroughTheLegacyPipeline) {
  TempDir dir;
  writers::EmuleConfig cfg;
  cfg.fileSize = 10000;
  cfg.verifiedRanges = {{0, 8192}};
  Download d = LayOut(dir, cfg, writers::WriteEmuleTrailer(10000, CountingHash()));
  DownloadContext context(U16(d.temp), U16(d.cfg), u"");
  ASSERT_TRUE(context.ImportLegacy());
  EXPECT_EQ(context.GetTaskType(), 2u);
  EXPECT_EQ(context.Image.Maps()[2].at(7)->GetInt(), 8192);
  EXPECT_EQ(context.Image.Maps()[1].at(0)->GetString(),
            "ed2k://|file|movie.avi|10000|000102030405060708090A0B0C0D0E0F|/");
  // UnknownText3 and UnknownText6 are empty strings, UnknownList4 and UnknownList8 empty
  // lists.
  for (uint16_t key : {2, 5}) {
    ASSERT_EQ(context.Image.Maps()[1].at(key)->TypeCode, kValueString) << key;
    EXPECT_EQ(context.Image.Maps()[1].at(key)->GetString(), "") << key;
  }
  for (uint16_t key : {3, 7}) {
    const ListValue* list = context.Image.Maps()[1].at(key)->GetList();
    ASSERT_NE(list, nullptr) << key;
    EXPECT_EQ(list->Count(), 0u) << key;
  }
}

}  // namespace
}  // namespace qv::test
