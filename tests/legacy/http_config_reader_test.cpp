// The .np.cfg reader against files written by the independent writer in writers/.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "legacy/legacy_records.h"
#include "support/bytes.h"
#include "writers/http_config_writer.h"

namespace qv::test {
namespace {

using writers::HttpConfig;
using Ranges = std::vector<ByteRange>;

// Everything one run of the reader leaves behind, copied out of the parser so that a test can look
// at it afterwards. rc is 0 on success and kReadFailed on failure; printed holds the message text
// and error the failed field, and the tests check these two separately.
struct ReadOutcome {
  uint32_t rc = 0;
  std::string printed;
  HttpTaskRecord rec;
  FieldReadError error;
};

// Each call builds its own LegacyRecords, so nothing read from one file can carry over into the
// next. Loops such as the one over all truncations depend on that.
ReadOutcome Read(const std::vector<uint8_t>& bytes) {
  LegacyRecords parser;
  ReadOutcome out;
  // The lambda captures nothing and finds its string through the context argument, so sink and
  // context must both be set before ReadHttpConfig runs. It appends, so a message delivered in
  // several pieces, or printed twice, shows up whole in printed.
  parser.MessageSink = [](void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
  };
  parser.MessageContext = &out.printed;
  out.rc = ReadHttpConfig(parser, bytes.data(), static_cast<uint32_t>(bytes.size()));
  out.rec = parser.Http;
  out.error = parser.Error;
  return out;
}

// Lets a test state a file by its fields: the independent writer turns them into bytes and the
// overload above reads them back.
ReadOutcome Read(const HttpConfig& cfg) {
  return Read(qv::test::AsBytes(writers::WriteHttpConfig(cfg)));
}

// Brings a hash given as text to the 20 bytes a record stores. Longer text is cut and shorter text
// leaves zeros behind it: "uvw" becomes those three letters and 17 zero bytes, which is what
// ShortHashIsPaddedWithZeros expects.
std::array<uint8_t, 20> Hash20(const std::string& s) {
  std::array<uint8_t, 20> h{};
  std::memcpy(h.data(), s.data(), std::min<size_t>(s.size(), 20));
  return h;
}

// A file with every field set to a value that differs from its neighbours, so that a
// field read from the wrong place or in the wrong order shows.
HttpConfig EveryFieldSet() {
  HttpConfig c;
  c.unknownAt0 = 0xDDCCBBAA;
  // Above 4 GiB on purpose: a reader that took just the low 32 bits would report 5000.
  c.fileSize = 0x0000000100000000ull + 5000;
  c.flagAt12 = 7;
  c.version = 2;
  c.headerText = "header";
  // Kind 2 is the one for which the two extra texts are expected in the file; with another kind
  // the four extra fields below would not be read back.
  c.urlKind = 2;
  c.extraText1 = "alt-one";
  c.afterExtraText1 = 0x11111111;
  c.extraText2 = "alt-two";
  c.afterExtraText2 = 0x22222222;
  c.url = "ftp://example.org/pub/file.iso";
  c.afterUrl = 0x33333333;
  c.secondUrlText = "second";
  c.afterSecondUrlText = 0x44444444;
  c.blockSize = 65536;
  c.missing = {{0, 4096}};
  // The sources are listed against alphabetical order and the hashes below against index order.
  // The record keeps sources in a map by name but hashes as a list in file order, and the test
  // checks both.
  c.sources = {{"src-b", {{4096, 100}}}, {"src-a", {{10, 20}}}};
  c.hashes = {{9, "ABCDEFGHIJKLMNOPQRST"}, {2, "abcdefghijklmnopqrst"}};
  c.legacyCounter = 0x0102030405060708ull;
  c.afterLegacyCounter = 0x55555555;
  // Consecutive values, so that an array read one word too early or too late differs in every
  // element.
  for (uint32_t i = 0; i < 20; ++i) c.legacyWords[i] = 0xA0000000u + i;
  c.namedValues = {{"zeta", 1}, {"alpha", 0xFFFFFFFFFFull}};
  c.afterNamedValues = 0x81;
  c.firstClosingText = "t1";
  c.secondClosingText = "t2";
  c.afterClosingTexts = 0x66666666;
  c.closingValue1 = 0x7777777777777777ull;
  c.closingValue2 = 0x8888888888888888ull;
  c.closingValue3 = 0x9999999999999999ull;
  c.afterClosingValue3 = 0xAB;
  c.closingValue4 = 0x1234;
  c.afterClosingValue4 = 0xBEEF;
  c.lastByte = 0xCD;
  c.lastWord = 0xFEEDFACE;
  return c;
}

// Writes the fully set file and compares the record field by field. Since neighbouring values
// differ, a wrong width or a swapped pair of fields fails at the field concerned and usually at
// those after it.
TEST(HttpConfigReader, ReadsEveryFieldFromItsPlace) {
  ReadOutcome r = Read(EveryFieldSet());
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.printed, "");
  const HttpTaskRecord& h = r.rec;
  EXPECT_EQ(h.FileSize, 0x0000000100000000ull + 5000);
  EXPECT_TRUE(h.HasFileSize);
  // The file holds 7 here, so a flag byte other than 1 must still read as true.
  EXPECT_TRUE(h.UnknownFlagAt12);
  EXPECT_EQ(h.HeaderText, "header");
  EXPECT_TRUE(h.HasHeaderText);
  EXPECT_EQ(h.UrlKind, 2u);
  EXPECT_EQ(h.UnknownExtraText1, "alt-one");
  EXPECT_EQ(h.UnknownAfterExtraText1, 0x11111111u);
  EXPECT_EQ(h.UnknownExtraText2, "alt-two");
  EXPECT_EQ(h.UnknownAfterExtraText2, 0x22222222u);
  EXPECT_EQ(h.Url, "ftp://example.org/pub/file.iso");
  EXPECT_EQ(h.UnknownAfterUrl, 0x33333333u);
  EXPECT_EQ(h.SecondUrlText, "second");
  EXPECT_EQ(h.UnknownAfterSecondUrlText, 0x44444444u);
  EXPECT_EQ(h.BlockSize, 65536u);
  // The file lists what is missing, the record what has been received. With (0, 4096) missing out
  // of 4294972296 bytes, one range stays, from 4096 to the end, 4294968200 bytes long.
  EXPECT_EQ(h.Ranges.Ranges(), (Ranges{{4096, 0x0000000100000000ull + 5000 - 4096}}));
  ASSERT_EQ(h.SourceRanges.size(), 2u);
  EXPECT_EQ(h.SourceRanges.at("src-a").Ranges(), (Ranges{{10, 20}}));
  EXPECT_EQ(h.SourceRanges.at("src-b").Ranges(), (Ranges{{4096, 100}}));
  ASSERT_EQ(h.BlockHashes.size(), 2u);
  EXPECT_EQ(h.BlockHashes[0].Index, 9u);
  EXPECT_EQ(h.BlockHashes[0].Hash, Hash20("ABCDEFGHIJKLMNOPQRST"));
  EXPECT_EQ(h.BlockHashes[1].Index, 2u);
  EXPECT_EQ(h.BlockHashes[1].Hash, Hash20("abcdefghijklmnopqrst"));
  EXPECT_EQ(h.LegacyCounter, 0x0102030405060708ull);
  EXPECT_EQ(h.UnknownAfterLegacyCounter, 0x55555555u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(h.LegacyWords[i], 0xA0000000u + i) << i;
  EXPECT_EQ(h.NamedValues,
            (std::map<std::string, uint64_t>{{"alpha", 0xFFFFFFFFFFull}, {"zeta", 1}}));
  EXPECT_EQ(h.UnknownAfterNamedValues, 0x81);
  EXPECT_EQ(h.UnknownFirstClosingText, "t1");
  EXPECT_EQ(h.UnknownSecondClosingText, "t2");
  EXPECT_EQ(h.UnknownAfterClosingTexts, 0x66666666u);
  EXPECT_EQ(h.UnknownClosingValue1, 0x7777777777777777ull);
  EXPECT_EQ(h.UnknownClosingValue2, 0x8888888888888888ull);
  EXPECT_EQ(h.UnknownClosingValue3, 0x9999999999999999ull);
  EXPECT_EQ(h.UnknownAfterClosingValue3, 0xAB);
  EXPECT_EQ(h.UnknownClosingValue4, 0x1234u);
  EXPECT_EQ(h.UnknownAfterClosingValue4, 0xBEEF);
  EXPECT_EQ(h.UnknownLastByte, 0xCD);
  EXPECT_EQ(h.UnknownLastWord, 0xFEEDFACEu);
}

// Pins the values a record has before any read. They matter whenever a field is absent from a
// file: OtherUrlKindsReadTheUrlDirectly, for one, expects 0xFFFFFFFF in the words that belong to
// the unread extra texts.
TEST(HttpConfigReader, NewRecordHoldsItsStartingValues) {
  HttpTaskRecord h;
  EXPECT_EQ(h.UnknownAfterUrl, 0xFFFFFFFFu);
  EXPECT_EQ(h.UnknownAfterSecondUrlText, 0xFFFFFFFFu);
  EXPECT_EQ(h.UnknownAfterExtraText1, 0xFFFFFFFFu);
  EXPECT_EQ(h.UnknownAfterExtraText2, 0xFFFFFFFFu);
  EXPECT_EQ(h.UnknownClosingValue4, ~uint64_t{0});
  EXPECT_EQ(h.UnknownAfterClosingValue4, 1);
  EXPECT_EQ(h.UnknownLastByte, 1);
  EXPECT_EQ(h.FileSize, 0u);
  EXPECT_EQ(h.LegacyWords, (std::array<uint32_t, 20>{}));
  EXPECT_TRUE(h.Ranges.IsEmpty());
}

// Each case states a file by changing the default record, and what the reader makes of it.
struct ReaderCase {
  const char* name;
  // Gets a freshly made HttpConfig, so a case sets just the fields it is about.
  std::function<void(HttpConfig&)> edit;
  // Runs after the read has returned 0 and printed nothing; it need not check either again.
  std::function<void(const HttpTaskRecord&)> check;
};

// Each name also becomes part of a test name, so it must be unique in the table and made of
// letters and digits.
const ReaderCase kReaderCases[] = {
    {"MissingRangesAreTakenOutOfTheWholeFile",
     [](HttpConfig& c) {
       c.fileSize = 1000;
       // The first range takes out bytes 100 to 199. The second has length 0 and must take out
       // nothing, so no split may appear at 500.
       c.missing = {{100, 100}, {500, 0}};
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.Ranges.Ranges(), (Ranges{{0, 100}, {200, 800}}));
     }},
    {"NoMissingRangesMeansTheWholeFile", [](HttpConfig& c) { c.fileSize = 1000; },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.Ranges.Ranges(), (Ranges{{0, 1000}}));
     }},
    {"EverythingMissingLeavesNothingReceived",
     [](HttpConfig& c) {
       c.fileSize = 1000;
       c.missing = {{0, 1000}};
     },
     [](const HttpTaskRecord& h) { EXPECT_TRUE(h.Ranges.IsEmpty()); }},
    {"MissingRangesOutOfOrderOrOverlapping",
     [](HttpConfig& c) {
       c.fileSize = 1000;
       // The second and third overlap and together take out 100 to 249; the last runs past the
       // size and is cut at 1000. From 1000 bytes that leaves 0 to 99, 250 to 599 and 700 to 899.
       c.missing = {{600, 100}, {100, 100}, {150, 100}, {900, 500}};
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.Ranges.Ranges(), (Ranges{{0, 100}, {250, 350}, {700, 200}}));
     }},
    {"MissingRangeWhoseEndWrapsReachesTheEnd",
     [](HttpConfig& c) {
       c.fileSize = 1000;
       // Offset plus length wraps in 64 bits: 900 + (2^64 - 801) comes to 99, which lies before
       // the start. An end computed naively would make the range look empty or backwards; it has
       // to count as reaching the end of the file.
       c.missing = {{900, ~uint64_t{0} - 800}};
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.Ranges.Ranges(), (Ranges{{0, 900}}));
     }},
    {"UnknownSizeKeepsNoRangesSourcesOrHashes",
     [](HttpConfig& c) {
       // Size 0 stands for an unknown size. The lists are still in the file, so the reader has to
       // consume them even though it keeps none of their entries.
       c.fileSize = 0;
       c.missing = {{0, 10}};
       c.sources = {{"s", {{0, 10}}}};
       c.hashes = {{1, "h"}};
       c.lastWord = 42;
     },
     [](const HttpTaskRecord& h) {
       EXPECT_FALSE(h.HasFileSize);
       EXPECT_TRUE(h.Ranges.IsEmpty());
       EXPECT_TRUE(h.SourceRanges.empty());
       EXPECT_TRUE(h.BlockHashes.empty());
       // The hashes were still stepped over: the fields after them are in place.
       EXPECT_EQ(h.UnknownLastWord, 42u);
     }},
    {"RepeatedSourceKeepsItsSecondListing",
     [](HttpConfig& c) {
       // The later listing of "s" replaces the earlier one, so (0, 10) must be gone and not merged
       // with (100, 50).
       c.sources = {{"s", {{0, 10}}}, {"t", {{5, 5}}}, {"s", {{100, 50}}}};
     },
     [](const HttpTaskRecord& h) {
       ASSERT_EQ(h.SourceRanges.size(), 2u);
       EXPECT_EQ(h.SourceRanges.at("s").Ranges(), (Ranges{{100, 50}}));
     }},
    {"SourceRangesAreMergedNotSubtracted",
     [](HttpConfig& c) {
       c.missing = {{0, 100}};
       // Out of order, touching, empty and overlapping at once: (0, 20) and (20, 5) touch and give
       // (0, 25), (50, 10) and (55, 20) overlap and give (50, 25), and (40, 0) adds nothing. The
       // missing range (0, 100) must not affect them, as it concerns the file's own ranges.
       c.sources = {{"s", {{50, 10}, {0, 20}, {20, 5}, {40, 0}, {55, 20}}}};
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.SourceRanges.at("s").Ranges(), (Ranges{{0, 25}, {50, 25}}));
     }},
    {"SourceWithOnlyEmptyRangesIsDropped",
     [](HttpConfig& c) {
       // One source has an empty range, one has no ranges, and one has a single byte. Just the
       // last may leave an entry in the map.
       c.sources = {{"empty", {{10, 0}}}, {"none", {}}, {"kept", {{1, 1}}}};
     },
     [](const HttpTaskRecord& h) {
       ASSERT_EQ(h.SourceRanges.size(), 1u);
       EXPECT_EQ(h.SourceRanges.count("kept"), 1u);
     }},
    {"RepeatedBlockIndexKeepsTheSecondHashInTheFirstPlace",
     [](HttpConfig& c) {
       // The second hash for index 4 overwrites the first where it stands, so the list stays 4, 5
       // and does not become 5, 4 or grow to three entries.
       c.hashes = {
           {4, "first..............."}, {5, "other..............."}, {4, "second.............."}};
     },
     [](const HttpTaskRecord& h) {
       ASSERT_EQ(h.BlockHashes.size(), 2u);
       EXPECT_EQ(h.BlockHashes[0].Index, 4u);
       EXPECT_EQ(h.BlockHashes[0].Hash, Hash20("second.............."));
       EXPECT_EQ(h.BlockHashes[1].Index, 5u);
     }},
    {"ShortHashIsPaddedWithZeros",
     [](HttpConfig& c) {
       c.hashLength = 3;
       c.hashes = {{1, "xyz"}, {2, "uvw"}};
       // Follows the hashes in the file. It reads as 99 only if the reader stepped over 3 bytes
       // for each hash and not over the 20 it stores.
       c.legacyCounter = 99;
     },
     [](const HttpTaskRecord& h) {
       ASSERT_EQ(h.BlockHashes.size(), 2u);
       EXPECT_EQ(h.BlockHashes[1].Hash, Hash20("uvw"));
       EXPECT_EQ(h.LegacyCounter, 99u);
     }},
    {"LongHashKeepsItsFirstTwentyBytes",
     [](HttpConfig& c) {
       c.hashLength = 32;
       c.hashes = {{1, "0123456789abcdefghijKLMNOPQRSTUV"}};
       // The same check from the other side: the 12 bytes beyond the stored 20 must be skipped, or
       // this field would start inside the hash.
       c.legacyCounter = 77;
     },
     [](const HttpTaskRecord& h) {
       ASSERT_EQ(h.BlockHashes.size(), 1u);
       EXPECT_EQ(h.BlockHashes[0].Hash, Hash20("0123456789abcdefghij"));
       EXPECT_EQ(h.LegacyCounter, 77u);
     }},
    {"LaterNamedValueReplacesTheEarlier",
     [](HttpConfig& c) {
       c.namedValues = {{"a", 1}, {"b", 2}, {"a", 3}};
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.NamedValues, (std::map<std::string, uint64_t>{{"a", 3}, {"b", 2}}));
     }},
    {"UrlKindTwoReadsTheTwoExtraTextsFirst",
     [](HttpConfig& c) {
       c.urlKind = 2;
       c.extraText1 = "A1";
       c.afterExtraText1 = 1;
       c.extraText2 = "A2";
       c.afterExtraText2 = 2;
       c.url = "http://u";
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.UnknownExtraText1, "A1");
       EXPECT_EQ(h.UnknownAfterExtraText1, 1u);
       EXPECT_EQ(h.UnknownExtraText2, "A2");
       EXPECT_EQ(h.UnknownAfterExtraText2, 2u);
       EXPECT_EQ(h.Url, "http://u");
     }},
    {"OtherUrlKindsReadTheUrlDirectly",
     [](HttpConfig& c) {
       // For this kind the record's extra fields must keep their starting values, and the URL must
       // be found directly after the kind.
       c.urlKind = 3;
       c.extraText1 = "never written";
       c.url = "http://u";
     },
     [](const HttpTaskRecord& h) {
       EXPECT_EQ(h.UrlKind, 3u);
       EXPECT_EQ(h.Url, "http://u");
       EXPECT_EQ(h.UnknownExtraText1, "");
       EXPECT_EQ(h.UnknownAfterExtraText1, 0xFFFFFFFFu);
       EXPECT_EQ(h.UnknownAfterExtraText2, 0xFFFFFFFFu);
     }},
    {"EmptyTextsAndZeroFlags",
     [](HttpConfig& c) {
       c.headerText.clear();
       c.flagAt12 = 0;
       c.firstClosingText.clear();
       c.secondClosingText.clear();
     },
     [](const HttpTaskRecord& h) {
       EXPECT_FALSE(h.HasHeaderText);
       EXPECT_FALSE(h.UnknownFlagAt12);
       EXPECT_EQ(h.UnknownFirstClosingText, "");
       EXPECT_EQ(h.UnknownSecondClosingText, "");
     }},
    {"BytesAfterTheLastFieldAreIgnored",
     [](HttpConfig& c) {
       c.lastWord = 5;
       c.trailing = "extra bytes";
     },
     [](const HttpTaskRecord& h) { EXPECT_EQ(h.UnknownLastWord, 5u); }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReaderCase. Without it a failing case would be shown as raw bytes instead of by name.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class ReaderCaseTest : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderCaseTest, Reads) {
  HttpConfig cfg;
  GetParam().edit(cfg);
  ReadOutcome r = Read(cfg);
  // An ASSERT, so that a failed read ends the test here and check is not run on a partly filled
  // record.
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.printed, "");
  GetParam().check(r.rec);
}

