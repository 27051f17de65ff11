// An HTTP/FTP migration interrupted at any file operation can always be completed by
// calling again, and no download is ever left without either its legacy configuration
// or a complete context file.
#include <gtest/gtest.h>

#include <string>

#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "testkit/http_sample.h"
#include "testkit/np_cfg_writer.h"

namespace {

namespace fs = std::filesystem;
using qvtest::MigrationScenario;
using qvtest::MigrationSetup;

// A legacy HTTP/FTP download named fileName (UTF-8) in folder sub of the root; with
// alreadyMoved the temporary file is under its current name as an earlier interrupted
// call left it.
MigrationScenario HttpScenario(std::string name, std::string sub, std::string fileName,
                               qv::testkit::NpCfg cfg, bool alreadyMoved = false) {
  MigrationScenario s;
  s.name = std::move(name);
  s.layout = [=](const fs::path& root, MigrationSetup& m) {
    const fs::path dir =
        sub.empty() ? root : root / fs::path(std::u8string(sub.begin(), sub.end()));
    qv::testkit::HttpSample sample;
    ASSERT_TRUE(qv::testkit::WriteHttpSample(dir, fileName, cfg, sample, 20000));
    const std::u8string base(fileName.begin(), fileName.end());
    const fs::path current = dir / fs::path(base + u8".qvnp");
    if (alreadyMoved) fs::rename(sample.tempPath, current);
    m.tempPath = qvtest::U16(sample.tempPath);
    m.currentTempPath = qvtest::U16(current);
    m.downloads.push_back(
        {sample.cfgPath, dir / fs::path(base + u8".qvnp.cfg"), {{sample.tempPath, current}}});
  };
  return s;
}

qv::testkit::NpCfg Ftp() {
  qv::testkit::NpCfg c;
  c.url = "ftp://ftp.example.org/pub/\xc3\xa9t\xc3\xa9.tar";
  c.fileSize = 5000;
  c.missing = {{4096, 904}};
  return c;
}

class CrashSafetyTest : public testing::TestWithParam<MigrationScenario> {};

TEST_P(CrashSafetyTest, EveryInterruptionCanBeCompleted) {
  qvtest::ExpectCleanMigration(GetParam());
  const uint64_t points = qvtest::ExpectCrashSafe(GetParam());
  // A migration opens, reads, moves, writes and deletes: far more than a handful of
  // operations, all of which the loop must have visited.
  EXPECT_GE(points, 5u);
}

INSTANTIATE_TEST_SUITE_P(Http, CrashSafetyTest,
                         testing::Values(HttpScenario("Realistic", "", "a.zip",
                                                      qv::testkit::RealisticNpCfg()),
                                         HttpScenario("FtpInASubfolder", "dl/\xc3\xa9t\xc3\xa9",
                                                      "\xc3\xa9t\xc3\xa9.tar", Ftp()),
                                         HttpScenario("TemporaryFileAlreadyMoved", "", "a.zip",
                                                      qv::testkit::RealisticNpCfg(), true)),
                         [](const auto& info) { return info.param.name; });

}  // namespace
