/*
 * Checks that typed values survive the trip between the three property maps of an image and the
 * bytes of a context file, and that a broken file is refused with the right rule and offset.
 * Images come from the encoder in the writers namespace, and files the library writes go back
 * through its decoder, so a mistake shared by the library's own reader and writer still shows.
 * ToCtx and Dump bring library maps into the encoder's value type for comparison. Later tests hand
 * over loose sections with LoadSections, which may keep a built file, and compare what is then
 * written with what the same bytes give when read as an image.
 */
#include "context/context_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "model/download_context.h"
#include "support/temp_dir.h"
#include "writers/context_image.h"

#if defined(QV_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace qv::test {
namespace {

using writers::ContextImage;
using writers::CtxSection;
using writers::CtxValue;

// The tree a library value holds, in the independent decoder's terms.
CtxValue ToCtx(const PropertyValue& v) {
  // Lists are converted by recursion, so the result nests as deep as the library value. A code
  // outside the five handled here leaves the switch and comes back as a value carrying that code,
  // so a comparison with a well-formed value fails on the type instead of passing unnoticed.
  switch (v.TypeCode) {
    case kValueInt:
      return CtxValue::Int(v.GetInt());
    case kValueDouble:
      return CtxValue::Double(v.GetDouble());
    case kValueString:
      return CtxValue::Str(v.GetString());
    case kValueRawData:
      return CtxValue::Raw(v.GetRawData());
    case kValueList: {
      CtxValue list = CtxValue::List();
      const PropertyValue* item = nullptr;
      // GetAt gives null past the last item and that ends the loop, so no item count is needed and
      // an empty list yields an empty items vector at once.
      for (uint32_t i = 0; (item = v.GetAt(i)) != nullptr; ++i) list.items.push_back(ToCtx(*item));
      return list;
    }
  }
  CtxValue bad;
  bad.type = v.TypeCode;
  return bad;
}

// A map as (key, value) pairs, for whole-map comparisons.
std::vector<std::pair<uint16_t, CtxValue>> Dump(const PropertyMap& map) {
  // The pairs keep the map's own iteration order, and the comparisons expect rising keys: a map
  // with entries under 0 and 40 must give the pair for 0 first. Each value is dereferenced, so a
  // map holding a null pointer must not be passed in.
  std::vector<std::pair<uint16_t, CtxValue>> out;
  for (const auto& [key, value] : map) out.emplace_back(key, ToCtx(*value));
  return out;
}

// The map a load should produce from these values: the key is the position, from 0, whatever
// number the entry carries in the file. The values {7, 8} become (0, 7) and (1, 8). Keys are cut
// to 16 bits, so a list longer than 65536 would repeat keys here.
std::vector<std::pair<uint16_t, CtxValue>> Keyed(const std::vector<CtxValue>& values) {
  std::vector<std::pair<uint16_t, CtxValue>> out;
  for (size_t i = 0; i < values.size(); ++i) out.emplace_back(static_cast<uint16_t>(i), values[i]);
  return out;
}

// Copies by length, so zero bytes inside an image are kept.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

#if defined(QV_HAVE_OPENSSL)
// A digest computed without the library's own MD5. EVP_Digest returns 1 on success; the EXPECT
// checks do not stop the helper, so after a failure it still returns its buffer and the caller's
// comparison runs as well.
std::array<uint8_t, 16> OpenSslMd5(const uint8_t* data, size_t size) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, size, out.data(), &len, EVP_md5(), nullptr), 1);
  EXPECT_EQ(len, 16u);
  return out;
}
#endif

// Values for the three sections, with every type and a nested list.
const std::vector<CtxValue> kSection0 = {CtxValue::Int(7)};
// The raw value is given its length of 3 because it starts with a zero byte, which would end a
// plain C string at once. Both the inner empty list and the last empty string have a count of
// zero, where a reader could lose its place. -2.5 is exact in binary, so it can be compared for
// equality.
const std::vector<CtxValue> kSection1 = {
    CtxValue::Str("http://example.org/a b.zip"),
    CtxValue::Raw(std::string("\x00\xff\x10", 3)),
    CtxValue::Double(-2.5),
    CtxValue::List({CtxValue::List({CtxValue::Int(0), CtxValue::Str(std::string(20, 'h'))}),
                    CtxValue::List()}),
    CtxValue::Str(""),
};
// Three integers take 8 + 3 * 12 = 44 bytes: a length and a count of 4 bytes each, then for each
// entry 2 bytes of number, 2 of type and 8 of value. INT64_MIN and -1 show that the sign survives.
const std::vector<CtxValue> kSection2 = {CtxValue::Int(1), CtxValue::Int(-1),
                                         CtxValue::Int(INT64_MIN)};

// A well-formed image: a header of 36 bytes (magic at 0, digest at 8, body length at 24, section
// flags at 28), then the three sections one after another. Each call encodes it anew, so a test
// may damage its copy freely.
std::string GoodImage() {
  return writers::EncodeContextImage(CtxSection::Numbered(kSection0),
                                     CtxSection::Numbered(kSection1),
                                     CtxSection::Numbered(kSection2));
}