INSTANTIATE_TEST_SUITE_P(HttpConfigReader, ReaderCaseTest, testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Version 0 serves as the reference for 1 to 4. Three fields from the start, the middle and the
// very end are compared; a difference in layout would move the last word even if the other two
// survived.
TEST(HttpConfigReader, VersionsUpToFourReadAlike) {
  HttpConfig cfg = EveryFieldSet();
  cfg.version = 0;
  ReadOutcome first = Read(cfg);
  ASSERT_EQ(first.rc, 0u);
  for (uint16_t v = 1; v <= 4; ++v) {
    cfg.version = v;
    ReadOutcome r = Read(cfg);
    ASSERT_EQ(r.rc, 0u) << v;
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.rec.Url, first.rec.Url);
    EXPECT_EQ(r.rec.HeaderText, first.rec.HeaderText);
    EXPECT_EQ(r.rec.UnknownLastWord, first.rec.UnknownLastWord);
  }
}

TEST(HttpConfigReader, LaterVersionPrintsTheMessageAndFails) {
  // 5 is the first version refused and 0xFFFF the largest the 16-bit field can hold. The offset 13
  // in the expected text is 4 bytes of first word, 8 of file size and 1 flag byte.
  for (uint16_t v : {uint16_t{5}, uint16_t{0xFFFF}}) {
    HttpConfig cfg;
    cfg.version = v;
    ReadOutcome r = Read(cfg);
    EXPECT_EQ(r.rc, kReadFailed) << v;
    EXPECT_EQ(r.printed, "verno error") << v;
    EXPECT_EQ(DescribeReadError(r.error), "offset 13: version (above 4)") << v;
  }
}

