// The .emule.np.cfg reader against files written by the independent writer in writers/.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "legacy/legacy_records.h"
#include "support/bytes.h"
#include "writers/emule_config_writer.h"

namespace qv::test {
namespace {

using writers::EmuleConfig;
using Ranges = std::vector<ByteRange>;

// What one read leaves behind: the return code, which is 0 on success and kReadFailed otherwise,
// the parsed record, and the error that DescribeReadError turns into text.
struct Outcome {
  uint32_t rc = 0;
  EmuleTaskRecord rec;
  FieldReadError error;
};

// Runs the reader on a parser of its own, so no record or error from an earlier read can leak into
// a case. The record is taken whatever the return code, so after a failure it may be only partly
// filled; callers test rc first.
Outcome Read(const std::vector<uint8_t>& bytes) {
  LegacyRecords parser;
  parser.Kind = 2;
  Outcome out;
  out.rc = ReadEmuleConfig(parser, bytes.data(), static_cast<uint32_t>(bytes.size()));
  out.rec = parser.Emule;
  out.error = parser.Error;
  return out;
}

// A hash of one repeated byte, so that an assertion can tell which of several entries a result
// came from.
std::array<uint8_t, 20> Hash20(uint8_t fill) {
  std::array<uint8_t, 20> h{};
  h.fill(fill);
  return h;
}

// Overwrites four bytes in place, least significant first: 76 becomes 4C 00 00 00. The vector does
// not grow, so at + 4 must not exceed its size. Nothing else is adjusted; a patched length no
// longer has to agree with the bytes around it.
void PutU32At(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- the cases of the format, as a table -------------------------------------------

struct ReadCase {
  // Becomes part of the gtest test name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  // Changes a default EmuleConfig before it is written; left empty, the case starts from the
  // writer's default file.
  std::function<void(EmuleConfig&)> setup;
  // Applied to the written bytes (cuts, patched fields); may be empty.
  std::function<void(std::vector<uint8_t>&)> patch;
  // When false, error below must be set, because the table test then compares the reader's text
  // with it.
  bool ok;
  // Looks at the parsed record once the return code has matched; the failure cases leave it empty.
  std::function<void(const EmuleTaskRecord&)> check;
  // For a failure: where it stops and why, as DescribeReadError gives it.
  const char* error = nullptr;
};

// gtest finds this by argument-dependent lookup and prints the case name in its messages instead
// of a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class EmuleReadTable : public testing::TestWithParam<ReadCase> {};

// Takes each case through the same steps: configure, write, patch the bytes, read, compare. The
// patch comes after the writer, which is how a case gets lengths and cuts that contradict the rest
// of the file.
TEST_P(EmuleReadTable, Reads) {
  const ReadCase& c = GetParam();
  EmuleConfig cfg;
  if (c.setup) c.setup(cfg);
  std::vector<uint8_t> bytes = qv::test::AsBytes(writers::WriteEmuleConfig(cfg));
  // An ASSERT that fails inside a patch or a check returns from that lambda only; the test is
  // marked as failed, but this body carries on.
  if (c.patch) c.patch(bytes);
  Outcome out = Read(bytes);
  // Fatal on purpose: the checks index into lists and maps of the record, which need not be filled
  // when the read did not end as expected.
  ASSERT_EQ(out.rc, c.ok ? 0u : kReadFailed);
  if (c.check) c.check(out.rec);
  // A successful read must also leave an error that describes itself as an empty string, so a
  // stale or half-set error is caught too.
  EXPECT_EQ(DescribeReadError(out.error), c.ok ? "" : c.error);
}

// Many offsets below come from the 80-byte version 1 file with the default header length of 8. Its
// section lengths sit at 16 (file), 48 (source), 56 (hash) and 68 (digest), each followed by that
// section's contents, and a fifth section would start at 80.
const ReadCase kReadCases[] = {
    {"MinimalVersion1", [](EmuleConfig& c) { c.fileSize = 777; },
     [](std::vector<uint8_t>& b) { ASSERT_EQ(b.size(), 80u); }, true,
     [](const EmuleTaskRecord& r) {
       // TotalLength does not count its own four bytes: 80 - 4 = 76.
       EXPECT_EQ(r.TotalLength, 76u);
       EXPECT_EQ(r.HeaderLength, 8u);
       EXPECT_EQ(r.Version, 1u);
       EXPECT_EQ(r.FileSize, 777u);
       // The file has only four sections, 16 + (4 + 28) + (4 + 4) + (4 + 8) + (4 + 8) = 80 bytes.
       // The fifth length is filled in by the reader for the default it supplies, one range over
       // the whole file: a 4-byte count plus 16 bytes for the range gives 20.
       EXPECT_EQ(r.SectionLengths, (std::array<uint32_t, 5>{28, 4, 8, 8, 20}));
       EXPECT_EQ(r.UnknownFifthRangeCount, 1u);
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{0, 777}}));
       EXPECT_TRUE(r.UnverifiedRanges.empty());
       EXPECT_TRUE(r.Sources.empty());
       EXPECT_EQ(r.HeaderHash, (std::array<uint8_t, 16>{}));
       EXPECT_EQ(r.UnknownLastWord, 0u);
     }},
    {"Version2HashAtOffset16",
     [](EmuleConfig& c) {
       c.version = 2;
       // The header length counts from offset 8, so 24 covers the 8 bytes up to offset 16 and the
       // 16 hash bytes behind them.
       c.headerLength = 24;
       c.headerWord = 0x01020304;
       for (size_t i = 0; i < 16; ++i) c.headerHash[i] = static_cast<uint8_t>(0xB0 + i);
       c.fileSize = 0x1122334455667788ull;
     },
     [](std::vector<uint8_t>& b) {
       ASSERT_EQ(b[16], 0xB0);
       // The file section's length field sits at 32.
       ASSERT_EQ(b[32], 28);
     },
     true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.HeaderWord, 0x01020304u);
       for (size_t i = 0; i < 16; ++i) EXPECT_EQ(r.HeaderHash[i], 0xB0 + i) << i;
       EXPECT_EQ(r.FileSize, 0x1122334455667788ull);
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{0, 0x1122334455667788ull}}));
     }},
    {"Version2ShortHeaderLengthStillReadsTheHash",
     // A HeaderLength between 9 and 24 announces the hash all the same; the sections
     // then start after it, at 32.
     [](EmuleConfig& c) {
       c.version = 2;
       c.headerLength = 24;
       c.headerHash.fill(0x42);
       c.fileSize = 515;
     },
     [](std::vector<uint8_t>& b) { PutU32At(b, 4, 12); }, true,
     [](const EmuleTaskRecord& r) {
       // The patched 12 is kept as stored, although the reader goes past it: 12 would end the
       // header at 8 + 12 = 20, in the middle of the hash.
       EXPECT_EQ(r.HeaderLength, 12u);
       EXPECT_EQ(r.HeaderHash[0], 0x42);
       EXPECT_EQ(r.FileSize, 515u);
     }},
    {"Version1WithLongHeaderSkipsIt",
     [](EmuleConfig& c) {
       // In version 1 the extra 40 - 8 = 32 header bytes are no hash, whatever they hold. They are
       // passed over, HeaderHash stays zero and the sections start at 8 + 40 = 48.
       c.headerLength = 40;
       c.headerHash.fill(0x77);
       c.fileSize = 4242;
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.HeaderHash, (std::array<uint8_t, 16>{}));
       EXPECT_EQ(r.FileSize, 4242u);
     }},
    {"Version2LongerHeaderStartsSectionsAfterIt",
     [](EmuleConfig& c) {
       c.version = 3;
       // Six bytes more than the hash needs: it ends at 32, and the sections start at 8 + 30 = 38.
       // The version here is 3, so the hash is not tied to version 2 alone.
       c.headerLength = 30;
       c.headerHash.fill(0x5A);
       c.fileSize = 99;
       c.unverifiedRanges = {{1, 2}};
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.HeaderHash[15], 0x5A);
       EXPECT_EQ(r.FileSize, 99u);
       EXPECT_EQ(r.UnverifiedRanges, (Ranges{{1, 2}}));
     }},
    {"SectionSurplusIsSkipped",
     [](EmuleConfig& c) {
       c.unverifiedRanges = {{0, 4096}};
       // A surplus is padding behind a section's known contents that its length field includes.
       // The odd sizes used here would shift every later field if the reader did not move on by
       // the stored length.
       c.fileSection.surplus = 4;
       c.sources = {{"k", {{5, 6}}, 0, std::nullopt}};
       c.hashSection.surplus = 9;
       c.hashes = {{0, 1, Hash20(1)}};
       c.digestSection.surplus = 1;
       c.keyedDigests = {{5, {}}};
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       // 28 fixed bytes, 16 for the one range and 4 of surplus: the length is kept as the file
       // states it, padding included.
       EXPECT_EQ(r.SectionLengths[0], 28u + 16 + 4);
       EXPECT_EQ(r.UnverifiedRanges, (Ranges{{0, 4096}}));
       ASSERT_EQ(r.Sources.size(), 1u);
       EXPECT_EQ(r.Sources[0].Key, "k");
       EXPECT_EQ(r.HashList.size(), 1u);
       EXPECT_EQ(r.KeyedDigests.count(5), 1u);
       // Nothing was mistaken for a fifth section.
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{0, r.FileSize}}));
     }},
    {"ShortSourceEntryIsDropped",
     [](EmuleConfig& c) {
       // The last value replaces the entry's own length. Key length and range count take 8 bytes,
       // the key 5 and the range 16, so 29 are needed and 28 are claimed, one too few.
       c.sources = {{"short", {{0, 10}}, 0, 8 + 5 + 16 - 1},
                    {"kept", {{20, 30}, {60, 5}}, 3, std::nullopt}};
       c.hashes = {{2, 3, Hash20(9)}};
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       // The next section is still read in step with the file.
       ASSERT_EQ(r.HashList.size(), 1u);
       EXPECT_EQ(r.HashList.at({2, 3}), Hash20(9));
       // The count stays as the file gives it, so it can be larger than the number of entries in
       // Sources.
       EXPECT_EQ(r.SourceCount, 2u);
       ASSERT_EQ(r.Sources.size(), 1u);
       EXPECT_EQ(r.Sources[0].Key, "kept");
       // The entry length leaves out its own four bytes but includes the surplus: 8 + 4 for the
       // key + 32 for two ranges + 3 = 47.
       EXPECT_EQ(r.Sources[0].EntryLength, 8u + 4 + 32 + 3);
       EXPECT_EQ(r.Sources[0].RangeCount, 2u);
       EXPECT_EQ(r.Sources[0].Ranges, (Ranges{{20, 30}, {60, 5}}));
     }},
    {"DuplicateGroupIndexKeepsTheFirst",
     [](EmuleConfig& c) {
       // An entry is identified by group and index together: {0, 4} shares its index with {1, 4}
       // and is still kept, while the second {1, 4} is dropped without failing the read.
       c.hashes = {{1, 4, Hash20(0xAA)}, {0, 4, Hash20(0xCC)}, {1, 4, Hash20(0xBB)}};
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       ASSERT_EQ(r.HashList.size(), 2u);
       EXPECT_EQ(r.HashList.at({1, 4}), Hash20(0xAA));
       EXPECT_EQ(r.HashList.at({0, 4}), Hash20(0xCC));
     }},
    {"DuplicateDigestKeysKeepTheFirst",
     [](EmuleConfig& c) {
       c.keyedDigests = {{7, {}}, {7, {}}};
       c.keyedDigests[0].digest.fill(1);
       c.keyedDigests[1].digest.fill(2);
       // Both numbers form the key here as well, so {1, 3} is no duplicate of {1, 2}.
       c.rangeHashes = {{1, 2, Hash20(3)}, {1, 2, Hash20(4)}, {1, 3, Hash20(5)}};
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       ASSERT_EQ(r.KeyedDigests.size(), 1u);
       EXPECT_EQ(r.KeyedDigests.at(7)[0], 1);
       ASSERT_EQ(r.RangeHashes.size(), 2u);
       EXPECT_EQ(r.RangeHashes.at({1, 2}), Hash20(3));
     }},
    {"FifthSectionAndLastWord",
     [](EmuleConfig& c) {
       c.fifthRanges = std::vector<ByteRange>{{4096, 8192}, {65536, 1}};
       c.fifthSection.surplus = 2;
       c.lastWord = 0xCAFEF00D;
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.UnknownFifthRangeCount, 2u);
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{4096, 8192}, {65536, 1}}));
       // A 4-byte count, two ranges of 16 bytes and the surplus of 2 give 38. The last word is
       // found only if those two bytes are skipped as well.
       EXPECT_EQ(r.SectionLengths[4], 4u + 32 + 2);
       EXPECT_EQ(r.UnknownLastWord, 0xCAFEF00Du);
     }},
    {"EmptyFifthSectionIsNotReplacedByTheDefault",
     [](EmuleConfig& c) { c.fifthRanges = std::vector<ByteRange>{}; }, nullptr, true,
     [](const EmuleTaskRecord& r) {
       // A section that is present with a count of zero differs from a missing one: only the
       // missing one gets the range over the whole file.
       EXPECT_EQ(r.UnknownFifthRangeCount, 0u);
       EXPECT_TRUE(r.UnknownFifthRanges.empty());
       EXPECT_EQ(r.SectionLengths[4], 4u);
     }},
    {"LastWordNeedsTheFifthSection",
     // Four bytes past the mandatory sections are taken as a fifth section's length.
     [](EmuleConfig& c) { c.lastWord = 0; }, nullptr, false, nullptr,
     "offset 84: fifth section range count (needs 4 bytes, 0 left)"},
    {"TrailingBytesBeyondTotalLengthAreIgnored", [](EmuleConfig& c) { c.trailing = "junk"; },
     [](std::vector<uint8_t>& b) { PutU32At(b, 0, static_cast<uint32_t>(b.size() - 8)); }, true,
     [](const EmuleTaskRecord& r) { EXPECT_EQ(r.UnknownFifthRanges.size(), 1u); }},

    // ---- failures ----
    {"CutInTheMiddleOfARangeOfA",
     [](EmuleConfig& c) {
       c.unverifiedRanges = {{1, 2}, {3, 4}};
     },
     [](std::vector<uint8_t>& b) {
       // The file section's fields start at 20; UnverifiedRangeCount sits at 40, the first range
       // at 44 and the second from 60 to 76.
       b.resize(68);
       // The total length has to follow the cut, or the read would already stop at offset 0. With
       // 68 bytes left, the second range keeps its offset at 60 to 68 and loses its length.
       PutU32At(b, 0, static_cast<uint32_t>(b.size() - 4));
     },
     false, nullptr, "offset 68: unverified range length (needs 8 bytes, 0 left)"},
    {"CutFileWithOriginalTotalLength",
     [](EmuleConfig& c) {
       // Two ranges make the file 112 bytes and TotalLength 108. After the cut 104 bytes are left,
       // fewer than 4 + 108.
       c.unverifiedRanges = {{1, 2}, {3, 4}};
     },
     [](std::vector<uint8_t>& b) { b.resize(b.size() - 8); }, false, nullptr,
     "offset 0: total length (reaches past the end of the file)"},
    {"TotalLengthOneBeyondTheFile",
     // Everything else is there: only the first check can refuse it.
     [](EmuleConfig& c) {
       // With the empty fifth section (8 bytes) and the last word (4) the file has 92 bytes. The
       // patch stores 89, and 4 + 89 = 93 is one past its end.
       c.fifthRanges = std::vector<ByteRange>{};
       c.lastWord = 5;
     },
     [](std::vector<uint8_t>& b) { PutU32At(b, 0, static_cast<uint32_t>(b.size() - 3)); }, false,
     nullptr, "offset 0: total length (reaches past the end of the file)"},
    {"HeaderLengthBelow8", [](EmuleConfig& c) { c.headerLength = 7; }, nullptr, false, nullptr,
     "offset 4: header length (below 8)"},
    {"TotalLengthBelowHeaderLengthPlus4", [](EmuleConfig& c) { c.headerLength = 40; },
     [](std::vector<uint8_t>& b) { PutU32At(b, 0, 40 + 4 - 1); }, false, nullptr,
     "offset 0: total length (below the header length + 4)"},
    {"TotalLengthAtHeaderLengthPlus4",
     // Short of the sections, but not of the header: the four sections are read from the
     // file and no fifth one is looked for.
     [](EmuleConfig& c) {
       // The sections start at 8 + 40 = 48, which is also where a TotalLength of 44 ends, since 4
       // + 44 = 48. That is the smallest value accepted; 43 is refused in the case above.
       c.headerLength = 40;
       c.fileSize = 31;
     },
     [](std::vector<uint8_t>& b) { PutU32At(b, 0, 40 + 4); }, true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{0, 31}}));
     }},
    {"FileSectionShorterThanItsContents",
     [](EmuleConfig& c) {
       c.name = "abc";
       // Setting length changes only the stored number, not the bytes written. The three-letter
       // name makes the contents 28 + 3 = 31 bytes, so 30 is one short. The error gives the offset
       // of the length field, not the place where the contents overrun it.
       c.fileSection.length = 28 + 2;
     },
     nullptr, false, nullptr, "offset 16: file section length (shorter than its contents)"},
    {"SourceSectionShorterThanItsContents",
     [](EmuleConfig& c) {
       c.sources = {{"k", {}, 0, std::nullopt}};
       // The count takes 4 bytes, the entry's length field 4, and the entry 8 plus one key byte:
       // 17 in all, against the 16 claimed.
       c.sourceSection.length = 4 + 4 + 8;
     },
     nullptr, false, nullptr, "offset 48: source section length (shorter than its contents)"},
    {"HashSectionShorterThanItsContents",
     [](EmuleConfig& c) {
       c.hashVector = {{1, Hash20(1)}};
       // Two counts take 8 bytes and the entry 4 + 20 = 24, so the claim of 8 + 23 is one byte
       // short.
       c.hashSection.length = 8 + 23;
     },
     nullptr, false, nullptr, "offset 56: hash section length (shorter than its contents)"},
    {"DigestSectionShorterThanItsContents",
     [](EmuleConfig& c) {
       c.rangeHashes = {{1, 1, Hash20(1)}};
       c.digestSection.length = 8;
     },
     nullptr, false, nullptr, "offset 68: digest section length (shorter than its contents)"},
    {"FifthSectionShorterThanItsContents",
     [](EmuleConfig& c) {
       c.fifthRanges = std::vector<ByteRange>{{0, 1}};
       // One range needs 4 + 16 = 20 bytes.
       c.fifthSection.length = 19;
     },
     nullptr, false, nullptr, "offset 80: fifth section length (shorter than its contents)"},
    // The last section read may claim more than the file holds: every field read lies
    // inside the file, and what the claim covers is skipped.
    {"LastSectionSurplusRunningPastTheEndOfTheFile",
     [](EmuleConfig& c) {
       c.fileSize = 77;
       // The contents start at 72, so a length of 108 would end at 180 in a file of 80 bytes. The
       // two counts at 72 and 76 are still inside it. Nothing is left for a fifth section, so the
       // default range is supplied.
       c.digestSection.length = 8 + 100;
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.SectionLengths[3], 108u);
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{0, 77}}));
     }},
    {"FifthSectionSurplusRunningPastTheEndOfTheFile",
     [](EmuleConfig& c) {
       c.fifthRanges = std::vector<ByteRange>{{3, 4}};
       // The claim runs over the end of the file, so no bytes remain for a last word and it keeps
       // its zero.
       c.fifthSection.length = 20 + 1000;
     },
     nullptr, true,
     [](const EmuleTaskRecord& r) {
       EXPECT_EQ(r.UnknownFifthRanges, (Ranges{{3, 4}}));
       EXPECT_EQ(r.UnknownLastWord, 0u);
     }},
    // A surplus past the end before a later section leaves that section outside the file.
    {"MiddleSectionSurplusRunningPastTheEndOfTheFile",
     [](EmuleConfig& c) { c.fileSection.length = 28 + 1000; }, nullptr, false, nullptr,
     "offset 80: source section length (needs 4 bytes, 0 left)"},
    {"SourceEntrySurplusRunningPastTheEndOfTheFile",
     [](EmuleConfig& c) {
       // The entry claims about 2 GiB while its section claims a few bytes. The mismatch is
       // reported at the section's length field, not as a read past the end of the file.
       c.sources = {{"k", {}, 0, 0x7FFFFFFF}};
     },
     nullptr, false, nullptr,
     // The entry's bytes count towards the section, which is far shorter.
     "offset 48: source section length (shorter than its contents)"},
    {"HugeSourceCount", [](EmuleConfig& c) { c.sourceCount = 0xFFFFFFFF; }, nullptr, false, nullptr,
     // Entries are read until the file ends inside one.
     "offset 80: source entry length (needs 4 bytes, 0 left)"},
    {"HugeRangeCountA", nullptr,
     // UnverifiedRangeCount of the minimal file sits at 16 + 4 + 20.
     [](std::vector<uint8_t>& b) { PutU32At(b, 40, 0xFFFFFFFF); }, false, nullptr,
     "offset 76: unverified range offset (needs 8 bytes, 4 left)"},
    {"HugeNameLength", nullptr, [](std::vector<uint8_t>& b) { PutU32At(b, 36, 0xFFFFFFF0); }, false,
     nullptr, "offset 40: file name (needs 4294967280 bytes, 40 left)"},
    {"HugeHeaderLength", [](EmuleConfig& c) { c.headerLength = 8; },
     [](std::vector<uint8_t>& b) { PutU32At(b, 4, 0xFFFFFFF8); }, false, nullptr,
     "offset 16: rest of the header (needs 4294967280 bytes, 64 left)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmuleReadTable, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& i) {
                           return std::string(i.param.name);
                         });

