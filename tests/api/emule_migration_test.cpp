// eMule downloads migrated end to end through the exported functions of the shared
// library: what each export reports, and the files left on disk.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/context_image.h"
#include "writers/emule_config_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::writers::CtxValue;

// Lays one eMule download in a temporary folder, passes its legacy temporary name to the exports,
// and compares the returned fields and the resulting files with values worked out here. The tests
// share LayOut for the files, Hash for the trailer's hash and LinkFor for the expected link, so
// these three must agree. The two success tests then call again with the current name, which works
// only after the first call has renamed the data. The parameterized test damages one part of the
// layout per case and compares folder snapshots taken before and after both exports.
std::array<uint8_t, 16> Hash() {
  std::array<uint8_t, 16> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xF0 - 7 * i);
  return h;
}
// Hash() as uppercase hexadecimal, written out by hand: byte 0 is 0xF0, byte 1 is 0xF0 - 7 = 0xE9,
// and byte 15 is 240 - 105 = 135 = 0x87. A change to the formula in Hash() needs the same change
// here.
const char16_t kHashText[] = u"F0E9E2DBD4CDC6BFB8B1AAA39C958E87";

struct Download {
  fs::path dir, legacyTemp, legacyCfg, currentTemp, context;
  // The sample content and the trailer together, so comparing it with the migrated file also shows
  // that the trailer was kept.
  std::vector<uint8_t> data;
  // The size given by the configuration, which does not count the trailer bytes.
  uint64_t fileSize = 0;
};

// dl/movie.avi.emule.np holding the part received so far and the trailer, and its
// configuration beside it.
Download LayOut(const fs::path& root, const qv::writers::EmuleConfig& cfg,
                const std::string& trailer) {
  Download d;
  d.dir = root / "dl";
  fs::create_directories(d.dir);
  d.legacyTemp = d.dir / "movie.avi.emule.np";
  d.legacyCfg = d.dir / "movie.avi.emule.np.cfg";
  d.currentTemp = d.dir / "movie.avi.emule.qvnp";
  // Built from the plain file name, not from the temporary name: ".qvemule.cfg" follows
  // "movie.avi" directly.
  d.context = d.dir / "movie.avi.qvemule.cfg";
  d.fileSize = cfg.fileSize;
  std::string bytes = qv::writers::EmuleSampleContent(cfg.fileSize);
  bytes.append(trailer.begin(), trailer.end());
  qv::test::WriteFile(d.legacyTemp, bytes);
  qv::test::WriteFile(d.legacyCfg, qv::writers::WriteEmuleConfig(cfg));
  d.data.assign(bytes.begin(), bytes.end());
  return d;
}

// The size is written in decimal without padding, and the tests compare the whole string, so a
// hash in lowercase would fail.
std::u16string LinkFor(uint64_t size) {
  return u"ed2k://|file|movie.avi|" + U16(std::to_string(size)) + u"|" + kHashText + u"|/";
}

TEST(EmuleMigration, V2MigratesAndReadsBack) {
  qv::test::TempDir root;
  const qv::writers::EmuleConfig cfg = qv::writers::RealisticEmuleConfig();
  Download d = LayOut(root.path(), cfg, qv::writers::WriteEmuleTrailer(cfg.fileSize, Hash()));

  qv::test::V2Result r = qv::test::CallV2(U16(d.legacyTemp), U16(root / "cfg"));
  ASSERT_EQ(r.code, 0);
  ASSERT_TRUE(r.recordGiven);
  EXPECT_EQ(r.taskType, 2u);
  EXPECT_EQ(r.link, LinkFor(cfg.fileSize));
  EXPECT_TRUE(r.torrentNull);
  EXPECT_EQ(r.httpFlag, 0xFFFFFFFFu);
  EXPECT_TRUE(r.textNull);

  // On disk: the data under its current name, the context file beside it, the legacy
  // files gone and nothing else.
  const qv::test::Tree after = qv::test::Snapshot(root.path());
  // Stops here on a wrong count, because the lines below index both entries. They also expect the
  // data file first.
  ASSERT_EQ(after.size(), 2u) << qv::test::DescribeTreeDifference({}, after);
  EXPECT_EQ(after[0].first, "dl/movie.avi.emule.qvnp");
  EXPECT_EQ(after[0].second, d.data);
  EXPECT_EQ(after[1].first, "dl/movie.avi.qvemule.cfg");
  std::string why;
  ASSERT_TRUE(qv::test::IsCompleteContextFile(after[1].second, &why)) << why;
  qv::writers::ContextImage image;
  ASSERT_TRUE(qv::writers::DecodeContextImage(after[1].second, image, &why)) << why;
  // Both sections are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(image.sections[1] && image.sections[2]);
  ASSERT_EQ(image.sections[1]->entries.size(), 8u);
  EXPECT_EQ(image.sections[1]->entries[0].value,
            CtxValue::Str(qv::test::U8(LinkFor(cfg.fileSize))));
  const std::array<uint8_t, 16> h = Hash();
  // The context file holds the hash as 16 raw bytes, unlike the link, which carries it as 32
  // hexadecimal digits.
  EXPECT_EQ(image.sections[1]->entries[1].value, CtxValue::Str(std::string(h.begin(), h.end())));
  ASSERT_EQ(image.sections[2]->entries.size(), 10u);
  EXPECT_EQ(image.sections[2]->entries[0].value, CtxValue::Int(2));
  // A list of files, each itself a list of name and size; this download gives a single inner list.
  EXPECT_EQ(image.sections[2]->entries[2].value,
            CtxValue::List({CtxValue::List(
                {CtxValue::Str("movie.avi"), CtxValue::Int(static_cast<int64_t>(cfg.fileSize))})}));

  // The current-form name reads the same download back and touches nothing.
  qv::test::V2Result again = qv::test::CallV2(U16(d.currentTemp), U16(root / "cfg"));
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.taskType, 2u);
  EXPECT_EQ(again.link, LinkFor(cfg.fileSize));
  EXPECT_EQ(again.httpFlag, 0xFFFFFFFFu);
  EXPECT_TRUE(again.textNull);
  EXPECT_EQ(qv::test::DescribeTreeDifference(after, qv::test::Snapshot(root.path())), "");

  // The legacy name finds no configuration any more.
  EXPECT_EQ(qv::test::CallV2(U16(d.legacyTemp), U16(root / "cfg")).code, 1);
}