// The byte buffer dies when this returns, while the tests read the maps afterwards. What a load
// puts into the maps must therefore own its data and not point into the cursor's memory.
ContextFileStatus Load(DownloadContext& context, const std::string& image) {
  std::vector<uint8_t> bytes = Bytes(image);
  ByteBuffer cursor(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return LoadContextImage(context.Image, cursor);
}

// Key 40 lies above the keys the marked tests load, which start at 0 and number only a few. A load
// that adds to a map leaves the marker beside the new entries, one that clears the map removes it,
// and one that stops early leaves it alone, so the three can be told apart.
void PutMarker(DownloadContext& context) {
  for (PropertyMap& map : context.Image.ChangeMaps()) map[40] = std::make_unique<IntValue>(99);
}

// The count is checked before at, which would throw on a missing key; the size check rules out
// entries added beside the marker.
bool HasOnlyMarker(const PropertyMap& map) {
  return map.size() == 1 && map.count(40) == 1 && map.at(40)->GetInt() == 99;
}

// The maps are compared with the values given to the encoder, and the header fields with the
// image's own bytes. Flags of 7 are bits 0, 1 and 2, one for each section present.
TEST(ContextFile, LoadsEveryTypeAndRecordsTheHeader) {
  std::string image = GoodImage();
  DownloadContext context(u"a.zip.qvnp", u"a.zip.qvnp.cfg", u"");
  ASSERT_TRUE(Load(context, image));
  EXPECT_EQ(Dump(context.Image.Maps()[0]), Keyed(kSection0));
  EXPECT_EQ(Dump(context.Image.Maps()[1]), Keyed(kSection1));
  EXPECT_EQ(Dump(context.Image.Maps()[2]), Keyed(kSection2));
  EXPECT_EQ(context.Image.BodyLength(), image.size() - 36);
  EXPECT_EQ(context.Image.SectionFlags(), 7u);
  EXPECT_EQ(context.Image.SectionPresent(), (std::array<bool, 3>{true, true, true}));
  // The number is held in a local so that its eight bytes can be compared as they lie in memory,
  // including the two zero bytes that end the magic.
  const uint64_t magic = context.Image.Magic();
  EXPECT_EQ(std::memcmp(&magic, "QDLCTX\0\0", 8), 0);
  EXPECT_EQ(std::memcmp(context.Image.Digest().data(), image.data() + 8, 16), 0);
  EXPECT_EQ(context.GetTaskType(), 1u);
}

// A context filled in the test, written, checked by an independent decoder and digest,
// then read back to the same maps.
TEST(ContextFile, WrittenFileIsExactAndReadsBack) {
  qv::test::TempDir dir;
  DownloadContext context(u"a.zip.np", u"a.zip.np.cfg", u"");
  {
    std::string empty = writers::EncodeContextImage({}, {}, {});
    ASSERT_TRUE(Load(context, empty));  // sets the stored header
  }
  // The maps are filled through ChangeMaps after the load of an empty image, so the stored body
  // length and digest describe the old, empty sections. The write has to work out both again,
  // which the decoder's checks below confirm.
  auto list = std::make_unique<ListValue>();
  list->Emplace<IntValue>(4096);
  list->Emplace<StringValue>("x");
  context.Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("ed2k://|file|a|1|00|/");
  context.Image.ChangeMaps()[1][1] = std::move(list);
  // The explicit length of 2 keeps the leading zero byte, which would otherwise make the value
  // empty.
  context.Image.ChangeMaps()[1][2] = std::make_unique<RawDataValue>(std::string("\0\1", 2));
  context.Image.ChangeMaps()[2][0] = std::make_unique<IntValue>(2);
  context.Image.ChangeMaps()[2][1] = std::make_unique<DoubleValue>(0.125);
  // WriteContextFile refuses a context whose Loaded is false, and LoadContextImage does not set
  // it, so the test does.
  context.Loaded = true;

  auto target = dir / "a.zip.qvnp.cfg";
  ASSERT_TRUE(WriteContextFile(context, qv::test::U16(target)));
  std::vector<uint8_t> file = qv::test::ReadFile(target);

  ContextImage decoded;
  std::string why;
  ASSERT_TRUE(writers::DecodeContextImage(file, decoded, &why)) << why;
  EXPECT_EQ(decoded.sectionFlags, 7u);
  EXPECT_EQ(decoded.bodyLength, file.size() - 36);
#if defined(QV_HAVE_OPENSSL)
  EXPECT_EQ(decoded.digest, OpenSslMd5(file.data() + 36, file.size() - 36));
#endif
  ASSERT_TRUE(decoded.sections[0] && decoded.sections[1] && decoded.sections[2]);
  EXPECT_TRUE(decoded.sections[0]->entries.empty());
  // A section's length field counts what follows it, not itself: an empty section is 8 bytes long
  // and stores 4, the size of its entry count.
  EXPECT_EQ(decoded.sections[0]->storedLength, 4u);
  const CtxSection& s1 = *decoded.sections[1];
  ASSERT_EQ(s1.entries.size(), 3u);
  // Stored numbers start at 1 while map keys start at 0, so key 0 is written as number 1 and key 2
  // as number 3.
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(s1.entries[i].number, i + 1);
  EXPECT_EQ(s1.entries[0].value, CtxValue::Str("ed2k://|file|a|1|00|/"));
  EXPECT_EQ(s1.entries[1].value, CtxValue::List({CtxValue::Int(4096), CtxValue::Str("x")}));
  EXPECT_EQ(s1.entries[2].value, CtxValue::Raw(std::string("\0\1", 2)));
  const CtxSection& s2 = *decoded.sections[2];
  ASSERT_EQ(s2.entries.size(), 2u);
  EXPECT_EQ(s2.entries[1].value, CtxValue::Double(0.125));

  DownloadContext back(u"a.zip.qvnp", qv::test::U16(target), u"");
  ASSERT_TRUE(Load(back, std::string(file.begin(), file.end())));
  for (int m = 0; m < 3; ++m)
    EXPECT_EQ(Dump(back.Image.Maps()[m]), Dump(context.Image.Maps()[m])) << "map " << m;
}

// The encoder's bytes go through the library's reader and writer and must come out the same,
// digest and flags included. That holds because the entries are numbered from 1 without gaps,
// which is how the writer numbers maps with consecutive keys.
TEST(ContextFile, ReloadedImageIsWrittenByteForByte) {
  qv::test::TempDir dir;
  std::string image = GoodImage();
  DownloadContext context(u"a.zip.np", u"a.zip.np.cfg", u"");
  ASSERT_TRUE(Load(context, image));
  context.Loaded = true;
  auto target = dir / "out.cfg";
  ASSERT_TRUE(WriteContextFile(context, qv::test::U16(target)));
  EXPECT_EQ(qv::test::ReadFile(target), Bytes(image));
}

// Each case changes a well-formed image and states what the load gives: the rule broken
// and the offset it names, or kOk. The context's maps hold a marker under key 40 before
// the load, to see whether they were touched.
struct LoadCase {
  const char* name;
  // A function and not a string, so the image is built when its case runs.
  std::function<std::string()> image;
  ContextFileStatus result;
  // Expected maps after the load; null: the marker maps were left as they were.
  std::function<void(const DownloadContext&)> check;
};

// Works on its own copy of the image. Any mask other than 0 is sure to change the byte, whatever
// it held; the position must lie inside the image.
std::string WithByte(std::string image, size_t at, uint8_t xorWith) {
  image[at] = static_cast<char>(image[at] ^ xorWith);
  return image;
}

// Joins the pieces as they are behind a header whose body length and digest fit them. A malformed
// section thus gets past the header checks and reaches the code that reads entries. The flags are
// taken as given and need not agree with the pieces.
std::string Sections(const std::vector<std::string>& sections, uint64_t flags) {
  return writers::EncodeContextImage(sections, flags);
}

// The encoded sections are built at start-up from the value lists above, and the table of load
// cases takes their sizes at start-up too. Variables in one source file are initialised from top
// to bottom, so these must stay between the two.
const std::string kS0 = CtxSection::Numbered(kSection0).Encode();
const std::string kS1 = CtxSection::Numbered(kSection1).Encode();
const std::string kS2 = CtxSection::Numbered(kSection2).Encode();

// Expected where the header is refused: those checks come before any map is changed, so a refused
// file costs the context nothing it already held.
void ExpectUntouched(const DownloadContext& c) {
  for (int m = 0; m < 3; ++m) EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[m])) << "map " << m;
}
// Expected after a bad value. The marker is gone as well, so the load cleared the maps whole and
// did not just take back the entries it had added.
void ExpectAllEmpty(const DownloadContext& c) {
  for (int m = 0; m < 3; ++m) EXPECT_TRUE(c.Image.Maps()[m].empty()) << "map " << m;
}