// Three bytes cannot hold even the total length. A null pointer is refused with a size of 80 as
// well, so the reader does not rely on the size alone.
TEST(EmuleConfigReader, TooShortOrMissingInputFails) {
  const uint8_t three[3] = {0, 0, 0};
  LegacyRecords parser;
  EXPECT_EQ(ReadEmuleConfig(parser, three, 3), kReadFailed);
  EXPECT_EQ(ReadEmuleConfig(parser, nullptr, 0), kReadFailed);
  EXPECT_EQ(ReadEmuleConfig(parser, nullptr, 80), kReadFailed);
}

// Every field of a busy file lands where it belongs; the hash list comes out in
// (Group, Index) order although the file lists it otherwise.
TEST(EmuleConfigReader, RealisticFileReadsEveryField) {
  // The same config serves as input and as expectation. The comparisons below go back to it, so
  // changing its values needs no edits here; the header length, version, map keys and list sizes
  // are written out and do.
  const EmuleConfig cfg = writers::RealisticEmuleConfig();
  const std::vector<uint8_t> bytes = qv::test::AsBytes(writers::WriteEmuleConfig(cfg));
  Outcome out = Read(bytes);
  ASSERT_EQ(out.rc, 0u);
  const EmuleTaskRecord& r = out.rec;
  EXPECT_EQ(r.TotalLength, bytes.size() - 4);
  EXPECT_EQ(r.HeaderLength, 24u);
  EXPECT_EQ(r.Version, 2u);
  EXPECT_EQ(r.HeaderWord, cfg.headerWord);
  EXPECT_EQ(r.HeaderHash, cfg.headerHash);
  EXPECT_EQ(r.FileSize, cfg.fileSize);
  EXPECT_EQ(r.UnknownAfterFileSize, cfg.afterFileSize);
  EXPECT_EQ(r.UnknownBeforeFileName, cfg.beforeFileName);
  EXPECT_EQ(r.UnverifiedRangeCount, cfg.unverifiedRanges.size());
  EXPECT_EQ(r.UnverifiedRanges, cfg.unverifiedRanges);
  EXPECT_EQ(r.VerifiedRangeCount, cfg.verifiedRanges.size());
  EXPECT_EQ(r.VerifiedRanges, cfg.verifiedRanges);
  EXPECT_EQ(r.SourceCount, cfg.sources.size());
  ASSERT_EQ(r.Sources.size(), cfg.sources.size());
  for (size_t i = 0; i < cfg.sources.size(); ++i) {
    EXPECT_EQ(r.Sources[i].Key, cfg.sources[i].key);
    EXPECT_EQ(r.Sources[i].RangeCount, cfg.sources[i].ranges.size());
    EXPECT_EQ(r.Sources[i].Ranges, cfg.sources[i].ranges);
    // The claimed length must equal the entry's contents plus its surplus, with the entry's own
    // length field left out.
    EXPECT_EQ(
        r.Sources[i].EntryLength,
        8 + cfg.sources[i].key.size() + 16 * cfg.sources[i].ranges.size() + cfg.sources[i].surplus);
  }
  // Walking the map yields its keys sorted by group and then by index, so {0, 5} comes before {1,
  // 0}.
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  for (const auto& [k, h] : r.HashList) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 5}, {1, 0}, {1, 2}}));
  for (const auto& h : cfg.hashes) EXPECT_EQ(r.HashList.at({h.group, h.index}), h.hash);
  ASSERT_EQ(r.HashVector.size(), 2u);
  EXPECT_EQ(r.HashVector[0].Word, cfg.hashVector[0].word);
  EXPECT_EQ(r.HashVector[0].Hash, cfg.hashVector[0].hash);
  EXPECT_EQ(r.HashVector[1].Hash, cfg.hashVector[1].hash);
  ASSERT_EQ(r.KeyedDigests.size(), 2u);
  // The file lists key 3 before key 1, hence the crossed indices: the lookup must go by key, not
  // by position.
  EXPECT_EQ(r.KeyedDigests.at(1), cfg.keyedDigests[1].digest);
  EXPECT_EQ(r.KeyedDigests.at(3), cfg.keyedDigests[0].digest);
  ASSERT_EQ(r.RangeHashes.size(), 1u);
  EXPECT_EQ(r.RangeHashes.at({0, 9728000}), cfg.rangeHashes[0].hash);
  EXPECT_EQ(r.UnknownFifthRanges, *cfg.fifthRanges);
  EXPECT_EQ(r.UnknownLastWord, *cfg.lastWord);
}

