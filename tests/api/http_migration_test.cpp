// An HTTP/FTP download migrated end to end through the real shared library, as a host
// calls it: both exports, the legacy path first, then the current-form path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The tests lay out a legacy HTTP/FTP download in a fresh temporary folder, call the exports on it
// and compare the folder and the reported record with what was noted beforehand. LayOut writes the
// files and returns their old and new paths together with the original data bytes. The Expect
// helpers then check the moved files and the two result shapes. Order matters: data and snapshots
// have to be taken before the call they judge, because a successful migration removes the legacy
// names.
struct Layout {
  fs::path legacyTemp, currentTemp, legacyCfg, context;
  std::vector<uint8_t> data;
};

Layout LayOut(const fs::path& dir, const qv::writers::HttpConfig& cfg,
              const std::string& name = "a.zip") {
  qv::writers::HttpSample sample;
  EXPECT_TRUE(qv::writers::WriteHttpSample(dir, name, cfg, sample, 12345));
  // The name's bytes are copied into a u8string so that the path reads them as UTF-8. A plain
  // std::string would be read in the native narrow encoding, which on Windows can garble a name
  // such as the accented one in HttpLinkTest.
  const std::u8string base(name.begin(), name.end());
  // The values follow the declaration order of Layout, where four neighbours are all paths, so a
  // swap would still compile.
  return {sample.tempPath, dir / fs::path(base + u8".qvnp"), sample.cfgPath,
          dir / fs::path(base + u8".qvnp.cfg"), qv::test::ReadFile(sample.tempPath)};
}

void ExpectMigrated(const Layout& l) {
  EXPECT_FALSE(qv::test::Exists(l.legacyTemp));
  EXPECT_FALSE(qv::test::Exists(l.legacyCfg));
  // ASSERT leaves only this helper, not the calling test. It keeps the read below from running on
  // a missing file.
  ASSERT_TRUE(qv::test::Exists(l.currentTemp));
  EXPECT_EQ(qv::test::ReadFile(l.currentTemp), l.data);
  ASSERT_TRUE(qv::test::Exists(l.context));
  std::string why;
  EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(l.context), &why)) << why;
}

void ExpectHttpRecord(const qv::test::V2Result& r, const std::u16string& url) {
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.recordGiven);
  EXPECT_EQ(r.taskType, 1u);
  EXPECT_FALSE(r.linkNull);
  EXPECT_EQ(r.link, url);
  EXPECT_TRUE(r.torrentNull);
  // A migrated legacy download carries neither the flag word nor text 17.
  EXPECT_EQ(r.httpFlag, 0u);
  EXPECT_TRUE(r.textNull);
  EXPECT_EQ(r.padding0, 0u);
  EXPECT_EQ(r.padding1, 0u);
}

void ExpectHttpV1(const qv::test::V1Result& r, const std::u16string& url) {
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 1u);
  EXPECT_EQ(r.link, url);
  EXPECT_EQ(r.linkLength, static_cast<int32_t>(url.size()));
  EXPECT_EQ(r.torrentPath, u"");
  EXPECT_EQ(r.torrentLength, 0);
}

TEST(HttpMigration, V2MigratesThenReadsBack) {
  qv::test::TempDir dir;
  Layout l = LayOut(dir.path(), qv::writers::RealisticHttpConfig());
  const std::u16string url = u"http://example.com/files/a.zip";

  ExpectHttpRecord(qv::test::CallV2(qv::test::U16(l.legacyTemp), u""), url);
  ExpectMigrated(l);
  // Taken once the migration is done, this is the baseline for both read-backs, which must change
  // nothing.
  const qv::test::Tree migrated = qv::test::Snapshot(dir.path());

  ExpectHttpRecord(qv::test::CallV2(qv::test::U16(l.currentTemp), u""), url);
  ExpectHttpV1(qv::test::CallV1(qv::test::U16(l.currentTemp), u""), url);
  EXPECT_EQ(qv::test::DescribeTreeDifference(migrated, qv::test::Snapshot(dir.path())), "");

  // The legacy configuration is gone: the legacy path names no download any more.
  qv::test::V2Result again = qv::test::CallV2(qv::test::U16(l.legacyTemp), u"");
  // Even with code 1 the record is filled in, with values that differ from a success: type 0
  // instead of 1, a null link, and a flag word of all ones instead of 0.
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.recordGiven);
  EXPECT_EQ(again.taskType, 0u);
  EXPECT_TRUE(again.linkNull);
  EXPECT_EQ(again.httpFlag, 0xFFFFFFFFu);
}