// A section whose entry count is cut off after two of its four bytes.
const std::string kCutCount = std::string("\x04\x00\x00\x00\x01\x00", 6);

const std::string kOneInt = CtxSection::Numbered({CtxValue::Int(5)}).Encode();

// A section of one good entry and a second one whose value has the type code given; the
// bad type code stands 2 bytes (its stored number) after kOneInt's bytes.
std::string SectionWithType(uint16_t badType) {
  // Only the entry count is raised to 2; the length field keeps the value it had for one entry.
  // kOneInt takes 8 + 12 = 20 bytes, so the second entry's number stands at 20 and its type code
  // at 22 from the start of the section.
  std::string s = kOneInt;
  CtxValue bad;
  bad.type = badType;
  std::string entry = std::string("\x02\x00", 2) + bad.Encode();
  s += entry;
  s[4] = 2;  // two entries
  return s;
}

// Narrows a size to 32 bits explicitly, because a braced initialiser does not accept a silent
// narrowing of a value that is not a constant.
uint32_t At(size_t offset) {
  return static_cast<uint32_t>(offset);
}

// A value-initialised status stands for a load that went through: kOk at offset 0.
constexpr ContextFileStatus kLoads{};
using enum ContextFileRule;

// Case names count bytes from 1 and offsets count from 0, so a change in "byte 7" is reported at
// offset 6. A wrong digest is reported where the digest starts, at 8, whichever byte differs. The
// change at byte 50 falls inside the integer of section 0 (36 + 12 to 36 + 19), so the body stays
// readable and the digest alone gives it away.
const LoadCase kLoadCases[] = {
    {"Exactly36Bytes", [] { return GoodImage().substr(0, 36); }, {kTooShort, 0}, ExpectUntouched},
    {"MagicDiffersInByte7",
     [] { return WithByte(GoodImage(), 6, 0x01); },
     {kMagic, 6},
     ExpectUntouched},
    {"MagicDiffersInByte1",
     [] { return WithByte(GoodImage(), 0, 0x20); },
     {kMagic, 0},
     ExpectUntouched},
    {"DigestOffInItsLastByte",
     [] { return WithByte(GoodImage(), 23, 0x80); },
     {kDigest, 8},
     ExpectUntouched},
    {"BodyByteChanged",
     [] { return WithByte(GoodImage(), 50, 0x01); },
     {kDigest, 8},
     ExpectUntouched},
    {"BodyLengthBeyondTheFile",
     [] {
       // The header still states the full body length, now one byte more than what follows it. The
       // length is checked before the digest, so the rule named is kBodyLength, at that field's
       // offset.
       std::string s = GoodImage();
       return s.substr(0, s.size() - 1);
     },
     {kBodyLength, 24},
     ExpectUntouched},
    {"NoSectionZero",
     [] {
       // Flags of 6 are bits 1 and 2. Bit 0 is clear, and a file without section 0 is refused at
       // the flags field even though its body is sound.
       return Sections({kS1, kS2}, 6);
     },
     {kNoSectionZero, 28},
     ExpectUntouched},
    {"SectionFlagsOneReadsOnlySectionZero",
     [] {
       // All three sections are in the body and covered by the digest, but just bit 0 is set, so
       // the other two are not read.
       return Sections({kS0, kS1, kS2}, 1);
     },
     kLoads,
     [](const DownloadContext& c) {
       // A load through the image adds to what a map holds: key 0 comes from the file and the
       // marker under 40 stays.
       EXPECT_EQ(Dump(c.Image.Maps()[0]), (std::vector<std::pair<uint16_t, CtxValue>>{
                                            {0, CtxValue::Int(7)}, {40, CtxValue::Int(99)}}));
       EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[1]));
       EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[2]));
     }},
    {"SectionFlagsFiveSkipsSectionOne",
     [] {
       // Flags of 5 are bits 0 and 2. The second piece in the body belongs to section 2, since an
       // absent section takes up no room.
       return Sections({kS0, kS2}, 5);
     },
     kLoads,
     [](const DownloadContext& c) {
       EXPECT_EQ(c.Image.Maps()[0].at(0)->GetInt(), 7);
       EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[1]));
       EXPECT_EQ(c.Image.Maps()[2].at(2)->GetInt(), INT64_MIN);
     }},
    {"CutOffEntryCountLoadsEmpty",
     [] {
       // The last section stops two bytes into its count. That is taken as a section without
       // entries, not as an error, so the sections before it keep their values.
       return Sections({kS0, kS1, kCutCount}, 7);
     },
     kLoads,
     [](const DownloadContext& c) {
       EXPECT_EQ(c.Image.Maps()[1].at(0)->GetString(), "http://example.org/a b.zip");
       EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[2]));
     }},
    {"ZeroEntryCountLoadsEmpty",
     [] {
       return Sections({kS0, kS1, CtxSection().Encode()}, 7);
     },
     kLoads, [](const DownloadContext& c) { EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[2])); }},
    {"TypeCode6ClearsAllMaps",
     [] {
       // The offset is that of the type code itself. In the next case it comes to 36 + 20 + 20 + 2
       // = 78: the header, section 0, the good entry with its section fields, and the bad entry's
       // number.
       return Sections({kS0, kS1, SectionWithType(6)}, 7);
     },
     {kBadValue, At(36 + kS0.size() + kS1.size() + kOneInt.size() + 2)},
     ExpectAllEmpty},
    {"TypeCode0ClearsAllMaps",
     [] {
       return Sections({kS0, SectionWithType(0), kS2}, 7);
     },
     {kBadValue, At(36 + kS0.size() + kOneInt.size() + 2)},
     ExpectAllEmpty},
    {"MoreEntriesCountedThanStored",
     [] {
       std::string s2 = kS2;
       // The lowest byte of the count goes from 3 to 4. Nothing follows section 2, so the fourth
       // entry finds no bytes; unlike a value cut short, an entry that cannot start makes the
       // whole load fail.
       s2[4] = 4;  // three entries stored
       return Sections({kS0, kS1, s2}, 7);
     },
     // The fourth entry would start where the body ends.
     {kBadValue, At(36 + kS0.size() + kS1.size() + kS2.size())},
     ExpectAllEmpty},
    {"ValueCutShortKeepsWhatItRead",
     [] {
       // The last string claims 100 bytes but the body ends after its count.
       std::string s = CtxSection::Numbered({CtxValue::Int(3), CtxValue::Str("")}).Encode();
       // An empty string ends with its 4-byte count, so this is the count's lowest byte.
       s[s.size() - 4] = 100;
       return Sections({kS0, kS1, s}, 7);
     },
     kLoads,
     [](const DownloadContext& c) {
       // The entry cut short stays in the map as a string with no text, and the load still
       // succeeds.
       EXPECT_EQ(c.Image.Maps()[2].at(0)->GetInt(), 3);
       EXPECT_EQ(c.Image.Maps()[2].at(1)->TypeCode, kValueString);
       EXPECT_EQ(c.Image.Maps()[2].at(1)->GetString(), "");
     }},
    {"StoredNumbersAreIgnored",
     [] {
       CtxSection s;
       // Numbers 9 and 3 come back under keys 0 and 1: the order in the file decides.
       s.entries = {{9, CtxValue::Int(1)}, {3, CtxValue::Int(2)}};
       return Sections({kS0, kS1, s.Encode()}, 7);
     },
     kLoads,
     [](const DownloadContext& c) {
       EXPECT_EQ(c.Image.Maps()[2].at(0)->GetInt(), 1);
       EXPECT_EQ(c.Image.Maps()[2].at(1)->GetInt(), 2);
     }},
    // Bytes after BodyLength are outside the digest: sections are not read from them.
    {"BytesAfterTheBodyAreNotRead", [] { return Sections({kS0}, 7) + kS1 + kS2; }, kLoads,
     [](const DownloadContext& c) {
       // The flags claim three sections, but the body length covers the first alone. The sections
       // appended behind it are ignored and their maps keep the marker, without an error.
       EXPECT_EQ(c.Image.Maps()[0].at(0)->GetInt(), 7);
       EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[1]));
       EXPECT_TRUE(HasOnlyMarker(c.Image.Maps()[2]));
     }},
};

