// A migration of any kind interrupted at any file operation can always be completed by
// calling again, and no download is ever left without either its legacy configuration
// or a complete context file: HTTP/FTP, eMule, and BitTorrent with several temporary
// files, some already moved or missing.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using State = qv::writers::BtDownloadLayout::TempState;

qv::writers::HttpConfig Ftp() {
  qv::writers::HttpConfig c;
  c.url = "ftp://ftp.example.org/pub/\xc3\xa9t\xc3\xa9.tar";
  c.fileSize = 5000;
  c.missing = {{4096, 904}};
  return c;
}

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

std::array<uint8_t, 16> EmuleHash() {
  std::array<uint8_t, 16> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(3 * i + 1);
  return h;
}

writers::EmuleConfig SmallEmule() {
  writers::EmuleConfig c;
  c.fileSize = 12000;
  c.unverifiedRanges = {{0, 8192}};
  c.sources = {{"peer", {{0, 8192}}, 0, std::nullopt}};
  return c;
}

// <root>/<sub>/<name>.emule.np (content and trailer) and <name>.emule.np.cfg; names are
// UTF-8.
MigrationScenario EmuleScenario(std::string name, std::string sub, std::string fileName,
                                writers::EmuleConfig cfg, bool alreadyMoved = false) {
  MigrationScenario s;
  s.name = std::move(name);
  s.layout = [=](const fs::path& root, MigrationSetup& m) {
    const fs::path dir = root / fs::path(std::u8string(sub.begin(), sub.end()));
    fs::create_directories(dir);
    const std::u8string base(fileName.begin(), fileName.end());
    const fs::path legacyTemp = dir / fs::path(base + u8".emule.np");
    const fs::path currentTemp = dir / fs::path(base + u8".emule.qvnp");
    const fs::path legacyCfg = dir / fs::path(base + u8".emule.np.cfg");
    ASSERT_TRUE(writers::WriteEmuleTempFile(
        legacyTemp, writers::EmuleSampleContent(cfg.fileSize), cfg.fileSize, EmuleHash()));
    qv::test::WriteFile(legacyCfg, writers::WriteEmuleConfig(cfg));
    if (alreadyMoved) fs::rename(legacyTemp, currentTemp);
    m.tempPath = qv::test::U16(legacyTemp);
    m.configDir = qv::test::U16(root / "cfg");
    m.currentTempPath = qv::test::U16(currentTemp);
    m.downloads.push_back(
        {legacyCfg, dir / fs::path(base + u8".qvemule.cfg"), {{legacyTemp, currentTemp}}});
  };
  return s;
}

struct CrashCase {
  MigrationScenario scenario;
  // File operations the loop must at least have visited: far more than a handful for
  // every kind (reading, moving, writing, deleting), more for several temporary files.
  uint64_t minPoints;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.scenario.name;
}

const CrashCase kCases[] = {
    {HttpScenario("HttpRealistic", "", "a.zip", qv::writers::RealisticHttpConfig()), 5},
    {HttpScenario("HttpFtpInASubfolder", "dl/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9.tar", Ftp()),
     5},
    {HttpScenario("HttpTemporaryFileAlreadyMoved", "", "a.zip",
                  qv::writers::RealisticHttpConfig(), true),
     5},
    // Reading the configuration and the trailer, moving, writing and deleting.
    {EmuleScenario("EmuleRealistic", "dl", "movie.avi", writers::RealisticEmuleConfig()), 5},
    {EmuleScenario("EmuleUnicodeNameInASubfolder", "dl/\xc3\xa9t\xc3\xa9",
                   "\xc3\xa9t\xc3\xa9 \xe2\x98\x85.mkv", SmallEmule()),
     5},
    {EmuleScenario("EmuleTemporaryFileAlreadyMoved", "dl", "movie.avi", SmallEmule(), true), 5},
    // Discovery, loading, several moves, the context write and the delete.
    {BtScenario("BtAllLegacy", {State::kLegacy, State::kLegacy, State::kLegacy, State::kLegacy},
                2),
     8},
    {BtScenario("BtSomeMovedSomeMissing",
                {State::kLegacy, State::kMoved, State::kLegacy, State::kMissing}, 0),
     8},
    {BtScenario("BtPassedFileInSubfolder",
                {State::kMissing, State::kLegacy, State::kLegacy, State::kMoved}, 1),
     8},
};

class CrashSafetyTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashSafetyTest, EveryInterruptionCanBeCompleted) {
  qv::test::ExpectCleanMigration(GetParam().scenario);
  const uint64_t points = qv::test::ExpectCrashSafe(GetParam().scenario);
  EXPECT_GE(points, GetParam().minPoints);
}

// The same with every move taking the road of a move across volumes.
TEST_P(CrashSafetyTest, EveryInterruptionOfACopyingMoveCanBeCompleted) {
  qv::platform::fault::ForceCopyFallback(true);
  qv::test::ExpectCleanMigration(GetParam().scenario);
  qv::test::ExpectCrashSafe(GetParam().scenario);
  qv::platform::fault::ForceCopyFallback(false);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, CrashSafetyTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.scenario.name; });

}  // namespace
}  // namespace qv::test