TEST(HttpMigration, V1MigratesThenReadsBack) {
  qv::test::TempDir dir;
  qv::writers::HttpConfig cfg;
  cfg.url = "ftp://ftp.example.org/pub/a.zip";
  Layout l = LayOut(dir.path(), cfg);
  const std::u16string url = u"ftp://ftp.example.org/pub/a.zip";

  ExpectHttpV1(qv::test::CallV1(qv::test::U16(l.legacyTemp), u""), url);
  ExpectMigrated(l);
  const qv::test::Tree migrated = qv::test::Snapshot(dir.path());
  ExpectHttpV1(qv::test::CallV1(qv::test::U16(l.currentTemp), u""), url);
  ExpectHttpRecord(qv::test::CallV2(qv::test::U16(l.currentTemp), u""), url);
  EXPECT_EQ(qv::test::DescribeTreeDifference(migrated, qv::test::Snapshot(dir.path())), "");
}

// The link is the stored URL decoded from UTF-8; bytes that are not UTF-8 give no link,
// while the migration itself still succeeds.
struct LinkCase {
  const char* name;
  std::string urlBytes;
  std::u16string link;
};

// In the Utf8 row c3 a9 becomes U+00E9 and e2 82 ac becomes U+20AC. In the last row e9 would start
// a three-byte sequence but t follows, and the whole link is dropped rather than just that byte. A
// hex escape runs on through any hex digit, so a letter from a to f right after one would change
// the byte.
const LinkCase kLinks[] = {
    {"Ascii", "http://h/a.zip", u"http://h/a.zip"},
    {"Utf8", "http://h/\xc3\xa9t\xc3\xa9/\xe2\x82\xac.zip", u"http://h/\u00e9t\u00e9/\u20ac.zip"},
    {"NotUtf8", "http://h/\xe9t\xe9.zip", u""},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// its messages.
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(HttpLinkTest, LinkIsTheUrlAsUtf16) {
  qv::test::TempDir dir;
  qv::writers::HttpConfig cfg;
  cfg.url = GetParam().urlBytes;
  Layout l = LayOut(dir.path(), cfg, "\xc3\xa9t\xc3\xa9.zip");
  qv::test::V2Result r = qv::test::CallV2(qv::test::U16(l.legacyTemp), u"");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 1u);
  EXPECT_EQ(r.link, GetParam().link);
  // An undecodable URL is reported as a null pointer, not as a pointer to an empty string.
  EXPECT_EQ(r.linkNull, GetParam().link.empty());
  ExpectMigrated(l);
}

INSTANTIATE_TEST_SUITE_P(HttpMigration, HttpLinkTest, testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// The harness's clean-migration check, with each export as the way in: the same files
// as an in-process migration, and the current-form call changes nothing.
TEST(HttpMigration, BothExportsLeaveTheFilesOfAnInProcessMigration) {
  const qv::test::MigrationScenario s =
      qv::test::HttpScenario("Realistic", "dl", "a.zip", qv::writers::RealisticHttpConfig());
  const qv::test::Tree inProcess = qv::test::ExpectCleanMigration(s);
  // ExpectCleanMigration takes the way in as a callable that returns just the result code, so the
  // rest of the record is not compared here.
  const qv::test::Tree viaV1 = qv::test::ExpectCleanMigration(
      s,
      [](const std::u16string& t, const std::u16string& d) { return qv::test::CallV1(t, d).code; });
  const qv::test::Tree viaV2 = qv::test::ExpectCleanMigration(
      s,
      [](const std::u16string& t, const std::u16string& d) { return qv::test::CallV2(t, d).code; });
  EXPECT_EQ(qv::test::DescribeTreeDifference(inProcess, viaV1), "");
  EXPECT_EQ(qv::test::DescribeTreeDifference(inProcess, viaV2), "");
}

TEST(HttpMigration, DamagedConfigurationIsRefusedAndLeftAlone) {
  qv::test::TempDir dir;
  Layout l = LayOut(dir.path(), qv::writers::RealisticHttpConfig());
  std::vector<uint8_t> cfg = qv::test::ReadFile(l.legacyCfg);
  cfg.resize(cfg.size() / 2);
  qv::test::WriteFile(l.legacyCfg, cfg);
  // The snapshot comes after the truncation, so the damaged configuration itself is part of what
  // must survive both calls.
  const qv::test::Tree before = qv::test::Snapshot(dir.path());

  qv::test::V2Result r = qv::test::CallV2(qv::test::U16(l.legacyTemp), u"");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.taskType, 0u);
  EXPECT_EQ(r.httpFlag, 0xFFFFFFFFu);
  EXPECT_EQ(qv::test::CallV1(qv::test::U16(l.legacyTemp), u"").code, 2);
  EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(dir.path())), "");
}

}  // namespace

}  // namespace qv::test