// GoogleTest finds this through the type's namespace and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadCaseTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadCaseTest, Loads) {
  const LoadCase& c = GetParam();
  DownloadContext context(u"a.zip.qvnp", u"a.zip.qvnp.cfg", u"");
  PutMarker(context);
  const ContextFileStatus got = Load(context, c.image());
  // The names are compared instead of the enum values so that a failure prints the two rules in
  // words.
  EXPECT_STREQ(ContextFileRuleName(got.rule), ContextFileRuleName(c.result.rule));
  EXPECT_EQ(got.offset, c.result.offset);
  c.check(context);
}

// The case name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(ContextFile, LoadCaseTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys are 16 bits: entry 65536 lands on key 0 again and replaces what was there.
TEST(ContextFile, EntriesBeyond65536WrapOntoTheFirstKeys) {
  std::vector<CtxValue> values;
  // The bound is inclusive, which makes 65538 values: the last two come round to keys 0 and 1,
  // while key 2 keeps its first value.
  for (int64_t i = 0; i <= 65537; ++i) values.push_back(CtxValue::Int(i));
  DownloadContext context(u"a.qvnp", u"a.qvnp.cfg", u"");
  ASSERT_TRUE(Load(context, Sections({kS0, kS1, CtxSection::Numbered(values).Encode()}, 7)));
  ASSERT_EQ(context.Image.Maps()[2].size(), 65536u);
  EXPECT_EQ(context.Image.Maps()[2].at(0)->GetInt(), 65536);
  EXPECT_EQ(context.Image.Maps()[2].at(1)->GetInt(), 65537);
  EXPECT_EQ(context.Image.Maps()[2].at(2)->GetInt(), 2);
  EXPECT_EQ(context.Image.Maps()[2].at(65535)->GetInt(), 65535);
}

