// Code page conversion and charset detection on POSIX (ICU), and the name conversion that
// rests on them. ICU itself serves as the oracle where a table would only restate it.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_text.h"
#include "support/name_corpus.h"
#include "text/text.h"
#include "torrent/torrent_file.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

using qv::platform::DetectInputCodePage;
using qv::platform::DetectorUseCounts;

std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

std::string Hex16(const std::u16string& s) {
  std::string out;
  char buf[6];
  for (char16_t u : s) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(u));
    out += buf;
  }
  return out;
}

// UTF-8 source text in another charset, through ICU.
std::string Encode(const char* charset, const std::string& utf8) {
  std::string out(utf8.size() * 4 + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                           utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  EXPECT_TRUE(U_SUCCESS(err)) << charset << ": " << u_errorName(err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(n) : 0);
  return out;
}

void* SharedDetector() {
  static void* detector = [] {
    void* d = nullptr;
    EXPECT_EQ(0, qv::platform::CreateDetector(&d));
    return d;
  }();
  return detector;
}

// ---- code page conversion ----------------------------------------------------------------

struct ConversionCase {
  const char* what;
  uint32_t codePage;
  std::string bytes;
  std::u16string expected;
};

class CodePageConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(CodePageConversion, UsesMicrosoftTables) {
  const ConversionCase& c = GetParam();
  std::u16string out;
  ASSERT_TRUE(qv::platform::MultiByteToWide(c.codePage, c.bytes.data(), c.bytes.size(), out))
      << c.what;
  EXPECT_EQ(Hex16(c.expected), Hex16(out)) << c.what;
  EXPECT_EQ(Hex16(c.expected),
            Hex16(qv::MultiByteToWide(c.bytes.data(), c.bytes.size(), c.codePage)))
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodePageConversion,
    ::testing::Values(ConversionCase{"GBK", 936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
                      ConversionCase{"GBK euro (Microsoft's single byte 80)", 936, "\x80",
                                     u"\u20AC"},
                      ConversionCase{"Big5", 950, "\xA4\xA4\xA4\xE5", u"\u4E2D\u6587"},
                      ConversionCase{"Shift_JIS", 932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
                      ConversionCase{"Shift_JIS 5C is a backslash", 932,
                                     "a\x5C"
                                     "b",
                                     u"a\\b"},
                      ConversionCase{"Shift_JIS 81 60 is Microsoft's full-width tilde", 932,
                                     "\x81\x60", u"\uFF5E"},
                      ConversionCase{"Korean", 949, "\xC7\xD1\xB1\xB9", u"\uD55C\uAD6D"},
                      ConversionCase{"Korean unified Hangul extension", 949, "\x81\x41", u"\uAC02"},
                      ConversionCase{"Thai", 874, "\xA1\x80", u"\u0E01\u20AC"},
                      ConversionCase{"Western", 1252, "\x80\x9F\xE9", u"\u20AC\u0178\u00E9"},
                      ConversionCase{"Western unassigned byte kept", 1252, "\x81", u"\u0081"},
                      ConversionCase{"Central European", 1250, "\x8A", u"\u0160"},
                      ConversionCase{"Cyrillic", 1251, "\xCF\xF0\xE8", u"\u041F\u0440\u0438"},
                      ConversionCase{"KOI8-R", 20866, "\xF0\xD2\xC9", u"\u041F\u0440\u0438"},
                      ConversionCase{"EUC-JP", 51932, "\xC6\xFC\xCB\xDC", u"\u65E5\u672C"},
                      ConversionCase{"ISO-8859-2", 28592, "\xA9", u"\u0160"},
                      ConversionCase{"ANSI is UTF-8 here", 0, "\xC3\xA9", u"\u00E9"},
                      ConversionCase{"UTF-8", 65001, "\xF0\x9F\x98\x80", u"\U0001F600"},
                      ConversionCase{"ANSI replaces an invalid byte", 0,
                                     "a\xFF"
                                     "b",
                                     u"a\uFFFD"
                                     "b"}));

TEST(CodePageConversion, InvalidBytesAreReplacedNotRefused) {
  struct Case {
    uint32_t codePage;
    std::string bytes;
  };
  for (const Case& c : {Case{936, "A\xD6"}, Case{936, "A\xD6\x7FZ"}, Case{932, "A\x82"},
                        Case{950, "A\xA4"}, Case{65001, "A\xC0\x80"}}) {
    std::u16string out;
    ASSERT_TRUE(qv::platform::MultiByteToWide(c.codePage, c.bytes.data(), c.bytes.size(), out))
        << c.codePage << " " << Hex(c.bytes);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(u'A', out[0]) << Hex16(out);
    // Whatever stands in for the bad bytes, it is not the bytes themselves read as Latin-1.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_NE(u'\u00D6', out[i]) << Hex16(out);
  }
}

TEST(CodePageConversion, RefusesWhatWindowsRefuses) {
  std::u16string out = u"stale";
  // Unknown numbers, the UTF-16/32 code pages (not byte code pages), and empty input.
  for (uint32_t cp : {9999u, 1200u, 1201u, 12000u, 12001u, 4294967295u}) {
    EXPECT_FALSE(qv::platform::MultiByteToWide(cp, "abc", 3, out)) << cp;
    EXPECT_TRUE(out.empty()) << cp;
    EXPECT_TRUE(qv::MultiByteToWide("abc", 3, cp).empty()) << cp;
  }
  EXPECT_FALSE(qv::platform::MultiByteToWide(936, "", 0, out));
  EXPECT_FALSE(qv::platform::MultiByteToWide(936, nullptr, 3, out));
}

TEST(CodePageConversion, LongInputAndConverterReuseAcrossCodePages) {
  // More code pages than a thread keeps open, in turn, so reopened and reused converters
  // must both start clean (a converter left mid-sequence would swallow the next lead).
  std::string gbk;
  std::u16string expected;
  for (int i = 0; i < 3000; ++i) {
    gbk += "\xD6\xD0";
    expected += u'\u4E2D';
  }
  for (int round = 0; round < 3; ++round) {
    for (uint32_t cp : {936u, 950u, 932u, 949u, 1252u, 1251u}) {
      std::u16string out;
      ASSERT_TRUE(qv::platform::MultiByteToWide(cp, "\xA4", 1, out)) << cp;  // a cut-off lead
      ASSERT_TRUE(qv::platform::MultiByteToWide(cp, "xy", 2, out)) << cp;
      EXPECT_EQ(u"xy", out) << cp;
    }
    std::u16string out;
    ASSERT_TRUE(qv::platform::MultiByteToWide(936, gbk.data(), gbk.size(), out));
    EXPECT_TRUE(out == expected);
  }
}

TEST(WideToAnsi, IsUtf8WithReplacedLoneSurrogates) {
  std::string out;
  ASSERT_TRUE(qv::platform::WideToAnsi(u"\u4E2D\u6587.txt", 6, out));
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87.txt", out);
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87.txt", qv::WideToAnsi(u"\u4E2D\u6587.txt", 6));
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  ASSERT_TRUE(qv::platform::WideToAnsi(lone, 3, out));
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      out);
  EXPECT_FALSE(qv::platform::WideToAnsi(u"", 0, out));
  EXPECT_TRUE(qv::WideToAnsi(u"", 0).empty());
}

// ---- detection -------------------------------------------------------------------------------

TEST(CharsetNames, MapToWindowsCodePages) {
  struct Case {
    const char* name;
    uint32_t codePage;
  };
  for (const Case& c :
       {Case{"GB18030", 936}, Case{"Big5", 950}, Case{"Shift_JIS", 932}, Case{"EUC-KR", 949},
        Case{"EUC-JP", 51932}, Case{"windows-1250", 1250}, Case{"windows-1256", 1256},
        Case{"ISO-8859-1", 1252}, Case{"ISO-8859-2", 1250}, Case{"ISO-8859-7", 1253},
        Case{"ISO-8859-9", 1254}, Case{"ISO-8859-5", 28595}, Case{"ISO-8859-6", 28596},
        Case{"ISO-8859-8", 28598}, Case{"ISO-8859-8-I", 28598}, Case{"KOI8-R", 20866},
        Case{"UTF-8", 65001}, Case{"ISO-2022-JP", 50220}, Case{"no-such-charset", 0},
        Case{"ISO-8859-", 0}, Case{"ISO-8859-55", 0}, Case{"windows-125", 0}, Case{"UTF-16LE", 0},
        Case{"", 0},
        // uchardet's spelling and the names only it reports
        Case{"BIG5", 950}, Case{"SHIFT_JIS", 932}, Case{"UHC", 949}, Case{"WINDOWS-1251", 1251},
        Case{"HZ-GB-2312", 52936}, Case{"IBM866", 866}, Case{"MAC-CYRILLIC", 10007},
        Case{"TIS-620", 874}, Case{"ISO-8859-11", 874}, Case{"ISO-8859-13", 28603},
        Case{"ISO-8859-15", 28605}, Case{"EUC-TW", 0}, Case{"VISCII", 0}, Case{"ISO-8859-10", 0},
        Case{"ISO-8859-16", 0}, Case{"ASCII", 0}, Case{"UTF-32", 0}}) {
    EXPECT_EQ(c.codePage, qv::platform::CharsetToCodePage(c.name)) << c.name;
  }
  EXPECT_EQ(0u, qv::platform::CharsetToCodePage(nullptr));
}

TEST(CharsetNames, EveryDetectableCharsetIsDroppedOrConvertible) {
  UErrorCode err = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&err);
  ASSERT_TRUE(U_SUCCESS(err));
  UEnumeration* names = ucsdet_getAllDetectableCharsets(det, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  int seen = 0;
  while (const char* name = uenum_next(names, nullptr, &err)) {
    ++seen;
    if (qv::platform::IsImplausibleCharsetForName(name)) {
      EXPECT_EQ(0u, qv::platform::CharsetToCodePage(name)) << name;
      continue;
    }
    uint32_t cp = qv::platform::CharsetToCodePage(name);
    ASSERT_NE(0u, cp) << name << " has no code page";
    std::u16string out;
    EXPECT_TRUE(qv::platform::MultiByteToWide(cp, "name", 4, out)) << name << " -> " << cp;
    EXPECT_EQ(u"name", out) << name << " -> " << cp;
  }
  uenum_close(names);
  ucsdet_close(det);
  EXPECT_GT(seen, 20);
}

TEST(CharsetNames, ImplausibleForAName) {
  for (const char* name : {"UTF-16BE", "UTF-16LE", "UTF-32BE", "UTF-32LE", "IBM420_rtl",
                           "IBM420_ltr", "IBM424_rtl", "IBM424_ltr"}) {
    EXPECT_TRUE(qv::platform::IsImplausibleCharsetForName(name)) << name;
  }
  for (const char* name : {"UTF-8", "GB18030", "ISO-8859-1", "windows-1252"}) {
    EXPECT_FALSE(qv::platform::IsImplausibleCharsetForName(name)) << name;
  }
}

// Names uchardet reports that have no Windows code page; anything else it reports must map
// to one that converts, or a newer uchardet has a name to look at.
const std::set<std::string> kUchardetNamesWithoutCodePage = {
    "",         "ASCII",    "UTF-16", "UTF-16BE", "UTF-16LE",    "UTF-32",
    "UTF-32BE", "UTF-32LE", "EUC-TW", "VISCII",   "ISO-8859-10", "ISO-8859-16"};

TEST(CharsetNames, EveryNameUchardetReportsIsMappedOrNoAnswer) {
  // What uchardet can say is not listed by it, so it is asked about many texts: the short
  // name corpus and random bytes of every length up to 24, half of them over ASCII words.
  std::vector<std::string> texts;
  for (const qv::test::NameScript& script : qv::test::NameScripts()) {
    for (int chars : {2, 4, 8, 16}) {
      for (const qv::test::CorpusName& n : qv::test::ShortNames(script, chars, 50)) {
        texts.push_back(n.bytes);
      }
    }
  }
  std::mt19937 rng(866);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const size_t length = 1 + rng() % 24;
    while (t.size() < length) {
      if (i % 2 == 0 && rng() % 3 == 0) {
        t += "the ";
      } else {
        t += static_cast<char>(0x80 + rng() % 0x80);
      }
    }
    texts.push_back(t);
  }
  uchardet_t ud = uchardet_new();
  ASSERT_NE(nullptr, ud);
  std::set<std::string> names;
  for (const std::string& t : texts) {
    uchardet_reset(ud);
    ASSERT_EQ(0, uchardet_handle_data(ud, t.data(), t.size()));
    uchardet_data_end(ud);
    names.insert(uchardet_get_charset(ud));
  }
  uchardet_delete(ud);
  for (const std::string& name : names) {
    uint32_t cp = qv::platform::CharsetToCodePage(name.c_str());
    if (kUchardetNamesWithoutCodePage.count(name) != 0) {
      EXPECT_EQ(0u, cp) << name;
      continue;
    }
    ASSERT_NE(0u, cp) << "uchardet's " << name << " has no code page";
    std::u16string out;
    EXPECT_TRUE(qv::platform::MultiByteToWide(cp, "name", 4, out)) << name << " -> " << cp;
    EXPECT_EQ(u"name", out) << name << " -> " << cp;
  }
  EXPECT_GT(names.size(), 20u);
}

TEST(Detection, WellFormedMultiByteUtf8IsUtf8AtFullConfidence) {
  for (const std::string& text :
       {std::string("\xC3\xA9"), std::string("\xE4\xB8\xAD\xE6\x96\x87.txt"),
        std::string("Caf\xC3\xA9 del Mar - \xF0\x9F\x8E\xB5.mp3"),
        std::string("\xD0\x9F\xD1\x80\xD0\xB8")}) {
    uint32_t cp = 0;
    int32_t conf = 0;
    ASSERT_TRUE(DetectInputCodePage(SharedDetector(), text.data(),
                                    static_cast<int32_t>(text.size()), cp, conf))
        << Hex(text);
    EXPECT_EQ(65001u, cp) << Hex(text);
    EXPECT_EQ(100, conf) << Hex(text);
    EXPECT_EQ(65001u, qv::DetectCodePage(text.c_str()));
  }
}

TEST(Detection, IllFormedOrAsciiOnlyTextIsNotTakenAsUtf8ByTheFrontStage) {
  for (const std::string& text :
       {std::string("\xED\xA0\x80\xE4\xB8\xAD"),  // an encoded surrogate
        std::string("\xC0\xAF\xE4\xB8\xAD"),      // overlong
        std::string("\xE4\xB8\xAD\xE6\x96"),      // cut off
        std::string("a\tb"), std::string("abc\x1F"), std::string("abc\x7F")}) {
    uint32_t cp = 0;
    int32_t conf = 0;
    bool answered = DetectInputCodePage(SharedDetector(), text.data(),
                                        static_cast<int32_t>(text.size()), cp, conf);
    EXPECT_FALSE(answered && cp == 65001 && conf == 100) << Hex(text);
    // Not all printable ASCII, so the ASCII rule does not apply either.
    EXPECT_NE(65001u, qv::DetectCodePage(text.c_str())) << Hex(text);
  }
}

TEST(Detection, IcuUnicodeAndEbcdicGuessesAreSkippedForTheNextMatch) {
  // ICU ranks an EBCDIC reading first for these four bytes, and UTF-16 first for the
  // two-character GBK name; a name is neither, so the next plausible match counts.
  using qv::platform::DetectWithIcu;
  struct Case {
    std::string bytes;
    uint32_t codePage;
  };
  for (const Case& c : {Case{"\xB0\x54\x69\xB5", 1252}, Case{"\x67\xB9\xF7\xB0", 20866}}) {
    uint32_t cp = 0;
    int32_t conf = 0;
    ASSERT_TRUE(DetectWithIcu(SharedDetector(), c.bytes.data(),
                              static_cast<int32_t>(c.bytes.size()), cp, conf));
    EXPECT_EQ(c.codePage, cp) << Hex(c.bytes);
    EXPECT_GT(conf, 50) << Hex(c.bytes);
  }
  uint32_t cp = 0;
  int32_t conf = 0;
  ASSERT_TRUE(DetectWithIcu(SharedDetector(), "\xD6\xD0\xCE\xC4", 4, cp, conf));
  EXPECT_LE(conf, 50);
  EXPECT_TRUE(cp == 936 || cp == 932 || cp == 950 || cp == 949 || cp == 51932) << cp;
}

TEST(Detection, RefusesWhatItCannotLookAt) {
  uint32_t cp = 7;
  int32_t conf = 7;
  EXPECT_FALSE(DetectInputCodePage(nullptr, "\xD6\xD0", 2, cp, conf));
  EXPECT_FALSE(DetectInputCodePage(SharedDetector(), nullptr, 2, cp, conf));
  EXPECT_FALSE(DetectInputCodePage(SharedDetector(), "\xD6\xD0", 0, cp, conf));
  EXPECT_EQ(0u, cp);
  EXPECT_EQ(0, conf);
}

// Which stage answers: uchardet when it names a charset with a code page, ICU otherwise,
// and neither for what the front stage settles.
struct StageCase {
  const char* what;
  std::string bytes;
  uint32_t uchardet;  // the uchardet stage's code page, 0 for no answer
  bool icuAsked;
  uint32_t codePage;  // what DetectInputCodePage reports
  int32_t confidence;
};

TEST(Detection, UchardetFirstThenIcu) {
  const std::string gbk = Encode("GBK", "中文电影合集.mkv");
  // uchardet: ISO-8859-10 (no code page); ICU: ISO-8859-1 at 98.
  const std::string latin =
      "\xBE"
      "the ";
  uint32_t icuCp = 0;
  int32_t icuConf = 0;
  ASSERT_TRUE(qv::platform::DetectWithIcu(SharedDetector(), latin.data(),
                                          static_cast<int32_t>(latin.size()), icuCp, icuConf));
  ASSERT_GT(icuConf, 50);
  for (const StageCase& c : {
           StageCase{"short GBK name", gbk, 936, false, 936, qv::platform::kUchardetConfidence},
           StageCase{"the two-character GBK name ICU is not sure of", "\xD6\xD0\xCE\xC4", 20866,
                     false, 20866, qv::platform::kUchardetConfidence},
           StageCase{"uchardet's charset without a code page", latin, 0, true, icuCp, icuConf},
           // uchardet calls this cut-off character UTF-8, ICU's UTF-8 is skipped too
           StageCase{"UTF-8 guess for ill-formed UTF-8", "\xE4\xB8\xAD\xE6\x96", 0, true, 0, 0},
           StageCase{"control characters: uchardet says ASCII", "a\tb", 0, true, 0, 0},
           StageCase{"front stage: UTF-8", "\xE4\xB8\xAD\xE6\x96\x87", 0, false, 65001, 100},
       }) {
    const int32_t length = static_cast<int32_t>(c.bytes.size());
    uint32_t cp = 7;
    EXPECT_EQ(c.uchardet != 0,
              qv::platform::DetectWithUchardet(SharedDetector(), c.bytes.data(), length, cp))
        << c.what;
    EXPECT_EQ(c.uchardet, cp) << c.what;
    const qv::platform::DetectorUse before = DetectorUseCounts();
    int32_t conf = 0;
    bool answered = DetectInputCodePage(SharedDetector(), c.bytes.data(), length, cp, conf);
    const qv::platform::DetectorUse after = DetectorUseCounts();
    if (c.codePage == 65001) {
      EXPECT_EQ(0u, after.uchardet - before.uchardet) << c.what;
    } else {
      EXPECT_EQ(1u, after.uchardet - before.uchardet) << c.what;
    }
    EXPECT_EQ(c.icuAsked ? 1u : 0u, after.icu - before.icu) << c.what;
    if (c.codePage == 0) {
      // ICU may still guess, but never UTF-8, and the threshold decides.
      EXPECT_TRUE(!answered || cp != 65001) << c.what << " " << cp;
      continue;
    }
    EXPECT_TRUE(answered) << c.what;
    EXPECT_EQ(c.codePage, cp) << c.what;
    EXPECT_EQ(c.confidence, conf) << c.what;
  }
}

TEST(Detection, AsciiAndUtf8NamesReachNoDetector) {
  const std::vector<std::string> names = {
      "", "ubuntu-22.04.3-desktop-amd64.iso", "file name with spaces.txt",
      "\xE4\xB8\xAD\xE6\x96\x87\xE7\x94\xB5\xE5\xBD\xB1.mkv",
      "\xD0\x92\xD0\xBE\xD0\xB9\xD0\xBD\xD0\xB0.fb2", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5.mp3",
      // a GBK name that happens to be well-formed UTF-8 is taken as UTF-8 too
      Encode("GBK", "一也时.txt")};
  ASSERT_FALSE(qv::Utf8ToUtf16(names.back()).empty()) << Hex(names.back());
  const qv::platform::DetectorUse before = DetectorUseCounts();
  for (const std::string& n : names) {
    EXPECT_EQ(65001u, qv::DetectCodePage(n.c_str())) << Hex(n);
    EXPECT_EQ(n, qv::NameToUtf8(n, -1)) << Hex(n);
  }
  const qv::platform::DetectorUse after = DetectorUseCounts();
  EXPECT_EQ(before.uchardet, after.uchardet);
  EXPECT_EQ(before.icu, after.icu);
  // The counts do move for a name that needs detection.
  EXPECT_EQ(936u, qv::DetectCodePage(Encode("GBK", "中文电影合集.mkv").c_str()));
  EXPECT_EQ(before.uchardet + 1, DetectorUseCounts().uchardet);
}

// Undeclared names of realistic length: detection and conversion together must give back
// the text the name was written in.
struct NamedText {
  const char* charset;
  uint32_t codePage;
  std::string utf8;
};

class LongUndeclaredNames : public ::testing::TestWithParam<NamedText> {};

TEST_P(LongUndeclaredNames, AreDetectedAndConverted) {
  const NamedText& n = GetParam();
  std::string bytes = Encode(n.charset, n.utf8);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(n.codePage, qv::DetectCodePage(bytes.c_str())) << Hex(bytes);
  EXPECT_EQ(n.utf8, qv::NameToUtf8(bytes, -1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongUndeclaredNames,
    ::testing::Values(
        NamedText{"GBK", 936, "中华人民共和国国歌与国旗的历史介绍.pdf"},
        NamedText{"GBK", 936, "[电影天堂]我们的国家在这个时代的发展.BD1080P.国语中字.mkv"},
        NamedText{"GBK", 936, "第一章 这是一个关于我们生活中的小事.txt"},
        NamedText{"Big5", 950, "中華民國國歌與國旗的歷史介紹.pdf"},
        NamedText{"Shift_JIS", 932, "新しいフォルダーの中にある写真と動画のコレクション.zip"},
        NamedText{"windows-1251", 1251,
                  "Война и мир - Лев Толстой - полное собрание сочинений.fb2"},
        NamedText{"KOI8-R", 20866, "Война и мир - Лев Толстой - полное собрание сочинений.fb2"},
        NamedText{"windows-1253", 1253, "Η μεγάλη ελληνική ταινία του καλοκαιριού.mkv"}));

TEST(NameToUtf8, ConversionThatYieldsNothingFallsBackToTheBytes) {
  // A lone ISO-2022-JP shift sequence: detected confidently, converts to no characters.
  const std::string bytes = "\x1B$B";
  ASSERT_EQ(50220u, qv::DetectCodePage(bytes.c_str()));
  ASSERT_TRUE(qv::MultiByteToWide(bytes.data(), bytes.size(), 50220).empty());
  EXPECT_EQ(bytes, qv::NameToUtf8(bytes, -1));
}

TEST(NameToUtf8, AsciiNameIsTakenAsIs) {
  EXPECT_EQ("ubuntu-22.04.3-desktop-amd64.iso",
            qv::NameToUtf8("ubuntu-22.04.3-desktop-amd64.iso", -1));
}

// How often undeclared GBK names are still missed. Names are drawn from the most frequent
// characters, which is the detector's best case; the rates go to the test log.
TEST(Detection, ShortGbkNamesMeasured) {
  const std::u16string common =
      u"的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生"
      u"自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与"
      u"好看学进种将还分此心前面又定见只主没公从知民样";
  std::mt19937 rng(936);
  const int kSamples = 300;
  std::printf("GBK name length (characters): detected as 936 / not sure (0) / other\n");
  for (int chars : {2, 3, 4, 5, 6, 8, 10, 11, 12, 16, 24}) {
    int detected = 0, notSure = 0, other = 0;
    std::map<uint32_t, int> otherCodePages;
    for (int s = 0; s < kSamples; ++s) {
      std::u16string name;
      for (int i = 0; i < chars; ++i) name += common[rng() % common.size()];
      std::string utf8 = qv::Utf16ToUtf8(name);
      std::string gbk = Encode("GBK", utf8);
      uint32_t cp = qv::DetectCodePage(gbk.c_str());
      if (cp == 936) {
        ++detected;
        EXPECT_EQ(utf8, qv::NameToUtf8(gbk, -1));
      } else if (cp == 0) {
        ++notSure;
      } else {
        ++other;
        ++otherCodePages[cp];
      }
      // A declared GBK name never depends on any of this.
      ASSERT_EQ(utf8, qv::NameToUtf8(gbk, 936));
    }
    std::printf("  %2d: %3d / %3d / %3d of %d", chars, detected, notSure, other, kSamples);
    for (const auto& [cp, n] : otherCodePages) std::printf("  %u x%d", cp, n);
    std::printf("\n");
    RecordProperty("gbk_detected_" + std::to_string(chars), detected);
    // Past ten double-byte characters ICU's GB18030 scoring is confident on common text.
    if (chars >= 12) {
      EXPECT_EQ(kSamples, detected) << chars;
    }
  }
}

// The lowest detection rate a script's names must reach from a length on: what uchardet
// was measured to reach on such names, less a margin. Shorter names are reported only;
// below about five characters no detector tells the multi-byte scripts apart.
struct RateFloor {
  const char* charset;
  int fromChars;
  int percent;
};
constexpr RateFloor kRateFloors[] = {
    {"GBK", 6, 65},     {"GBK", 8, 90},          {"GBK", 10, 95},         {"Big5", 6, 55},
    {"Big5", 12, 80},   {"Shift_JIS", 6, 70},    {"Shift_JIS", 12, 80},   {"EUC-KR", 6, 70},
    {"EUC-KR", 12, 80}, {"windows-1251", 6, 40}, {"windows-1252", 6, 55}, {"windows-1250", 6, 50},
};

int RateFloorFor(const char* charset, int chars) {
  int floor = 0;
  for (const RateFloor& f : kRateFloors) {
    if (std::strcmp(f.charset, charset) == 0 && chars >= f.fromChars) floor = f.percent;
  }
  return floor;
}

// A name counts as detected when it comes back from the name conversion exactly as it was
// written (Latin names often do under a code page other than their own); beside it, what
// ICU alone behind the same front stage makes of it.
TEST(Detection, ShortNameCorpusRatePerScriptAndLength) {
  const int kNames = 200;
  const int kLengths[] = {2, 3, 4, 5, 6, 8, 10, 12, 16};
  std::printf("detected %% (uchardet, then ICU) / ICU alone, %d names per cell\n", kNames);
  std::printf("%-13s", "chars:");
  for (int chars : kLengths) std::printf("%9d", chars);
  std::printf("\n");
  for (const qv::test::NameScript& script : qv::test::NameScripts()) {
    std::printf("%-13s", script.charset);
    for (int chars : kLengths) {
      int detected = 0, icuAlone = 0;
      for (const qv::test::CorpusName& n : qv::test::ShortNames(script, chars, kNames)) {
        ASSERT_FALSE(n.bytes.empty()) << script.charset;
        const std::string utf8 = qv::Utf16ToUtf8(n.text);
        if (qv::NameToUtf8(n.bytes, -1) == utf8) ++detected;
        std::string icuName = n.bytes;  // the front stage keeps ASCII and UTF-8
        if (qv::Utf8ToUtf16(n.bytes).empty()) {
          uint32_t cp = 0;
          int32_t conf = 0;
          qv::platform::DetectWithIcu(SharedDetector(), n.bytes.data(),
                                      static_cast<int32_t>(n.bytes.size()), cp, conf);
          icuName = qv::Utf16ToUtf8(qv::MultiByteToWide(n.bytes.data(), n.bytes.size(),
                                                        qv::AcceptDetectedCodePage(cp, conf)));
        }
        icuAlone += icuName == utf8;
      }
      const int percent = detected * 100 / kNames;
      std::printf("%5d/%3d", percent, icuAlone * 100 / kNames);
      RecordProperty(std::string(script.charset) + "_" + std::to_string(chars), percent);
      EXPECT_GE(percent, RateFloorFor(script.charset, chars))
          << script.charset << ", " << chars << " characters";
    }
    std::printf("\n");
  }
}

TEST(Detection, SharedDetectorGivesTheSameAnswersFromManyThreads) {
  // Only texts that reach a detector, each with a different answer, so that one thread's
  // text leaking into another's detection shows. The last two are answered by ICU, so
  // both detectors are used at once.
  const std::vector<std::string> texts = {
      Encode("GBK", "中华人民共和国国歌与国旗的历史介绍以及我们的国家在这个时代的发展.pdf"),
      Encode("Big5", "中華民國國歌與國旗的歷史介紹以及我們的國家在這個時代的發展.pdf"),
      Encode("windows-1251", "Война и мир - Лев Толстой - полное собрание сочинений.fb2"),
      Encode("Shift_JIS", "新しいフォルダーの中にある写真と動画のコレクション.zip"),
      "\x67\xB9\xF7\xB0",
      "\xB0\x54\x69\xB5",
      "\xBE"
      "the ",
      "\x81\xBB\xB8",
  };
  std::vector<uint32_t> expected;
  std::vector<std::string> expectedNames;
  const uint64_t icuBefore = DetectorUseCounts().icu;
  for (const std::string& t : texts) {
    expected.push_back(qv::DetectCodePage(t.c_str()));
    expectedNames.push_back(qv::NameToUtf8(t, -1));
  }
  // Each ICU text twice: once detected, once converted.
  ASSERT_EQ(icuBefore + 4, DetectorUseCounts().icu);
  ASSERT_EQ(std::vector<uint32_t>({936u, 950u, 1251u, 932u}),
            std::vector<uint32_t>(expected.begin(), expected.begin() + 4));
  ASSERT_EQ(texts.size(), std::set<uint32_t>(expected.begin(), expected.end()).size());
  ASSERT_EQ(0u, std::count(expected.begin(), expected.end(), 0u));
  std::atomic<bool> go{false};
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 1500; ++i) {
        size_t k = static_cast<size_t>(i + t) % texts.size();
        if (qv::DetectCodePage(texts[k].c_str()) != expected[k]) ++mismatches[t];
        if (qv::NameToUtf8(texts[k], -1) != expectedNames[k]) ++mismatches[t];
      }
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(0, mismatches[t]) << "thread " << t;
}

// The detector of a call: made at its first use in the scope, the same one for the rest of
// it, released with it (the leak checker of the sanitizer builds sees one that is not); a
// name detected outside every scope gets a scope of its own.
TEST(ScopeDetector, IsMadeOncePerScopeAndGoesWithIt) {
  for (int round = 0; round < 3; ++round) {
    qv::platform::CallScope call;
    int32_t first = -1, second = -1;
    void* a = qv::platform::ScopeDetector(call, first);
    void* b = qv::platform::ScopeDetector(call, second);
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(936u, qv::DetectCodePage(Encode("GBK", "中文电影合集.mkv").c_str()));
  }
  EXPECT_EQ(nullptr, qv::platform::CallScope::Current());
  EXPECT_EQ(936u, qv::DetectCodePage(Encode("GBK", "中文电影合集.mkv").c_str()));
}

// What discovery and the file list ask of the detector for a torrent without an encoding
// key: a walk ended at the name the task looks for (the first) asks nothing, the list
// converts each folder name once for a run of entries that share it, and a walk that
// finds no match converts every file name once.
TEST(Detection, DiscoveryAndFileListDetectEachNameOnce) {
  const std::vector<qv::test::CorpusName> names = qv::test::ShortNames(NameScripts()[0], 6, 40);
  const uint64_t n = names.size();
  auto numbered = [&](size_t i) { return names[i].bytes + "-" + std::to_string(i); };
  struct Layout {
    const char* what;
    std::function<std::vector<std::string>(size_t)> path;
    uint64_t listDetections;
    uint64_t scanDetections;
  };
  for (const Layout& c : {
           Layout{"names in one folder",
                  [&](size_t i) {
                    return std::vector<std::string>{names[0].bytes, numbered(i)};
                  },
                  n + 1, n},
           Layout{"alternating folders",
                  [&](size_t i) {
                    return std::vector<std::string>{names[i % 2].bytes, numbered(i)};
                  },
                  2 * n, n},
           Layout{"a subfolder each, in one folder",
                  [&](size_t i) {
                    return std::vector<std::string>{names[0].bytes, numbered(i), "t.flac"};
                  },
                  n + 1, 0},
           Layout{"a subfolder each, folders alternating",
                  [&](size_t i) {
                    return std::vector<std::string>{names[i % 2].bytes, numbered(i), "t.flac"};
                  },
                  2 * n, 0},
       }) {
    qv::writers::TorrentRecipe desc;
    desc.name = "pack";
    desc.files.push_back({{"index.txt"}, 10, "", {}});
    for (size_t i = 0; i < names.size(); ++i) {
      desc.files.push_back({c.path(i), static_cast<int64_t>(i + 1), "", {}});
    }
    const std::string bytes = qv::writers::BuildTorrent(desc).bytes;
    qv::TorrentFile t;
    ASSERT_TRUE(t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    qv::DetectCodePage("");
    const uint64_t start = DetectorUseCounts().uchardet;
    const qv::TorrentFile::FileNameScan scan =
        t.ScanFileNames([](const std::string& name) { return name == "index.txt"; },
                        qv::TorrentFile::ScanEnd::kFirstMatch);
    ASSERT_TRUE(scan.matched) << c.what;
    EXPECT_EQ(start, DetectorUseCounts().uchardet) << c.what;
    qv::TorrentInfo info;
    ASSERT_TRUE(t.ReadAll(info, qv::TorrentFile::PeerLists::kSkip)) << c.what;
    EXPECT_EQ(start + c.listDetections, DetectorUseCounts().uchardet) << c.what;
    const uint64_t before = DetectorUseCounts().uchardet;
    EXPECT_FALSE(t.ScanFileNames([](const std::string&) { return false; },
                                 qv::TorrentFile::ScanEnd::kFirstMatch)
                     .matched);
    EXPECT_EQ(before + c.scanDetections, DetectorUseCounts().uchardet) << c.what;
  }
}

// Names detected ahead, half on the worker with a detector of its own, must be what
// detection of each name alone gives: a slice handed to the wrong half, a name keyed on
// other bytes than the ones detected (a zero byte inside) or a repeated name counted
// twice would show here. The oracle runs name by name in a scope of its own.
TEST(NamesDetectedAhead, EachNameAsDetectedAlone) {
  std::vector<std::string> names;
  for (const qv::test::NameScript& script : NameScripts()) {
    for (int chars : {2, 6, 12}) {
      for (const qv::test::CorpusName& n : qv::test::ShortNames(script, chars, 12)) {
        names.push_back(n.bytes);
      }
    }
  }
  names.push_back(std::string("\xD6\xD0\xCE\xC4\0tail\xFF", 10));
  names.push_back(std::string("ascii\0\xD6\xD0", 8));  // printable up to its zero byte
  names.push_back("plain.txt");
  names.push_back("tab\there");
  names.push_back(Encode("UTF-8", "中文电影合集.mkv"));
  const std::set<std::string> unique(names.begin(), names.end());
  names.assign(unique.begin(), unique.end());
  const size_t distinct = names.size();
  for (size_t i = 0; i < distinct; i += 3) names.push_back(names[i]);

  std::vector<uint32_t> alone;
  std::vector<std::string> convertedAlone;
  uint64_t detectedAlone = 0;  // how many of the distinct names reach uchardet
  {
    qv::platform::CallScope oracle;
    const uint64_t start = DetectorUseCounts().uchardet;
    for (const std::string& n : names) {
      alone.push_back(qv::DetectCodePage(n.c_str()));
      if (alone.size() == distinct) detectedAlone = DetectorUseCounts().uchardet - start;
    }
    for (const std::string& n : names) convertedAlone.push_back(qv::NameToUtf8(n, -1));
  }
  ASSERT_GE(std::set<uint32_t>(alone.begin(), alone.end()).size(), 6u);
  ASSERT_GE(detectedAlone, 200u);

  qv::platform::CallScope call;
  const uint64_t before = DetectorUseCounts().uchardet;
  qv::NamesDetectedAhead ahead;
  ahead.Detect(std::vector<std::string_view>(names.begin(), names.end()));
  EXPECT_EQ(before + detectedAlone, DetectorUseCounts().uchardet);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    uint32_t codePage = 12345;
    // Printable ASCII (up to a zero byte) is 65001 by its bytes alone and is not held.
    const std::string text = n.c_str();
    const bool needsDetector = std::any_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E;
    });
    ASSERT_EQ(needsDetector, ahead.Find(n, codePage)) << Hex(n);
    if (needsDetector) {
      EXPECT_EQ(alone[i], codePage) << Hex(n);
    }
    EXPECT_EQ(convertedAlone[i], qv::NameToUtf8(n, -1, &ahead)) << Hex(n);
  }
  // Converting through what was detected ahead asks the detector nothing more.
  EXPECT_EQ(before + detectedAlone, DetectorUseCounts().uchardet);
}