TEST(EmuleMigration, V1MigratesAndReadsBack) {
  qv::test::TempDir root;
  qv::writers::EmuleConfig cfg;
  cfg.fileSize = 70000;
  cfg.unverifiedRanges = {{0, 65536}};
  Download d = LayOut(root.path(), cfg, qv::writers::WriteEmuleTrailer(cfg.fileSize, Hash()));

  qv::test::V1Result r = qv::test::CallV1(U16(d.legacyTemp), U16(root / "cfg"));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 2u);
  EXPECT_EQ(r.link, LinkFor(70000));
  // The length leaves out any terminator: 23 characters up to the size, 5 for "70000", 1
  // separator, 32 for the hash and 2 at the end make 63.
  EXPECT_EQ(r.linkLength, static_cast<int32_t>(LinkFor(70000).size()));
  // With no torrent, V1 gives an empty string and length 0, where V2 gives null.
  EXPECT_EQ(r.torrentPath, u"");
  EXPECT_EQ(r.torrentLength, 0);
  EXPECT_FALSE(qv::test::Exists(d.legacyTemp));
  EXPECT_FALSE(qv::test::Exists(d.legacyCfg));
  EXPECT_EQ(qv::test::ReadFile(d.currentTemp), d.data);
  EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(d.context)));

  qv::test::V1Result again = qv::test::CallV1(U16(d.currentTemp), U16(root / "cfg"));
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.taskType, 2u);
  EXPECT_EQ(again.link, LinkFor(70000));
}

// A download that cannot be loaded is left exactly as it was, by either export.
struct BrokenCase {
  const char* name;
  // Applied after the file size is set and before the files are written; null keeps the
  // configuration as it is.
  std::function<void(qv::writers::EmuleConfig&)> editCfg;
  // Appended to the content as given; empty means the file ends with the content.
  std::string trailer;
  bool removeTemp;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for the parameter.
void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

class EmuleBroken : public testing::TestWithParam<BrokenCase> {};

TEST_P(EmuleBroken, LoadFailsAndNothingChanges) {
  const BrokenCase& c = GetParam();
  qv::test::TempDir root;
  qv::writers::EmuleConfig cfg;
  cfg.fileSize = 5000;
  // Calling an empty std::function throws std::bad_function_call, hence the test.
  if (c.editCfg) c.editCfg(cfg);
  Download d = LayOut(root.path(), cfg, c.trailer);
  if (c.removeTemp) fs::remove(d.legacyTemp);
  // Taken after the removal above, so the missing temporary file is part of the starting state and
  // not counted as a change.
  const qv::test::Tree before = qv::test::Snapshot(root.path());

  qv::test::V2Result r = qv::test::CallV2(U16(d.legacyTemp), U16(root / "cfg"));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.taskType, 0u);
  EXPECT_TRUE(r.linkNull);
  // Runs on the tree V2 has just refused, so the single comparison below covers both exports. The
  // configuration file is present in these cases, and the result is 2, not the 1 given when it is
  // gone.
  EXPECT_EQ(qv::test::CallV1(U16(d.legacyTemp), U16(root / "cfg")).code, 2);
  EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(root.path())), "");
}

// The content is laid out for a file size of 5000, and each row departs from a loadable download
// in one way. For example, a trailer size of 5001 is one byte more than the configured size.
const BrokenCase kBroken[] = {
    {"TrailerLengthWord28", nullptr, qv::writers::WriteEmuleTrailer(5000, Hash(), 28), false},
    {"TrailerSizeBeyondTheData", nullptr, qv::writers::WriteEmuleTrailer(5001, Hash()), false},
    {"TrailerSizeZero", nullptr, qv::writers::WriteEmuleTrailer(0, Hash()), false},
    {"NoTrailerAtAll", nullptr, {}, false},
    {"TemporaryFileMissing", nullptr, qv::writers::WriteEmuleTrailer(5000, Hash()), true},
    {"ConfigurationSectionTooShort", [](qv::writers::EmuleConfig& c) { c.hashSection.length = 7; },
     qv::writers::WriteEmuleTrailer(5000, Hash()), false},
    {"ConfigurationTotalLengthBeyondTheFile",
     [](qv::writers::EmuleConfig& c) { c.totalLength = 1000; },
     qv::writers::WriteEmuleTrailer(5000, Hash()), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, EmuleBroken, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<BrokenCase>& i) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique within the suite.
                           return std::string(i.param.name);
                         });

}  // namespace

}  // namespace qv::test