TEST(ContextFile, CheckHeaderLeavesTheCursorAfterTheHeader) {
  std::vector<uint8_t> bytes = Bytes(Sections({kS0, kS1}, 3));
  ByteBuffer cursor(bytes.data(), static_cast<uint32_t>(bytes.size()));
  DownloadContext context(u"a.qvnp", u"a.qvnp.cfg", u"");
  // The two steps of a load taken by hand. CheckHeader fills in the header and stops at the first
  // section without reading a value; ReadSection then takes up the cursor there and leaves it at
  // 36 + 20 = 56, where the next section begins.
  ASSERT_TRUE(CheckHeader(context.Image, cursor));
  EXPECT_EQ(cursor.Position(), 36u);
  EXPECT_EQ(context.Image.SectionPresent(), (std::array<bool, 3>{true, true, false}));
  EXPECT_TRUE(context.Image.Maps()[0].empty());
  ASSERT_TRUE(ReadSection(context.Image, cursor, 0));
  EXPECT_EQ(cursor.Position(), 36u + kS0.size());
  EXPECT_EQ(Dump(context.Image.Maps()[0]), Keyed(kSection0));
}

// Messages name the rule: each needs a name of its own.
TEST(ContextFile, EveryRuleHasItsOwnName) {
  const ContextFileRule rules[] = {kOk,     kTooShort,      kMagic,    kBodyLength,
                                   kDigest, kNoSectionZero, kBadValue, kNoSuchSection};
  std::set<std::string> names;
  // A set drops repeats, so two rules sharing a name make it smaller than the array. A rule added
  // to the enum has to be added to this list by hand to be covered.
  for (ContextFileRule r : rules) names.insert(ContextFileRuleName(r));
  EXPECT_EQ(names.size(), std::size(rules));
  EXPECT_EQ(names.count("unknown"), 0u);
}

TEST(ContextFile, ReadSectionRefusesAnIndexBeyondTwoWithoutReading) {
  std::vector<uint8_t> bytes = Bytes(kS0);
  ByteBuffer cursor(bytes.data(), static_cast<uint32_t>(bytes.size()));
  DownloadContext context(u"a.qvnp", u"a.qvnp.cfg", u"");
  PutMarker(context);
  EXPECT_EQ(ReadSection(context.Image, cursor, 3), (ContextFileStatus{kNoSuchSection, 0}));
  EXPECT_EQ(cursor.Position(), 0u);
  ExpectUntouched(context);
}

TEST(ContextFile, LoadSectionsOfThreeEmptySections) {
  // The rows lie next to each other in memory, so the 24 bytes from the first one on are exactly
  // the body, and the digest below can be taken over them in one call.
  uint8_t empty[3][8] = {
      {4, 0, 0, 0, 0, 0, 0, 0}, {4, 0, 0, 0, 0, 0, 0, 0}, {4, 0, 0, 0, 0, 0, 0, 0}};
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  PutMarker(context);
  ASSERT_TRUE(LoadSections(context.Image, {empty[0], empty[0] + 8}, {empty[1], empty[1] + 8},
                           {empty[2], empty[2] + 8}));
  // The marker has gone: LoadSections replaces the contents of the maps, where LoadContextImage
  // adds to them.
  ExpectAllEmpty(context);
  EXPECT_EQ(context.Image.BodyLength(), 24u);
  EXPECT_EQ(context.Image.SectionFlags(), 7u);
  EXPECT_EQ(context.Image.SectionPresent(), (std::array<bool, 3>{true, true, true}));
#if defined(QV_HAVE_OPENSSL)
  EXPECT_EQ(context.Image.Digest(), OpenSslMd5(&empty[0][0], 24));
#endif
  // The same header EncodeContextImage builds for these sections.
  const std::string e(reinterpret_cast<const char*>(empty[0]), 8);
  std::string expected = Sections({e, e, e}, 7);
  EXPECT_EQ(std::memcmp(context.Image.Digest().data(), expected.data() + 8, 16), 0);
}

TEST(ContextFile, LoadSectionsWithAnEmptyThirdBufferGivesAnEmptyMap2) {
  std::vector<uint8_t> s0 = Bytes(kS0), s1 = Bytes(kS1);
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  PutMarker(context);
  // A buffer with no bytes at all, not even a length field, is accepted and gives an empty map.
  // The task type is then 0, where the same context with section 2 loaded gives 1.
  ASSERT_TRUE(LoadSections(context.Image, s0, s1, {}));
  EXPECT_EQ(Dump(context.Image.Maps()[1]), Keyed(kSection1));
  EXPECT_TRUE(context.Image.Maps()[2].empty());
  EXPECT_EQ(context.GetTaskType(), 0u);
}

TEST(ContextFile, LoadSectionsFailureLeavesEveryMapEmpty) {
  std::vector<uint8_t> s0 = Bytes(kS0), s1 = Bytes(SectionWithType(6)), s2 = Bytes(kS2);
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  PutMarker(context);
  // Section 0 is sound and comes before the bad one, yet its entries are not left behind, so a
  // failed load cannot be mistaken for a smaller one.
  EXPECT_FALSE(LoadSections(context.Image, s0, s1, s2));
  ExpectAllEmpty(context);
}