// Every prefix of a valid file is refused, without a message, and the whole file reads.
TEST(HttpConfigReader, EveryTruncationFailsCleanly) {
  for (HttpConfig cfg : {EveryFieldSet(), writers::RealisticHttpConfig()}) {
    const std::vector<uint8_t> full = qv::test::AsBytes(writers::WriteHttpConfig(cfg));
    ASSERT_EQ(Read(full).rc, 0u);
    for (size_t n = 0; n < full.size(); ++n) {
      // An exactly sized copy, so that a read past the end is seen by the sanitizer.
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      ReadOutcome r = Read(cut);
      ASSERT_EQ(r.rc, kReadFailed) << "length " << n << " of " << full.size();
      ASSERT_EQ(r.printed, "") << n;
      // The field named is one that the end of the file cuts off.
      ASSERT_TRUE(r.error.Failed()) << n;
      // A null Rule marks a field that was cut off, as opposed to one whose value was refused.
      ASSERT_EQ(r.error.Rule, nullptr) << n;
      // The failing field's offset plus the bytes left there must give exactly the cut length,
      // which shows that the position was not moved by the failed read.
      ASSERT_EQ(r.error.Offset + uint64_t{r.error.Left}, n);
      ASSERT_GT(r.error.Needed, r.error.Left) << n;
    }
  }
}

