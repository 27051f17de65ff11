// eMule migrations on disk: the states legacy -> moved -> written -> committed, every
// state a valid starting point that ends in the files of a clean migration, and a
// migration interrupted at any file operation that can always be completed by calling
// again without ever leaving the download with neither its legacy configuration nor a
// complete context file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/emule_config_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

std::array<uint8_t, 16> Hash() {
  std::array<uint8_t, 16> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(3 * i + 1);
  return h;
}

using Download = qv::test::PlainDownload;

// <dir>/<name>.emule.np (content and trailer) and <name>.emule.np.cfg; name is UTF-8.
Download WriteDownload(const fs::path& dir, const std::string& name,
                       const writers::EmuleConfig& cfg) {
  fs::create_directories(dir);
  const std::u8string base(name.begin(), name.end());
  Download d{dir / fs::path(base + u8".emule.np"),
             dir / fs::path(base + u8".emule.qvnp"),
             dir / fs::path(base + u8".emule.np.cfg"),
             dir / fs::path(base + u8".qvemule.cfg"),
             {}};
  EXPECT_TRUE(writers::WriteEmuleTempFile(d.legacyTemp, writers::EmuleSampleContent(cfg.fileSize),
                                          cfg.fileSize, Hash()));
  qv::test::WriteFile(d.legacyCfg, writers::WriteEmuleConfig(cfg));
  d.data = qv::test::ReadFile(d.legacyTemp);
  return d;
}

writers::EmuleConfig Small() {
  writers::EmuleConfig c;
  c.fileSize = 12000;
  c.unverifiedRanges = {{0, 8192}};
  c.sources = {{"peer", {{0, 8192}}, 0, std::nullopt}};
  return c;
}

// ---- the harness's clean-migration and crash-safety checks -----------------------------

MigrationScenario EmuleScenario(std::string name, std::string sub, std::string fileName,
                                writers::EmuleConfig cfg, bool alreadyMoved = false) {
  MigrationScenario s;
  s.name = std::move(name);
  s.layout = [=](const fs::path& root, MigrationSetup& m) {
    const fs::path dir =
        sub.empty() ? root : root / fs::path(std::u8string(sub.begin(), sub.end()));
    Download d = WriteDownload(dir, fileName, cfg);
    if (alreadyMoved) fs::rename(d.legacyTemp, d.currentTemp);
    m.tempPath = qv::test::U16(d.legacyTemp);
    m.configDir = qv::test::U16(root / "cfg");
    m.currentTempPath = qv::test::U16(d.currentTemp);
    m.downloads.push_back({d.legacyCfg, d.context, {{d.legacyTemp, d.currentTemp}}});
  };
  return s;
}

class EmuleCrashSafety : public testing::TestWithParam<MigrationScenario> {};

TEST_P(EmuleCrashSafety, EveryInterruptionCanBeCompleted) {
  qv::test::ExpectCleanMigration(GetParam());
  const uint64_t points = qv::test::ExpectCrashSafe(GetParam());
  // Reading the configuration and the trailer, moving, writing and deleting.
  EXPECT_GE(points, 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Emule, EmuleCrashSafety,
    testing::Values(EmuleScenario("Realistic", "dl", "movie.avi", writers::RealisticEmuleConfig()),
                    EmuleScenario("UnicodeNameInASubfolder", "dl/\xc3\xa9t\xc3\xa9",
                                  "\xc3\xa9t\xc3\xa9 \xe2\x98\x85.mkv", Small()),
                    EmuleScenario("TemporaryFileAlreadyMoved", "dl", "movie.avi", Small(), true)),
    [](const auto& info) { return info.param.name; });

// ---- the commit's states ---------------------------------------------------------------

Download LayOut(const fs::path& dir) {
  return WriteDownload(dir, "movie.avi", Small());
}

int32_t Migrate(const fs::path& task) {
  ImportJob job(qv::test::U16(task), u"");
  return job.Run();
}

qv::test::Tree CleanTree() {
  qv::test::TempDir dir;
  Download d = LayOut(dir.path());
  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  return qv::test::SnapshotTree(dir.path());
}

using State = qv::test::CommitState;

State Classify(const fs::path& dir, const Download& d) {
  return qv::test::ClassifyCommitState(dir, d);
}

// Interrupting the migration at each file operation in turn shows the states it passes
// through and the result each interruption reports; a second call from each of them
// completes the migration. (The states are not reached in order of n: a failed check for
// an already moved file only answers "not there", and the migration then goes through.)
TEST(EmuleCommitState, MigrationPassesThroughTheFourStatesInOrder) {
  const qv::test::Tree clean = CleanTree();
  std::vector<State> seen;
  for (uint64_t n = 1; n < 1000; ++n) {
    qv::test::TempDir dir;
    Download d = LayOut(dir.path());
    platform::fault::FailAt(n);
    const int32_t rc = Migrate(d.legacyTemp);
    const bool reached = platform::fault::Count() >= n;
    platform::fault::Reset();
    const State s = Classify(dir.path(), d);
    ASSERT_NE(s, State::kInvalid) << "fault at " << n << ", result " << rc;
    seen.push_back(s);
    if (s == State::kMoved) {
      EXPECT_EQ(rc, kCommitFailed) << "fault at " << n;
    } else if (s == State::kLegacy) {
      EXPECT_NE(rc, kOk) << "fault at " << n;
    } else {
      EXPECT_EQ(rc, kOk) << "fault at " << n;
    }
    if (s != State::kCommitted) {
      EXPECT_EQ(Migrate(d.legacyTemp), kOk) << "second call after a fault at " << n;
    }
    EXPECT_EQ(qv::test::DescribeTreeDifference(clean, qv::test::SnapshotTree(dir.path())), "")
        << "fault at " << n;
    if (!reached) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), State::kCommitted);
  for (State s : {State::kLegacy, State::kMoved, State::kWritten}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), s), seen.end())
        << "never stopped in state " << Name(s);
  }
}