TEST(ContextFile, SerializeNumbersEntriesFromOneAndReadsBackWithoutGaps) {
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  context.Image.ChangeMaps()[1][0] = std::make_unique<IntValue>(10);
  context.Image.ChangeMaps()[1][5] = std::make_unique<IntValue>(15);
  context.Image.ChangeMaps()[2][0] = std::make_unique<IntValue>(20);
  context.Image.ChangeMaps()[2][1] = std::make_unique<IntValue>(21);
  context.Image.ChangeMaps()[2][2] = std::make_unique<IntValue>(22);
  // The exact size: 8 bytes for the empty section, 8 + 2 * 12 for two integers and 8 + 3 * 12 for
  // three, 84 in all. AtEnd below then shows that not a byte too few was written.
  std::vector<uint8_t> body(8 + (8 + 24) + (8 + 36));
  ByteBuffer out(body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_TRUE(SerializeSections(context.Image, out));
  EXPECT_TRUE(out.AtEnd());

  // The body goes in as a single piece because the pieces are merely joined; the flags say that it
  // holds three sections.
  std::string image = Sections({std::string(body.begin(), body.end())}, 7);
  ContextImage decoded;
  std::string why;
  ASSERT_TRUE(writers::DecodeContextImage(image, decoded, &why)) << why;
  EXPECT_EQ(decoded.sections[1]->entries[0].number, 1);
  // The number is the key plus 1, so the gap between keys 0 and 5 is stored as 1 and 6. Reading
  // ignores the numbers, and the value comes back under key 1.
  EXPECT_EQ(decoded.sections[1]->entries[1].number, 6);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(decoded.sections[2]->entries[i].number, i + 1);

  DownloadContext back(u"a.qvnp", u"a.qvnp.cfg", u"");
  ASSERT_TRUE(Load(back, image));
  EXPECT_EQ(Dump(back.Image.Maps()[1]), Keyed({CtxValue::Int(10), CtxValue::Int(15)}));
}

TEST(ContextFile, SerializeReportsTheLastWrite) {
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  std::vector<uint8_t> body(24);
  ByteBuffer out(body.data(), 24);
  EXPECT_TRUE(SerializeSections(context.Image, out));  // no value at all
  EXPECT_EQ(body,
            Bytes(std::string("\x04\0\0\0\0\0\0\0", 8) + std::string("\x04\0\0\0\0\0\0\0", 8) +
                  std::string("\x04\0\0\0\0\0\0\0", 8)));

  context.Image.ChangeMaps()[2][0] = std::make_unique<StringValue>("abc");
  // The first 24 bytes are the three sections' lengths and counts. The entry needs 2 for its
  // number, 2 for its type, 4 for its count and 3 for the text, 11 in all, and finds 10.
  std::vector<uint8_t> small(24 + 2 + 8);  // one byte short of the string
  ByteBuffer tight(small.data(), static_cast<uint32_t>(small.size()));
  EXPECT_FALSE(SerializeSections(context.Image, tight));
}

TEST(ContextFile, WriteRefusesAContextThatIsNotLoaded) {
  qv::test::TempDir dir;
  DownloadContext context(u"a.zip.np", u"a.zip.np.cfg", u"");
  ASSERT_TRUE(Load(context, GoodImage()));
  auto target = dir / "a.zip.qvnp.cfg";
  // The load itself succeeded; what is missing is the Loaded flag, and no file is created before
  // it is checked.
  EXPECT_FALSE(WriteContextFile(context, qv::test::U16(target)));
  EXPECT_FALSE(qv::test::Exists(target));
}

TEST(ContextFile, WriteToItsOwnConfigPathWritesNothing) {
  qv::test::TempDir dir;
  auto own = dir / "a.zip.qvnp.cfg";
  DownloadContext context(u"a.zip.qvnp", qv::test::U16(own), u"");
  ASSERT_TRUE(Load(context, GoodImage()));
  context.Loaded = true;
  // Writing to the path the context already has as its own counts as success, but no file appears.
  // A caller must not take true to mean that the file exists.
  EXPECT_TRUE(WriteContextFile(context, qv::test::U16(own)));
  EXPECT_FALSE(qv::test::Exists(own));
}

TEST(ContextFile, WriteIntoAMissingFolderFails) {
  qv::test::TempDir dir;
  DownloadContext context(u"a.zip.np", u"a.zip.np.cfg", u"");
  ASSERT_TRUE(Load(context, GoodImage()));
  context.Loaded = true;
  // The folder is not created on the way; the failure comes back as false.
  EXPECT_FALSE(WriteContextFile(context, qv::test::U16(dir / "missing" / "a.zip.qvnp.cfg")));
}

// Maps changed after the load no longer match the stored digest; the file written must
// still be one that reads back, not one every later call rejects.
TEST(ContextFile, WrittenHeaderMatchesTheBodyAfterTheMapsChanged) {
  qv::test::TempDir dir;
  DownloadContext context(u"a.zip.np", u"a.zip.np.cfg", u"");
  ASSERT_TRUE(Load(context, GoodImage()));
  context.Loaded = true;
  // The image's section 1 fills keys 0 to 4, so 5 continues them without a gap and the value is
  // found under the same key after reading back.
  context.Image.ChangeMaps()[1][5] = std::make_unique<StringValue>("added");
  auto target = dir / "a.zip.qvnp.cfg";
  ASSERT_TRUE(WriteContextFile(context, qv::test::U16(target)));
  std::vector<uint8_t> file = qv::test::ReadFile(target);
  ContextImage decoded;
  std::string why;
  ASSERT_TRUE(writers::DecodeContextImage(file, decoded, &why)) << why;
#if defined(QV_HAVE_OPENSSL)
  EXPECT_EQ(decoded.digest, OpenSslMd5(file.data() + 36, file.size() - 36));
#endif
  DownloadContext back(u"a.zip.qvnp", qv::test::U16(target), u"");
  ASSERT_TRUE(Load(back, std::string(file.begin(), file.end())));
  EXPECT_EQ(back.Image.Maps()[1].at(5)->GetString(), "added");
}

// A section given as the entries' bytes behind a length field and an entry count of the
// caller's choosing.
std::string RawSection(uint32_t length, uint32_t count, const std::string& entries) {
  // Nothing checks the length or the count against the entries, so the two can be made to disagree
  // with them. The fields are copied in the host's byte order, which has to be little-endian to
  // match the format.
  std::string s(8, '\0');
  std::memcpy(s.data(), &length, 4);
  std::memcpy(s.data() + 4, &count, 4);
  return s + entries;
}

std::string Entry(uint16_t number, const CtxValue& value) {
  std::string s(2, '\0');
  std::memcpy(s.data(), &number, 2);
  return s + value.Encode();
}

// Wraps an integer in the given number of lists, from the inside out; a depth of 0 gives the bare
// integer.
CtxValue Nested(int depth) {
  CtxValue v = CtxValue::Int(1);
  for (int i = 0; i < depth; ++i) v = CtxValue::List({v});
  return v;
}

// Loading sections just built and writing them gives, byte for byte, what reading their
// image through the full check and writing the maps gives; sections the maps would write
// otherwise are not kept as built.
TEST(ContextFile, LoadedSectionsWriteAsTheirImageReadAndWrittenAgain) {
  const std::string e = CtxSection::Numbered({}).Encode();
  std::string nan(8, '\0');
  const uint64_t payload = 0x7FF8DEADBEEF0001ull;
  std::memcpy(nan.data(), &payload, 8);
  // Values at the edges of their types. Negative zero equals zero in a plain comparison, so a lost
  // sign shows only in the bytes, and a text of 70000 characters does not fit a 16-bit count.
  const std::string largest =
      CtxSection::Numbered(
          {
              CtxValue::Int(INT64_MIN),
              CtxValue::Int(INT64_MAX),
              CtxValue::Double(-0.0),
              CtxValue::Str(""),
              CtxValue::Raw(std::string("\0\xff", 2)),
              CtxValue::List(),
              CtxValue::List(
                  {CtxValue::List(), CtxValue::List({CtxValue::Str(std::string(70000, 'x'))})}),
          })
          .Encode();
  // Large enough that its digest is computed beside the load.
  const std::string large =
      CtxSection::Numbered(
          {CtxValue::Raw(std::string(BuiltFile::kHashBesideFrom, '\x5a')),
           CtxValue::List({CtxValue::Str("a"), CtxValue::List({CtxValue::Int(3)})})})
          .Encode();
  const std::string two = Entry(1, CtxValue::Int(1)) + Entry(2, CtxValue::Str("b"));
  struct Case {
    const char* name;
    std::string s0, s1, s2;
    bool kept;
  };
  // The last field says whether a built file is there after LoadSections. For example, an entry
  // numbered 0 is loaded under key 0 and would be written as number 1, and a cut count of two
  // bytes would be written as four. The built bytes are not what the maps give there, so they must
  // not be used for writing.
  const Case cases[] = {
      {"AllEmpty", e, e, e, true},
      {"Catalogue", kS0, kS1, kS2, true},
      {"LargestValues", e, largest, kS2, true},
      {"HashedBesideTheLoad", kS0, large, largest, true},
      {"HashedBesideTheLoadNotKept", kS0, large, kCutCount, false},
      {"FailedSecondBuild", kS0, kS1, "", false},
      {"NoSectionOneOrTwo", kS0, "", "", false},
      {"NumberedWithAGap", e,
       RawSection(4 + 17, 2, Entry(1, CtxValue::Int(1)) + Entry(3, CtxValue::Str("b"))), e, false},
      {"NumberedFromZero", e, RawSection(4 + 12, 1, Entry(0, CtxValue::Int(1))), e, false},
      {"LengthFieldTooLong", e, RawSection(4 + 17 + 1, 2, two), e, false},
      {"CountPastTheEntries", e, RawSection(4 + 17, 3, two), e, false},
      {"ZeroCountBeforeBytes", RawSection(8, 0, std::string(4, '\0')), e, e, false},
      {"CutCount", kS0, kS1, kCutCount, false},
      {"DeeplyNested", e, CtxSection::Numbered({Nested(40)}).Encode(), e, false},
      {"BadType", kS0, SectionWithType(6), kS2, false},
  };
  qv::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p0 = Bytes(c.s0), p1 = Bytes(c.s1), p2 = Bytes(c.s2);
    // The cursor points into the vector it is given, so it takes the vector by reference; a copy
    // would be gone before the cursor is used.
    auto cursor = [](std::vector<uint8_t>& p) {
      return ByteBuffer(p.data(), static_cast<uint32_t>(p.size()));
    };
    DownloadContext built(u"a.np", u"a.np.cfg", u"");
    const bool builtOk = LoadSections(built.Image, p0, p1, p2);
    EXPECT_EQ(built.Image.BuiltFile() != nullptr, c.kept);

    DownloadContext read(u"a.np", u"a.np.cfg", u"");
    std::vector<uint8_t> image = Bytes(Sections({c.s0, c.s1, c.s2}, 7));
    ByteBuffer imageCursor = cursor(image);
    const bool readOk = LoadContextImage(read.Image, imageCursor).ok();
    // Both routes must agree on success before the rest makes sense. When both fail, the built
    // context's maps must be empty, and there is nothing to write or compare.
    ASSERT_EQ(builtOk, readOk);
    EXPECT_EQ(read.Image.BuiltFile(), nullptr);
    if (!builtOk) {
      ExpectAllEmpty(built);
      continue;
    }
    // The digest of the loaded sections is worked out from their bytes, while the other was read
    // from a header, so this holds the two against each other.
    EXPECT_EQ(built.Image.Digest(), read.Image.Digest());
    EXPECT_EQ(built.Image.BodyLength(), read.Image.BodyLength());
    EXPECT_EQ(built.Image.SectionPresent(), read.Image.SectionPresent());
    for (int m = 0; m < 3; ++m)
      EXPECT_EQ(Dump(built.Image.Maps()[m]), Dump(read.Image.Maps()[m])) << "map " << m;
    // WriteContextImage takes the image alone and does not ask for the context's Loaded flag. The
    // two files must match whether the first comes from kept blocks or from the maps.
    ASSERT_TRUE(WriteContextImage(built.Image, qv::test::U16(dir / "built.cfg")));
    ASSERT_TRUE(WriteContextImage(read.Image, qv::test::U16(dir / "read.cfg")));
    EXPECT_EQ(qv::test::ReadFile(dir / "built.cfg"), qv::test::ReadFile(dir / "read.cfg"));
  }
}