// Where a cut file stops, said by field: the place and name match the layout.
TEST(HttpConfigReader, TruncationNamesTheField) {
  // An empty header text and a one-letter URL make the offsets easy to follow: file size at 4,
  // flag at 12, version at 13, URL kind at 17, URL length at 18, URL at 22 and the next word at
  // 23.
  HttpConfig cfg;
  cfg.headerText = "";
  cfg.url = "u";
  const std::vector<uint8_t> full = qv::test::AsBytes(writers::WriteHttpConfig(cfg));
  const struct {
    size_t length;
    const char* expected;
  } cases[] = {
      {0, "offset 0: first word (needs 4 bytes, 0 left)"},
      {7, "offset 4: file size (needs 8 bytes, 3 left)"},
      {12, "offset 12: flag at 12 (needs 1 byte, 0 left)"},
      {15, "offset 13: version (needs 4 bytes, 2 left)"},
      {17, "offset 17: url kind (needs 1 byte, 0 left)"},
      {20, "offset 18: url length (needs 4 bytes, 2 left)"},
      {22, "offset 22: url (needs 1 byte, 0 left)"},
      {25, "offset 23: word after url (needs 4 bytes, 2 left)"},
  };
  for (const auto& c : cases) {
    // Makes sure the case is a real cut; a length at or past the end would make the iterator below
    // invalid.
    ASSERT_LT(c.length, full.size());
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
    ReadOutcome r = Read(cut);
    EXPECT_EQ(r.rc, kReadFailed) << c.length;
    EXPECT_EQ(DescribeReadError(r.error), c.expected) << c.length;
  }
}

