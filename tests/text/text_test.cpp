// UTF-8/UTF-16 conversion, name conversion under a code page hint, sanitising and the
// printable-ASCII rule of the detection.
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#endif

namespace qv::test {
namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 in a signed char would be negative and index
  // outside digits.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Hex16(const std::u16string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char16_t u : s) {
    if (!out.empty()) out += ' ';
    // Takes the four hex digits from the top down, so U+4E2D is written as 4E2D.
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(u >> shift) & 15];
  }
  return out;
}

// ---- UTF-8 to UTF-16 ------------------------------------------------------------------

struct Utf8Case {
  const char* what;
  std::string bytes;
  std::u16string expected;  // empty = refused
};

// GoogleTest finds this overload by the argument's type and prints the case's label instead of the
// raw bytes of the struct.
void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.what;
}

class Utf8ToUtf16Cases : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Cases, ConvertsOrRefusesWhole) {
  const Utf8Case& c = GetParam();
  // Both sides are compared as hex, so a failure shows the exact units even when they are unpaired
  // or unprintable. A refusal must leave nothing at all, not the part converted before the bad
  // byte.
  EXPECT_EQ(Hex16(c.expected), Hex16(qv::Utf8ToUtf16(c.bytes))) << c.what;
}

// Rows sit on both sides of each limit: ED 9F BF is U+D7FF and converts, while ED A0 80 would be
// the surrogate U+D800 and is refused. Texts with a NUL inside need an explicit length, or the
// literal would end there. Literals are split before a letter such as A because a hex escape
// swallows every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Cases,
    ::testing::Values(
        Utf8Case{"two-byte e acute", "\xC3\xA9", u"\u00E9"},
        Utf8Case{"lead byte cut off", "\xC3", u""},
        Utf8Case{"overlong NUL", std::string("\xC0\x80", 2), u""}, Utf8Case{"empty", "", u""},
        Utf8Case{"ASCII with embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        Utf8Case{"smallest two-byte", "\xC2\x80", u"\u0080"},
        Utf8Case{"largest two-byte", "\xDF\xBF", u"\u07FF"},
        Utf8Case{"smallest three-byte", "\xE0\xA0\x80", u"\u0800"},
        Utf8Case{"overlong three-byte", "\xE0\x9F\xBF", u""},
        Utf8Case{"last before surrogates", "\xED\x9F\xBF", u"\uD7FF"},
        Utf8Case{"encoded high surrogate", "\xED\xA0\x80", u""},
        Utf8Case{"encoded low surrogate", "\xED\xBF\xBF", u""},
        Utf8Case{"first after surrogates", "\xEE\x80\x80", u"\uE000"},
        Utf8Case{"U+FFFF", "\xEF\xBF\xBF", u"\uFFFF"},
        Utf8Case{"smallest four-byte", "\xF0\x90\x80\x80", u"\U00010000"},
        Utf8Case{"overlong four-byte", "\xF0\x8F\xBF\xBF", u""},
        Utf8Case{"emoji as surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        Utf8Case{"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", u""},
        Utf8Case{"lead F5", "\xF5\x80\x80\x80", u""}, Utf8Case{"lead FF", "a\xFF", u""},
        Utf8Case{"lone continuation", "a\x80z", u""}, Utf8Case{"lead C1", "\xC1\xBF", u""},
        Utf8Case{"continuation replaced by ASCII",
                 "\xE4\xB8"
                 "A",
                 u""},
        Utf8Case{"three-byte cut off at the end", "ok\xE4\xB8", u""},
        Utf8Case{"four-byte cut off at the end", "\xF0\x9F\x98", u""},
        Utf8Case{"good text then one bad byte at the end", "\xE4\xB8\xAD\xE6\x96\x87\xC0", u""},
        Utf8Case{"mixed widths", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z",
                 u"a\u00E9\u4E2D\U0001F600z"}));

// ---- UTF-16 to UTF-8 ------------------------------------------------------------------

struct Utf16Case {
  const char* what;
  std::u16string units;
  // Empty both for empty input and for a text that is refused as a whole.
  std::string expected;
};

void PrintTo(const Utf16Case& c, std::ostream* os) {
  *os << c.what;
}

class Utf16ToUtf8Cases : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Cases, Converts) {
  const Utf16Case& c = GetParam();
  EXPECT_EQ(Hex(c.expected), Hex(qv::Utf16ToUtf8(c.units))) << c.what;
}