// Cut anywhere, a valid file fails: its TotalLength then reaches past the end.
TEST(EmuleConfigReader, EveryTruncationFails) {
  const std::vector<uint8_t> full =
      qv::test::AsBytes(writers::WriteEmuleConfig(writers::RealisticEmuleConfig()));
  // Starts at 0, so the cuts inside the total length field itself are covered too; the uncut file
  // is left out.
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    LegacyRecords parser;
    ASSERT_EQ(ReadEmuleConfig(parser, cut.data(), static_cast<uint32_t>(n)), kReadFailed)
        << "length " << n;
  }
}

// The same cuts with TotalLength rewritten to match: every field that is then cut off
// must fail the read. Only two cut points make a smaller valid file: right after the
// four mandatory sections (no fifth section) and right after the fifth section (no last
// word); a part of the last word is a cut field like any other.
TEST(EmuleConfigReader, EveryTruncationWithMatchingTotalLengthFailsInsideAField) {
  // This needs a config without surplus in its fourth and fifth sections. A surplus cut short in
  // the last section read is accepted, as the table shows, so such a cut would be one more valid
  // length and fail the test.
  const EmuleConfig cfg = writers::RealisticEmuleConfig();
  const std::vector<uint8_t> full = qv::test::AsBytes(writers::WriteEmuleConfig(cfg));
  Outcome whole = Read(full);
  ASSERT_EQ(whole.rc, 0u);
  // Total length field, header length field and the header of 24 bytes: the sections start at 32.
  // Each one then adds 4 bytes for its length field plus the length it states.
  size_t endOfFour = 4 + 24 + 4;
  for (size_t i = 0; i < 4; ++i) endOfFour += 4 + whole.rec.SectionLengths[i];
  const size_t endOfFifth = endOfFour + 4 + whole.rec.SectionLengths[4];
  // Confirms that the file ends with the last word and nothing more, which the two valid cut
  // points depend on.
  ASSERT_EQ(endOfFifth + 4, full.size());

  // Starts at 4 because the patch below writes the first four bytes, which a shorter cut would not
  // have.
  for (size_t n = 4; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    PutU32At(cut, 0, static_cast<uint32_t>(n - 4));
    Outcome out = Read(cut);
    const bool valid = n == endOfFour || n == endOfFifth;
    ASSERT_EQ(out.rc, valid ? 0u : kReadFailed) << "length " << n;
    ASSERT_EQ(out.error.Failed(), !valid) << n;
    // A field named as cut off is one that the end of the file cuts off.
    if (!valid && out.error.Rule == nullptr) {
      // Offset is where the unreadable field begins and Left the bytes still there, so together
      // they must reach exactly the cut. The sum is made in 64 bits to keep it from wrapping.
      ASSERT_EQ(out.error.Offset + uint64_t{out.error.Left}, n);
      ASSERT_GT(out.error.Needed, out.error.Left) << n;
    }
    // A file cut here must read like one written without a fifth section, with the default range
    // taken from its file size.
    if (n == endOfFour) {
      EXPECT_EQ(out.rec.UnknownFifthRanges, (Ranges{{0, cfg.fileSize}}));
    }
    if (n == endOfFifth) {
      // The ranges come from the file itself this time, and the missing last word reads as zero
      // instead of failing.
      EXPECT_EQ(out.rec.UnknownFifthRanges, *cfg.fifthRanges);
      EXPECT_EQ(out.rec.UnknownLastWord, 0u);
    }
  }
}

}  // namespace
}  // namespace qv::test