TEST(HttpConfigReader, NullDataFails) {
  LegacyRecords parser;
  EXPECT_EQ(ReadHttpConfig(parser, nullptr, 100), kReadFailed);
}

// A count or length field that promises far more than the file holds fails at once,
// before it can drive an allocation or a long loop.
TEST(HttpConfigReader, CorruptCountsFail) {
  HttpConfig cfg;
  cfg.headerText = "";
  cfg.url = "u";
  cfg.secondUrlText = "";
  // A hash to read, so that a corrupt hash length is noticed.
  cfg.hashes = {{1, "x"}};
  const std::vector<uint8_t> base = qv::test::AsBytes(writers::WriteHttpConfig(cfg));
  // 17 header bytes, UrlKind, Url text, the word after it, the second URL text, the word
  // after it, BlockSize.
  const size_t missingCount = 17 + 1 + (4 + 1) + 4 + 4 + 4 + 4;
  // These offsets count on the lists of missing ranges and sources being empty, as they are by
  // default, so that each count is directly followed by the next field: 39, 43, 47 and 51. Giving
  // cfg an entry in either list would shift the later ones.
  const size_t sourceCount = missingCount + 4;
  const size_t hashLength = sourceCount + 4;
  const size_t hashCount = hashLength + 4;
  const size_t urlLength = 18;
  const struct {
    size_t at;
    // The field that the corrupt count sends past the end; for a count, a field of the
    // list it counts (which one depends on where the file ends).
    const char* field;
  } cases[] = {
      {urlLength, "url"},         {missingCount, "missing range"}, {sourceCount, "source"},
      {hashLength, "block hash"}, {hashCount, "block hash"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = base;
    // Overwrites one 32-bit field with 4294967295 and leaves the rest of the file valid, so that
    // field alone can cause the failure.
    std::memset(bad.data() + c.at, 0xFF, 4);
    ReadOutcome r = Read(bad);
    EXPECT_EQ(r.rc, kReadFailed) << c.at;
    ASSERT_TRUE(r.error.Failed()) << c.at;
    // rfind with position 0 tests whether the name starts with the expected text, so a longer name
    // for a particular part of a list entry is accepted as well.
    EXPECT_EQ(std::string(r.error.Field).rfind(c.field, 0), 0u) << c.at << ": " << r.error.Field;
  }
}

}  // namespace
}  // namespace qv::test