// Starting states built by hand; every one must end in the files of a clean migration.
struct StartCase {
  const char* name;
  std::function<void(const Download&)> prepare;
  // Files expected in addition to those of a clean migration.
  std::vector<std::string> alsoLeft;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

const StartCase kStarts[] = {
    {"Legacy", [](const Download&) {}, {}},
    // The trailer is then read from the moved file.
    {"Moved", [](const Download& d) { fs::rename(d.legacyTemp, d.currentTemp); }, {}},
    {"WrittenWithAStaleContextFile",
     [](const Download& d) {
       fs::rename(d.legacyTemp, d.currentTemp);
       qv::test::WriteFile(d.context, std::string("QDLCTX\0\0stale and cut short", 27));
     },
     {}},
    {"WrittenCompletely",
     [](const Download& d) {
       fs::rename(d.legacyTemp, d.currentTemp);
       for (const auto& [path, bytes] : CleanTree()) {
         if (path == "movie.avi.qvemule.cfg") qv::test::WriteFile(d.context, bytes);
       }
     },
     {}},
    // The current name counts as moved; the old file is left where it is.
    {"BothTemporaryNames",
     [](const Download& d) { fs::copy_file(d.legacyTemp, d.currentTemp); },
     {"movie.avi.emule.np"}},
};

class EmuleCommitStart : public testing::TestWithParam<StartCase> {};

TEST_P(EmuleCommitStart, EndsInTheFilesOfACleanMigration) {
  qv::test::Tree expected = CleanTree();
  qv::test::TempDir dir;
  Download d = LayOut(dir.path());
  GetParam().prepare(d);
  for (const std::string& extra : GetParam().alsoLeft) expected.emplace_back(extra, d.data);
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::SnapshotTree(dir.path())), "");

  EXPECT_EQ(Migrate(d.legacyTemp), kNoTask);
  EXPECT_EQ(Migrate(d.currentTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::SnapshotTree(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(EmuleCommitState, EmuleCommitStart, testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder standing at the context file's name: 4 after the move; once it is gone a
// second call completes, reading the trailer from the moved file.
TEST(EmuleCommitState, UnwritableContextFileGivesFourAndASecondCallCompletes) {
  qv::test::TempDir dir;
  Download d = LayOut(dir.path());
  qv::test::WriteFile(d.context / "keep", std::string("x"));
  EXPECT_EQ(Migrate(d.legacyTemp), kCommitFailed);
  EXPECT_FALSE(qv::test::Exists(d.legacyTemp));
  EXPECT_EQ(qv::test::ReadFile(d.currentTemp), d.data);
  EXPECT_TRUE(qv::test::Exists(d.legacyCfg));

  fs::remove_all(d.context);
  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(CleanTree(), qv::test::SnapshotTree(dir.path())), "");
}

}  // namespace
}  // namespace qv::test