// The two directions are not symmetrical. A surrogate without a partner inside the text is written
// as its own three bytes (D800 gives ED A0 80), though Utf8ToUtf16 refuses those bytes. A high
// surrogate as the very last unit refuses the whole text instead, even after good characters. In
// D800 D800 DC00 the first unit stands alone and the other two pair up as U+10000.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16ToUtf8Cases,
    ::testing::Values(Utf16Case{"pair gives four bytes", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                      Utf16Case{"high surrogate last", u"abc\xD800", ""},
                      Utf16Case{"high surrogate then A",
                                u"\xD800"
                                u"A",
                                "\xED\xA0\x80"
                                "A"},
                      Utf16Case{"lone low surrogate",
                                u"\xDC00"
                                u"x",
                                "\xED\xB0\x80x"},
                      Utf16Case{"two high surrogates then low", u"\xD800\xD800\xDC00",
                                "\xED\xA0\x80\xF0\x90\x80\x80"},
                      Utf16Case{"high surrogate last after a pair", u"\xD83D\xDE00\xDBFF", ""},
                      Utf16Case{"empty", u"", ""},
                      Utf16Case{"NUL unit", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
                      Utf16Case{"width boundaries", u"\u007F\u0080\u07FF\u0800\uFFFF",
                                "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
                      Utf16Case{"largest pair", u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"}));

TEST(Utf8AndUtf16, CountEndsTheInputEvenInsideASequence) {
  // The bytes after the count are valid continuations: reading past the end would
  // complete the character instead of refusing it.
  const std::string utf8 = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";
  // Counts 2 and 3 stop inside the three-byte character, which ends at 4; counts 5 to 7 stop
  // inside the four-byte one, which ends at 8.
  for (size_t count : {2u, 3u, 5u, 6u, 7u}) {
    EXPECT_TRUE(qv::Utf8ToUtf16(utf8.data(), count).empty()) << count;
  }
  EXPECT_EQ(u"a\u4E2D", qv::Utf8ToUtf16(utf8.data(), 4));
  const std::u16string utf16 = u"a\xD83D\xDE00";
  // Two units end on the high surrogate, with its partner just beyond the count; the third unit
  // completes the pair.
  EXPECT_EQ("", qv::Utf16ToUtf8(utf16.data(), 2));
  EXPECT_EQ("a\xF0\x9F\x98\x80", qv::Utf16ToUtf8(utf16.data(), 3));
}

TEST(Utf16ToUtf8, LongTextAcrossManyStagingFlushesKeepsEverySequenceWhole) {
  // Three-byte sequences that never line up with a 4096-byte boundary, then pairs.
  std::u16string in;
  std::string expected;
  // This gives 5000 three-byte characters and 715 pairs, 17860 bytes in all, so the output passes
  // 4096 bytes several times. The pairs shift the alignment, so a boundary can meet a sequence at
  // different offsets.
  for (int i = 0; i < 5000; ++i) {
    in += u'\u4E2D';
    expected += "\xE4\xB8\xAD";
    if (i % 7 == 0) {
      in += u"\xD83D\xDE00";
      expected += "\xF0\x9F\x98\x80";
    }
  }
  EXPECT_EQ(expected, qv::Utf16ToUtf8(in));
  EXPECT_EQ(in, qv::Utf8ToUtf16(expected));
}

#if !defined(_WIN32)

// ICU's strict conversions are the oracle: what ICU accepts must convert identically,
// what it refuses must give the empty string.

std::string RandomUtf8Like(std::mt19937& rng) {
  static const uint8_t kEdgy[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                  0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
  std::string s;
  // One input in four is long, 1500 to 2999 characters; the others have 0 to 11, so empty input
  // comes up as well.
  size_t sequences = rng() % 4 == 0 ? 1500 + rng() % 1500 : rng() % 12;
  for (size_t n = 0; n < sequences; ++n) {
    UChar32 cp;
    switch (rng() % 4) {
      case 0:
        cp = 0x20 + rng() % 0x5F;
        break;
      case 1:
        cp = 0x80 + rng() % 0x780;
        break;
      case 2:
        cp = 0x800 + rng() % 0xF800;
        // The range 0x800 to 0xFFFF includes the surrogates, which are no characters in UTF-8.
        // Moving them down by 0x800 lands them in D000 to D7FF, so the text is valid until it is
        // damaged.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp -= 0x800;
        break;
      default:
        cp = 0x10000 + rng() % 0x100000;
        break;
    }
    char buf[4];
    int32_t len = 0;
    // The macro checks neither the value nor the room; four bytes are enough because cp never
    // exceeds 0x10FFFF.
    U8_APPEND_UNSAFE(buf, len, cp);
    s.append(buf, static_cast<size_t>(len));
  }
  // Most inputs get damaged: a byte replaced by an edge value, dropped, or cut at the end.
  int damage = rng() % 3 == 0 ? 0 : 1 + rng() % 3;
  // Erasing or cutting can empty the string, and the modulo by its size below would then divide by
  // zero.
  for (int d = 0; d < damage && !s.empty(); ++d) {
    size_t at = rng() % s.size();
    switch (rng() % 3) {
      case 0:
        s[at] = static_cast<char>(kEdgy[rng() % sizeof(kEdgy)]);
        break;
      case 1:
        s.erase(at, 1);
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

TEST(Utf8ToUtf16, AgreesWithIcuStrictConversionOnRandomInput) {
  // With a fixed seed, and plain modulo instead of the library's distributions, each run draws the
  // same inputs and a failure can be repeated.
  std::mt19937 rng(20260512);
  int accepted = 0, refused = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in = RandomUtf8Like(rng);
    // UTF-16 never needs more units than UTF-8 has bytes, so the buffer cannot run out and an
    // error from ICU means that the input was refused.
    std::u16string icu(in.size() + 1, u'\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8(icu.data(), static_cast<int32_t>(icu.size()), &len, in.data(),
                  static_cast<int32_t>(in.size()), &err);
    std::u16string ours = qv::Utf8ToUtf16(in);
    // ICU's verdict sorts the inputs, not the damage count, since a damaged text can still be
    // valid, for example after losing a whole ASCII character.
    if (U_SUCCESS(err)) {
      ++accepted;
      icu.resize(static_cast<size_t>(len));
      ASSERT_TRUE(icu == ours) << "input " << Hex(in) << "\nICU  " << Hex16(icu) << "\nours "
                               << Hex16(ours);
    } else {
      ++refused;
      ASSERT_TRUE(ours.empty()) << "ICU refuses " << Hex(in) << " (" << u_errorName(err) << ")";
    }
  }
  // The generator must exercise both sides for the comparison to mean anything.
  EXPECT_GT(accepted, 3000);
  EXPECT_GT(refused, 3000);
}

// What Utf16ToUtf8 must produce: ICU walks the units (a lone surrogate is returned as its
// own value) and writes each code point's generalised UTF-8 form.
std::string ExpectedUtf8(const std::u16string& in) {
  // This rule belongs to the function under test and not to ICU, so it has to be applied before
  // the walk.
  if (!in.empty() && U16_IS_LEAD(in.back())) return std::string();
  std::string out;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(in.size());
  while (i < n) {
    UChar32 c;
    // Moves i on by two units for a pair and by one for anything else, a lone surrogate included,
    // so the loop always ends.
    U16_NEXT(in.data(), i, n, c);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

TEST(Utf16ToUtf8, AgreesWithIcuOnRandomWellAndIllFormedInput) {
  std::mt19937 rng(7001);
  int wellFormed = 0, illFormed = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::u16string in;
    size_t units = rng() % 4 == 0 ? 2000 + rng() % 3000 : rng() % 10;
    // Chosen once per input: without it a text holds only whole pairs and is well formed, which
    // keeps the long inputs from nearly all being ill formed.
    bool allowLone = rng() % 2 == 0;
    while (in.size() < units) {
      switch (rng() % 6) {
        case 0:
          in += static_cast<char16_t>(0x20 + rng() % 0x5F);
          break;
        case 1:
          in += static_cast<char16_t>(0x80 + rng() % 0x780);
          break;
        case 2:
          in += static_cast<char16_t>(0xE000 + rng() % 0x2000);
          break;
        case 3:
          in += static_cast<char16_t>(0x800 + rng() % 0xD000);
          break;
        case 4:
          in += static_cast<char16_t>(0xD800 + rng() % 0x400);
          in += static_cast<char16_t>(0xDC00 + rng() % 0x400);
          break;
        default:
          // Two such units may happen to fall together as a valid pair, so the flag does not prove
          // that the text is ill formed; ICU decides that below.
          if (allowLone && rng() % 8 == 0) in += static_cast<char16_t>(0xD800 + rng() % 0x800);
          break;
      }
    }
    std::string ours = qv::Utf16ToUtf8(in);
    // Three bytes per unit is the worst case, as a pair takes four bytes for its two units; the
    // extra byte leaves room for the terminator.
    std::string icu(in.size() * 3 + 1, '\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8(icu.data(), static_cast<int32_t>(icu.size()), &len, in.data(),
                static_cast<int32_t>(in.size()), &err);
    if (U_SUCCESS(err)) {
      ++wellFormed;
      icu.resize(static_cast<size_t>(len));
      ASSERT_TRUE(icu == ours) << "input " << Hex16(in) << "\nICU  " << Hex(icu) << "\nours "
                               << Hex(ours);
    } else {
      ++illFormed;
      // ICU's strict conversion rejects every lone surrogate, while Utf16ToUtf8 writes most of
      // them out, so these inputs need the expectation built above.
      std::string expected = ExpectedUtf8(in);
      ASSERT_TRUE(expected == ours)
          << "input " << Hex16(in) << "\nwanted " << Hex(expected) << "\nours   " << Hex(ours);
    }
  }
  EXPECT_GT(wellFormed, 3000);
  // Guards against a generator that has stopped making lone surrogates, which would leave the
  // branch above untested without any failure.
  EXPECT_GT(illFormed, 1000);
}

TEST(Utf8AndUtf16, RoundTripEveryScalarValue) {
  std::u16string all;
  std::string allUtf8;
  for (UChar32 cp = 1; cp <= 0x10FFFF; ++cp) {
    // Surrogates would not survive the way back, because Utf8ToUtf16 refuses their encoded form.
    // U+0000 is left out by the start at 1 and is covered by the tables.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char16_t u[2];
    int32_t ul = 0;
    U16_APPEND_UNSAFE(u, ul, cp);
    all.append(u, static_cast<size_t>(ul));
    char b[4];
    int32_t bl = 0;
    U8_APPEND_UNSAFE(b, bl, cp);
    allUtf8.append(b, static_cast<size_t>(bl));
  }
  // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
  // failure, more than four million bytes each.
  EXPECT_TRUE(qv::Utf16ToUtf8(all) == allUtf8);
  EXPECT_TRUE(qv::Utf8ToUtf16(allUtf8) == all);
}

#endif  // !_WIN32

// ---- sanitising -----------------------------------------------------------------------

struct SanitizeCase {
  std::string in;
  std::string out;
};

class SanitizeCases : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeCases, ReplacesOnlyTheNineCharacters) {
  // SanitizeName changes the string in place, so it works on a copy of the constant parameter.
  std::string s = GetParam().in;
  qv::SanitizeName(s);
  EXPECT_EQ(GetParam().out, s);
}

// Each of the nine characters becomes one letter A, so the length never changes: a:b?c turns into
// aAbAc. In UTF-8 every byte of a multi-byte character is 0x80 or above, so none can be mistaken
// for one of the nine.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeCases,
    ::testing::Values(SanitizeCase{"a:b?c", "aAbAc"}, SanitizeCase{"", ""},
                      SanitizeCase{":?\\/*<>|\"", "AAAAAAAAA"},
                      SanitizeCase{"dir/sub\\file.txt", "dirAsubAfile.txt"},
                      // Everything else stays, device names and trailing dots included.
                      SanitizeCase{" CON. ", " CON. "},
                      SanitizeCase{std::string("a\x01\tb\0c", 6), std::string("a\x01\tb\0c", 6)},
                      SanitizeCase{"'[]{}()!#$%&+,;=@^`~", "'[]{}()!#$%&+,;=@^`~"},
                      // UTF-8 and GBK bytes are untouched, so the text stays what it was.
                      SanitizeCase{"\xE4\xB8\xAD:\xF0\x9F\x98\x80",
                                   "\xE4\xB8\xAD"
                                   "A\xF0\x9F\x98\x80"},
                      SanitizeCase{"\xD6\xD0\xCE\xC4|",
                                   "\xD6\xD0\xCE\xC4"
                                   "A"}));

TEST(SanitizeName, NoOtherByteValueChanges) {
  const std::string nine = ":?\\/*<>|\"";
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    qv::SanitizeName(s);
    // Searching for a char rather than a C string lets byte 0 be looked up like any other value;
    // it is not among the nine.
    bool inSet = nine.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(inSet ? std::string("A") : std::string(1, static_cast<char>(b)), s) << b;
  }
}

// ---- detection: the rules that come before the detector ---------------------------------

TEST(DetectCodePage, NullIsNotSure) {
  // Code page 0 is the answer for "not sure", the same value that AcceptDetectedCodePage gives for
  // a guess it turns down.
  EXPECT_EQ(0u, qv::DetectCodePage(nullptr));
}

TEST(DetectCodePage, PrintableAsciiIsUtf8) {
  std::string everyPrintable;
  for (char c = 0x20; c <= 0x7E; ++c) everyPrintable += c;
  for (const std::string& text :
       {std::string(""), std::string("plain English"), std::string("file name with spaces.txt"),
        everyPrintable, std::string("ok\0\xD6\xD0\xCE\xC4\xFF", 8)}) {
    // Only a pointer is passed, so the text ends at its first NUL: the last sample is judged as
    // "ok" and the bytes after the NUL must not count. Empty text is UTF-8 too.
    EXPECT_EQ(65001u, qv::DetectCodePage(text.c_str())) << Hex(text);
  }
}

struct AcceptCase {
  uint32_t codePage;
  int32_t confidence;
  uint32_t expected;
};

class AcceptCases : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptCases, ConfidenceMustExceedFifty) {
  EXPECT_EQ(GetParam().expected,
            qv::AcceptDetectedCodePage(GetParam().codePage, GetParam().confidence));
}

// The limit itself is not enough: 50 gives 0 and 51 gives 936. UTF-8 gets no exception, so 65001
// at confidence 10 is turned down as well.
INSTANTIATE_TEST_SUITE_P(Table, AcceptCases,
                         ::testing::Values(AcceptCase{936, 50, 0}, AcceptCase{936, 51, 936},
                                           AcceptCase{950, 100, 950}, AcceptCase{932, 0, 0},
                                           AcceptCase{1252, -1, 0}, AcceptCase{65001, 10, 0}));

// ---- names under a code page hint -------------------------------------------------------

TEST(NameToUtf8, Utf8HintReturnsAnyBytesUnchanged) {
  for (const std::string& b : {std::string("\xFF\xFE\xD6"), std::string("\xD6\xD0\xCE\xC4"),
                               std::string("\xE4\xB8\xAD"), std::string("")}) {
    // The first two samples are not valid UTF-8, so this also shows that the hint is taken at its
    // word and the bytes are not checked.
    EXPECT_EQ(b, qv::NameToUtf8(b, 65001)) << Hex(b);
  }
}

TEST(NameToUtf8, GbkHintConvertsWithoutDetection) {
  // Two characters: far too short for any detector, so only the hint can get this right.
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87", qv::NameToUtf8("\xD6\xD0\xCE\xC4", 936));
  EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87.txt", qv::NameToUtf8("\xD6\xD0\xCE\xC4.txt", 936));
  // Bytes that detection would call UTF-8 are still read as GBK under the hint.
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
  std::string asGbk = qv::NameToUtf8(utf8, 936);
  EXPECT_NE(utf8, asGbk);
  // Which characters come out is not fixed here, only that they differ from the input and form
  // valid UTF-8: Utf8ToUtf16 would return an empty string otherwise.
  EXPECT_FALSE(qv::Utf8ToUtf16(asGbk).empty()) << Hex(asGbk);
}

TEST(NameToUtf8, AsciiUnderGbkIsItselfAsTheConverterSaysToo) {
  for (int b = 0; b < 0x80; ++b) {
    const std::string one(1, static_cast<char>(b));
    // The length is passed as 1, so byte 0 counts as a character and must come back as one NUL
    // unit. Checking the converter beside NameToUtf8 shows that both agree on every ASCII byte.
    EXPECT_EQ(std::u16string(1, static_cast<char16_t>(b)), qv::MultiByteToWide(one.data(), 1, 936))
        << b;
    EXPECT_EQ(one, qv::NameToUtf8(one, 936)) << b;
  }
  const std::string mixed = "Disc 1\t\xD6\xD0\xCE\xC4";
  EXPECT_EQ("Disc 1\t\xE4\xB8\xAD\xE6\x96\x87", qv::NameToUtf8(mixed, 936));
}

TEST(NameToUtf8, AsciiAndUtf8NamesPassUnchangedUnderEveryHint) {
  // ASCII bytes mean the same in all these code pages, so no hint, whether declared or not, may
  // alter such a name.
  for (int32_t hint : {-1, 0, 936, 1252, 65001}) {
    EXPECT_EQ("Ubuntu 22.04 LTS.iso", qv::NameToUtf8("Ubuntu 22.04 LTS.iso", hint)) << hint;
    EXPECT_EQ("", qv::NameToUtf8("", hint)) << hint;
  }
#if !defined(_WIN32)
  // Undeclared UTF-8 rests on the detector; here it is recognised before any guessing.
  for (int32_t hint : {-1, 0, 1252}) {
    // Hint 936 is missing from this list because it forces a reading as GBK, as tested above. Hint
    // 1252 does not force one: the name comes back as UTF-8 and not as Latin letters.
    EXPECT_EQ("\xE4\xB8\xAD\xE6\x96\x87.mkv", qv::NameToUtf8("\xE4\xB8\xAD\xE6\x96\x87.mkv", hint))
        << hint;
  }
#endif
}

}  // namespace

}  // namespace qv::test
