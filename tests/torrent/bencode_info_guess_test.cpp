#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "torrent/bencode.h"

namespace qv::test {
namespace {

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Where the parser puts the root's info dictionary, or kInfoNotFound.
size_t ParsedInfoStart(const std::string& text) {
  BencodeTree tree;
  if (tree.Parse(reinterpret_cast<const uint8_t*>(text.data()), 0,
                 static_cast<int32_t>(text.size()), ValueKind::kDict) < 0) {
    return kInfoNotFound;
  }
  const BNode info = tree.Root().Find("info");
  return info.Is(ValueKind::kDict) ? static_cast<size_t>(info.Start()) : kInfoNotFound;
}

constexpr size_t kNone = kInfoNotFound;

struct GuessCase {
  const char* name;
  std::string text;
  size_t guess;   // what the walk gives
  size_t parsed;  // where the parser puts the info dictionary
};

class InfoGuess : public ::testing::TestWithParam<GuessCase> {};

TEST_P(InfoGuess, AgreesWithTheParserOrIsDropped) {
  const GuessCase& c = GetParam();
  EXPECT_EQ(GuessInfoStart(Span(c.text)), c.guess);
  EXPECT_EQ(ParsedInfoStart(c.text), c.parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InfoGuess,
    ::testing::Values(
        GuessCase{"AfterOtherKeys", "d8:announce3:url4:infod4:name1:aee", 22, 22},
        GuessCase{"InfoFirst", "d4:infod6:lengthi5eee", 7, 7},
        GuessCase{"NestedValuesBefore", "d1:ald1:xli1ei2eeee1:bi-3e4:infod1:ai1eee", 32, 32},
        // Neither a string holding the key's bytes nor a nested "info" is the root's.
        GuessCase{"StringHoldingTheKey", "d1:a6:4:info4:infod1:ai1eee", 18, 18},
        GuessCase{"InfoOfANestedDictionary", "d1:ad4:infod1:ai1eee4:infod1:bi2eee", 26, 26},
        // The walk stops at the first info, the parser keeps the last: not confirmed.
        GuessCase{"RepeatedInfoKey", "d4:infod1:ai1ee4:infod1:bi2eee", 7, 21},
        // The walk does not look at the value: the parse finds no info dictionary.
        GuessCase{"InfoNotADictionary", "d4:infoi5ee", 7, kNone},
        GuessCase{"InfoKeyAbsent", "d1:ai1e1:bl1:xee", kNone, kNone},
        GuessCase{"RootClosesFirst", "de4:infodee", kNone, kNone},
        GuessCase{"NotADictionary", "l4:infod1:ai1eee", kNone, kNone},
        GuessCase{"Empty", "", kNone, kNone},
        GuessCase{"KeyNotAString", "di1e4:infodee", kNone, kNone},
        GuessCase{"StrayEndAsAValue", "d1:ae4:infodee", kNone, kNone},
        // Truncated: the info key with nothing after it, a string or an integer cut off,
        // containers left open.
        GuessCase{"EndsAfterTheKey", "d8:announce3:url4:info", kNone, kNone},
        GuessCase{"StringPastTheEnd", "d8:announce30:url4:infod4:name1:aee", kNone, kNone},
        GuessCase{"UnterminatedInteger", "d1:ai12", kNone, kNone},
        GuessCase{"OpenContainers", "d1:ald1:xl", kNone, kNone},
        // Lengths: past the bytes left, at the ten-digit cap, and past it, where a
        // length of 2^64 + 1 would wrap to 1.
        GuessCase{"LengthPastTheEnd", "d1:a9999999999:x4:infod1:ai1eee", kNone, kNone},
        GuessCase{"LengthWouldWrap", "d1:a18446744073709551617:x4:infodee", kNone, kNone},
        GuessCase{"KeyLengthOverflows", "d99999999999:a4:infodee", kNone, kNone},
        // The parser reads a length of any number of digits; the walk gives up past ten,
        // and the info-hash is then worked out where the parse puts it.
        GuessCase{"LeadingZerosBeyondTheCap", "d000000000001:ai1e4:infodee", kNone, 24}),
    [](const ::testing::TestParamInfo<GuessCase>& info) { return std::string(info.param.name); });

TEST(InfoGuess, EveryCutBeforeTheInfoValueIsNotFound) {
  const std::string text = "d8:announce3:url5:nodesll1:ai6eee4:infod4:name1:aee";
  const size_t start = text.find("4:info") + 6;
  ASSERT_EQ(ParsedInfoStart(text), start);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string head = text.substr(0, cut);
    // The walk reads no byte past the start of the info value, so a cut after it keeps
    // the guess the whole file gives.
    EXPECT_EQ(GuessInfoStart(Span(head)), cut > start ? start : kInfoNotFound) << cut;
  }
}

TEST(InfoGuess, StepsOverOneValueToItsEnd) {
  const struct {
    std::string text;
    bool ok;
    size_t end;
  } cases[] = {
      {"i-12ex", true, 5},      {"4:spamx", true, 6},         {"le", true, 2},
      {"d1:ali1eeee", true, 10}, {"lld1:ai1eeeex", true, 12}, {"e", false, 0},
      {"l", false, 0},          {"li1e", false, 0},           {"4:spa", false, 0},
      {"x", false, 0},          {"", false, 0},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    EXPECT_EQ(StepOverValue(Span(c.text), at), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(at, c.end) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv::test
