// The on-disk states of an HTTP/FTP migration: legacy (temporary file and legacy
// configuration), moved (temporary file under its current name), written (context file
// as well), committed (legacy configuration deleted). Each state is a valid starting
// point and every start ends in the same files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

using Download = qv::test::PlainDownload;

Download LayOut(const fs::path& dir) {
  writers::HttpSample sample;
  EXPECT_TRUE(
      writers::WriteHttpSample(dir, "a.zip", writers::RealisticHttpConfig(), sample, 10000));
  return {sample.tempPath, dir / "a.zip.qvnp", sample.cfgPath, dir / "a.zip.qvnp.cfg",
          qv::test::ReadFile(sample.tempPath)};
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
// through, in order, and the result each interruption reports.
TEST(CommitState, MigrationPassesThroughTheFourStatesInOrder) {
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
    // A fault in a check whose failure is harmless (a target looked up before the move,
    // say) lets the migration complete; every other interruption stops later in the
    // sequence than the ones before it.
    if (s != State::kCommitted) {
      if (!seen.empty()) {
        ASSERT_GE(static_cast<int>(s), static_cast<int>(seen.back()))
            << "fault at " << n << " went back";
      }
      seen.push_back(s);
    }
    if (!reached) {
      EXPECT_EQ(s, State::kCommitted);
      EXPECT_EQ(rc, kOk);
    }
    if (s == State::kMoved) {
      EXPECT_EQ(rc, kCommitFailed) << "fault at " << n;
    } else if (s == State::kLegacy) {
      EXPECT_NE(rc, kOk) << "fault at " << n;
    } else {
      // The legacy configuration's deletion is not checked, so written counts as done.
      EXPECT_EQ(rc, kOk) << "fault at " << n;
    }
    if (!reached) break;
  }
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

const StartCase kStarts[] = {
    {"Legacy", [](const Download&) {}, {}},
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
         if (path == "a.zip.qvnp.cfg") qv::test::WriteFile(d.context, bytes);
       }
     },
     {}},
    // The current name counts as moved; the old file is left where it is.
    {"BothTemporaryNames",
     [](const Download& d) { fs::copy_file(d.legacyTemp, d.currentTemp); },
     {"a.zip.np"}},
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class CommitStartTest : public testing::TestWithParam<StartCase> {};

TEST_P(CommitStartTest, EndsInTheFilesOfACleanMigration) {
  qv::test::Tree expected = CleanTree();
  qv::test::TempDir dir;
  Download d = LayOut(dir.path());
  GetParam().prepare(d);
  for (const std::string& extra : GetParam().alsoLeft) expected.emplace_back(extra, d.data);
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::SnapshotTree(dir.path())), "");

  // Committed: the legacy path finds no configuration, the current path reads the
  // download back and touches nothing.
  EXPECT_EQ(Migrate(d.legacyTemp), kNoTask);
  EXPECT_EQ(Migrate(d.currentTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::SnapshotTree(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(CommitState, CommitStartTest, testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommitState, UnwritableContextFileGivesFourAfterTheMoveAndASecondCallCompletes) {
  qv::test::TempDir dir;
  Download d = LayOut(dir.path());
  // A folder standing at the context file's name cannot be replaced by a file.
  qv::test::WriteFile(d.context / "keep", std::string("x"));

  EXPECT_EQ(Migrate(d.legacyTemp), kCommitFailed);
  EXPECT_FALSE(qv::test::Exists(d.legacyTemp));
  EXPECT_EQ(qv::test::ReadFile(d.currentTemp), d.data);
  EXPECT_TRUE(qv::test::Exists(d.legacyCfg));
  EXPECT_TRUE(fs::is_directory(d.context));
  EXPECT_EQ(qv::test::ReadFile(d.context / "keep"), std::vector<uint8_t>{'x'});

  // Still blocked: the same answer, and nothing lost.
  EXPECT_EQ(Migrate(d.legacyTemp), kCommitFailed);
  EXPECT_TRUE(qv::test::Exists(d.legacyCfg));

  fs::remove_all(d.context);
  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(CleanTree(), qv::test::SnapshotTree(dir.path())), "");
}

TEST(CommitState, MissingTemporaryFileGivesThreeAndChangesNothing) {
  qv::test::TempDir dir;
  Download d = LayOut(dir.path());
  fs::remove(d.legacyTemp);
  const qv::test::Tree before = qv::test::SnapshotTree(dir.path());
  EXPECT_EQ(Migrate(d.legacyTemp), kRenameFailed);
  EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::SnapshotTree(dir.path())), "");
}

}  // namespace
}  // namespace qv::test
