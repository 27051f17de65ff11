// An HTTP/FTP migration interrupted at any file operation can always be completed by
// calling again, and no download is ever left without either its legacy configuration
// or a complete context file.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/migration_harness.h"
#include "writers/http_config_writer.h"

namespace qv::test {
namespace {

qv::writers::HttpConfig Ftp() {
  qv::writers::HttpConfig c;
  c.url = "ftp://ftp.example.org/pub/\xc3\xa9t\xc3\xa9.tar";
  c.fileSize = 5000;
  c.missing = {{4096, 904}};
  return c;
}

class CrashSafetyTest : public testing::TestWithParam<MigrationScenario> {};

TEST_P(CrashSafetyTest, EveryInterruptionCanBeCompleted) {
  qv::test::ExpectCleanMigration(GetParam());
  const uint64_t points = qv::test::ExpectCrashSafe(GetParam());
  // A migration opens, reads, moves, writes and deletes: far more than a handful of
  // operations, all of which the loop must have visited.
  EXPECT_GE(points, 5u);
}

// The same with every move taking the road of a move across volumes.
TEST_P(CrashSafetyTest, EveryInterruptionOfACopyingMoveCanBeCompleted) {
  qv::platform::fault::ForceCopyFallback(true);
  qv::test::ExpectCleanMigration(GetParam());
  qv::test::ExpectCrashSafe(GetParam());
  qv::platform::fault::ForceCopyFallback(false);
}

INSTANTIATE_TEST_SUITE_P(Http, CrashSafetyTest,
                         testing::Values(HttpScenario("Realistic", "", "a.zip",
                                                      qv::writers::RealisticHttpConfig()),
                                         HttpScenario("FtpInASubfolder", "dl/\xc3\xa9t\xc3\xa9",
                                                      "\xc3\xa9t\xc3\xa9.tar", Ftp()),
                                         HttpScenario("TemporaryFileAlreadyMoved", "", "a.zip",
                                                      qv::writers::RealisticHttpConfig(), true)),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace qv::test
