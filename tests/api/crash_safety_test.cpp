// An HTTP/FTP migration interrupted at any file operation can always be completed by
// calling again, and no download is ever left without either its legacy configuration
// or a complete context file.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/migration_harness.h"
#include "testkit/np_cfg_writer.h"

namespace {

using qvtest::HttpScenario;
using qvtest::MigrationScenario;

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

// The same with every move taking the road of a move across volumes.
TEST_P(CrashSafetyTest, EveryInterruptionOfACopyingMoveCanBeCompleted) {
  qv::platform::fault::ForceCopyFallback(true);
  qvtest::ExpectCleanMigration(GetParam());
  qvtest::ExpectCrashSafe(GetParam());
  qv::platform::fault::ForceCopyFallback(false);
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