// A map changed after the load is written as it now stands, not as it was built.
TEST(ContextFile, ClearedMapsDropTheBuiltImage) {
  std::vector<uint8_t> p0 = Bytes(kS0), p1 = Bytes(kS1), p2 = Bytes(kS2);
  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  ASSERT_TRUE(LoadSections(context.Image, p0, p1, p2));
  ASSERT_NE(context.Image.BuiltFile(), nullptr);
  context.Image.ClearMaps();
  EXPECT_EQ(context.Image.BuiltFile(), nullptr);
  qv::test::TempDir dir;
  ASSERT_TRUE(WriteContextImage(context.Image, qv::test::U16(dir / "a.cfg")));
  // Three empty sections behind the header make 36 + 24 = 60 bytes. Had the built blocks been
  // written, the file would be longer.
  EXPECT_EQ(qv::test::ReadFile(dir / "a.cfg").size(), kContextHeaderSize + 3 * 8);
}

// Every way to change a built image drops its built file, so the file written is the
// one the changed maps give: the same as changing an image read from disk and writing it.
TEST(ContextFile, ChangingABuiltImageWritesTheChange) {
  // Each change is applied to two images with the same content, one just built and one read from
  // bytes. The second has no built file, so its output shows what the changed maps should give.
  const struct {
    const char* name;
    std::function<void(ContextFileImage&)> change;
  } cases[] = {
      {"ValueReplaced",
       [](ContextFileImage& i) { i.ChangeMaps()[1][0] = std::make_unique<IntValue>(99); }},
      {"ValueSetInPlace", [](ContextFileImage& i) { i.ChangeMaps()[2].at(0)->SetInt(-7); }},
      {"ItemAddedToAList",
       [](ContextFileImage& i) {
         // Values for which GetList gives null are passed over, so the list in section 1 grows and
         // the string before it stays.
         for (auto& [key, value] : i.ChangeMaps()[1]) {
           if (ListValue* list = value->GetList()) list->Emplace<StringValue>("added");
         }
       }},
      {"EntryAdded",
       [](ContextFileImage& i) { i.ChangeMaps()[0][7] = std::make_unique<StringValue>("x"); }},
      {"HeaderSet",
       [](ContextFileImage& i) { i.SetHeader(i.Magic(), {}, i.BodyLength(), 3); }},
      {"Cleared", [](ContextFileImage& i) { i.ClearMaps(); }},
  };
  const std::string s1 =
      CtxSection::Numbered({CtxValue::Str("u"), CtxValue::List({CtxValue::Int(4)})}).Encode();
  qv::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadContext built(u"a.np", u"a.np.cfg", u"");
    ASSERT_TRUE(LoadSections(built.Image, Bytes(kS0), Bytes(s1), Bytes(kS2)));
    ASSERT_NE(built.Image.BuiltFile(), nullptr);
    c.change(built.Image);
    EXPECT_EQ(built.Image.BuiltFile(), nullptr);

    DownloadContext read(u"a.np", u"a.np.cfg", u"");
    std::vector<uint8_t> image = Bytes(Sections({kS0, s1, kS2}, 7));
    ByteBuffer cursor(image.data(), static_cast<uint32_t>(image.size()));
    ASSERT_TRUE(LoadContextImage(read.Image, cursor).ok());
    c.change(read.Image);

    ASSERT_TRUE(WriteContextImage(built.Image, qv::test::U16(dir / "built.cfg")));
    ASSERT_TRUE(WriteContextImage(read.Image, qv::test::U16(dir / "read.cfg")));
    const std::vector<uint8_t> written = qv::test::ReadFile(dir / "built.cfg");
    EXPECT_EQ(written, qv::test::ReadFile(dir / "read.cfg"));
    // Without this, a change that reached neither file would pass, since two unchanged files are
    // equal as well.
    EXPECT_NE(written, image);
  }
}