// Where a thread would not pay or no scope holds a detector, nothing is held and every
// name is detected as it is converted.
TEST(NamesDetectedAhead, NothingHeldForFewNamesOrOutsideACall) {
  std::vector<std::string> names;
  for (const qv::test::CorpusName& n : qv::test::ShortNames(NameScripts()[0], 6, 100)) {
    names.push_back(n.bytes);
  }
  struct Case {
    const char* what;
    size_t count;
    bool inScope;
    bool held;
  };
  for (const Case& c : {Case{"63 names", 63, true, false}, Case{"64 names", 64, true, true},
                        Case{"64 names without a scope", 64, false, false}}) {
    const std::vector<std::string_view> batch(names.begin(), names.begin() + c.count);
    std::unique_ptr<qv::platform::CallScope> scope;
    if (c.inScope) scope = std::make_unique<qv::platform::CallScope>();
    qv::NamesDetectedAhead ahead;
    ahead.Detect(batch);
    uint32_t codePage = 0;
    EXPECT_EQ(c.held, ahead.Find(batch.front(), codePage)) << c.what;
    EXPECT_EQ(c.held, ahead.Find(batch.back(), codePage)) << c.what;
  }
}

// A file list read in a call detects each distinct undeclared name once, however the
// folders alternate, and converts every name as the list read name by name does.
TEST(NamesDetectedAhead, FileListInACallDetectsEachDistinctNameOnce) {
  const std::vector<qv::test::CorpusName> folders = qv::test::ShortNames(NameScripts()[1], 4, 3);
  const std::vector<qv::test::CorpusName> files = qv::test::ShortNames(NameScripts()[0], 6, 120);
  qv::writers::TorrentRecipe desc;
  desc.name = "pack";
  desc.files.push_back({{"index.txt"}, 10, "", {}});
  for (size_t i = 0; i < files.size(); ++i) {
    desc.files.push_back({{folders[i % 3].bytes, files[i].bytes + "-" + std::to_string(i)},
                          static_cast<int64_t>(i + 1),
                          "",
                          {}});
  }
  const std::string bytes = qv::writers::BuildTorrent(desc).bytes;
  auto read = [&bytes] {
    qv::TorrentFile t;
    qv::TorrentInfo info;
    EXPECT_TRUE(t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(t.ReadAll(info, qv::TorrentFile::PeerLists::kSkip));
    std::vector<std::string> paths;
    for (const qv::TorrentFileEntry& e : info.Files) {
      paths.push_back(std::string(e.DirPath) + std::string(e.FileName));
    }
    return paths;
  };
  const std::vector<std::string> nameByName = read();  // outside a call: nothing ahead
  qv::platform::CallScope call;
  const uint64_t before = DetectorUseCounts().uchardet;
  EXPECT_EQ(nameByName, read());
  EXPECT_EQ(before + files.size() + 3, DetectorUseCounts().uchardet);
}

}  // namespace
}  // namespace qv::test

#endif  // !_WIN32
