// A BitTorrent migration interrupted at any file operation can always be completed by
// calling again, with several temporary files, some already moved or missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using State = qv::writers::BtDownloadLayout::TempState;

MigrationScenario BtScenario(std::string name, std::vector<State> states, size_t passed) {
  MigrationScenario s;
  s.name = std::move(name);
  s.layout = [=](const fs::path& root, MigrationSetup& m) {
    qv::writers::BtSample sample = qv::writers::MakeBtSample(root, states);
    ASSERT_TRUE(qv::writers::WriteBtSample(sample));
    const qv::writers::BtDownloadLayout& l = sample.layout;
    m.tempPath = qv::test::U16(l.temps[passed].Legacy());
    m.configDir = qv::test::U16(l.configDir);
    m.currentTempPath = qv::test::U16(l.temps[passed].Current());
    qv::test::DownloadFiles d{l.LegacyConfig(), l.ContextFile(), {}};
    for (const auto& t : l.temps) d.dataFiles.push_back({t.Legacy(), t.Current()});
    m.downloads.push_back(d);
  };
  return s;
}

class BtCrashSafetyTest : public testing::TestWithParam<MigrationScenario> {};

TEST_P(BtCrashSafetyTest, EveryInterruptionCanBeCompleted) {
  qv::test::ExpectCleanMigration(GetParam());
  const uint64_t points = qv::test::ExpectCrashSafe(GetParam());
  // Discovery, loading, several moves, the context write and the delete.
  EXPECT_GE(points, 8u);
}

// The same with every move taking the road of a move across volumes.
TEST_P(BtCrashSafetyTest, EveryInterruptionOfACopyingMoveCanBeCompleted) {
  qv::platform::fault::ForceCopyFallback(true);
  qv::test::ExpectCleanMigration(GetParam());
  qv::test::ExpectCrashSafe(GetParam());
  qv::platform::fault::ForceCopyFallback(false);
}

INSTANTIATE_TEST_SUITE_P(
    Bt, BtCrashSafetyTest,
    testing::Values(BtScenario("AllLegacy",
                               {State::kLegacy, State::kLegacy, State::kLegacy, State::kLegacy}, 2),
                    BtScenario("SomeMovedSomeMissing",
                               {State::kLegacy, State::kMoved, State::kLegacy, State::kMissing}, 0),
                    BtScenario("PassedFileInSubfolder",
                               {State::kMissing, State::kLegacy, State::kLegacy, State::kMoved},
                               1)),
    [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace qv::test