#if defined(QV_CHECK_BUILT_FILE)
// The sanitizer builds hold a built file written as built to the maps: a change made
// behind the accessors (or to the blocks themselves) kills the call instead of writing
// a file that is not the download's.
TEST(ContextFileDeathTest, AStaleBuiltFileIsNotWritten) {
  const struct {
    const char* name;
    std::function<void(ContextFileImage&)> sneak;
    const char* message;
  } cases[] = {
      {"ValueChangedBehindTheAccessor",
       [](ContextFileImage& i) {
         // Maps hands out a const view, which leaves the built file in place; casting the const
         // away changes the value without the notice that ChangeMaps gives. An integer keeps its 8
         // bytes, so the lengths still agree and the contents have to be compared to find it.
         const_cast<PropertyValue*>(i.Maps()[1].at(0).get())->SetInt(6);
       },
       "a block differs"},
      {"ListGrownBehindTheAccessor",
       [](ContextFileImage& i) {
         // One more item makes the section longer than its block, so this is reported by length
         // before any contents are compared.
         const_cast<ListValue*>(i.Maps()[1].at(1)->GetList())->Emplace<IntValue>(1);
       },
       "another length"},
      {"BlockChangedAfterTheLoad",
       [](ContextFileImage& i) {
         // Section 1's first entry: the section's length and count, the entry's number
         // and type code, then the integer.
         const auto& block = i.BuiltFile()->Blocks()[1];
         // The fields before it take 4 + 4 + 2 + 2 bytes, so index 12 is the lowest byte of the
         // integer: 5 becomes 4 in the block while the map still says 5.
         const_cast<uint8_t*>(block->data())[12] ^= 1;
       },
       "a block differs"},
  };
  const std::string s1 =
      CtxSection::Numbered({CtxValue::Int(5), CtxValue::List({CtxValue::Str("a")})}).Encode();
  qv::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadContext context(u"a.np", u"a.np.cfg", u"");
    ASSERT_TRUE(LoadSections(context.Image, Bytes(kS0), Bytes(s1), Bytes(kS2)));
    ASSERT_NE(context.Image.BuiltFile(), nullptr);
    // Untouched, it passes the check.
    ASSERT_TRUE(WriteContextImage(context.Image, qv::test::U16(dir / "before.cfg")));
    c.sneak(context.Image);
    // The write runs in a child process, so its death does not end the loop. The pattern asks for
    // the case's own message, so dying for another reason does not pass.
    EXPECT_DEATH(WriteContextImage(context.Image, qv::test::U16(dir / "after.cfg")),
                 std::string("built context file is stale: .*") + c.message);
  }
}
#endif

}  // namespace
}  // namespace qv::test
