// The on-disk states of a migration of one temporary file (HTTP/FTP and eMule): legacy
// (temporary file and legacy configuration), moved (temporary file under its current
// name), written (context file as well), committed (legacy configuration deleted). Each
// state is a valid starting point and every start ends in the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

using Download = qv::test::PlainDownload;

Download LayOutHttp(const fs::path& dir) {
  writers::HttpSample sample;
  EXPECT_TRUE(
      writers::WriteHttpSample(dir, "a.zip", writers::RealisticHttpConfig(), sample, 10000));
  return {sample.tempPath, dir / "a.zip.qvnp", sample.cfgPath, dir / "a.zip.qvnp.cfg",
          qv::test::ReadFile(sample.tempPath)};
}

// <dir>/movie.avi.emule.np (content and trailer) and movie.avi.emule.np.cfg.
Download LayOutEmule(const fs::path& dir) {
  writers::EmuleConfig cfg;
  cfg.fileSize = 12000;
  cfg.unverifiedRanges = {{0, 8192}};
  cfg.sources = {{"peer", {{0, 8192}}, 0, std::nullopt}};
  std::array<uint8_t, 16> hash{};
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(3 * i + 1);
  Download d{dir / "movie.avi.emule.np", dir / "movie.avi.emule.qvnp",
             dir / "movie.avi.emule.np.cfg", dir / "movie.avi.qvemule.cfg", {}};
  EXPECT_TRUE(writers::WriteEmuleTempFile(d.legacyTemp, writers::EmuleSampleContent(cfg.fileSize),
                                          cfg.fileSize, hash));
  qv::test::WriteFile(d.legacyCfg, writers::WriteEmuleConfig(cfg));
  d.data = qv::test::ReadFile(d.legacyTemp);
  return d;
}

// One kind of download: how it is laid out and the names its files have in the tree.
struct Kind {
  const char* name;
  Download (*layOut)(const fs::path& dir);
  const char* contextName;     // the context file, relative to the download's folder
  const char* legacyTempName;  // the temporary file's legacy name, likewise
};

// An eMule download's trailer is read from the temporary file under whichever name it
// has, so every start below also tests the trailer read from the moved file.
const Kind kKinds[] = {
    {"Http", LayOutHttp, "a.zip.qvnp.cfg", "a.zip.np"},
    {"Emule", LayOutEmule, "movie.avi.qvemule.cfg", "movie.avi.emule.np"},
};

void PrintTo(const Kind& k, std::ostream* os) {
  *os << k.name;
}

int32_t Migrate(const fs::path& task) {
  ImportJob job(qv::test::U16(task), u"");
  return job.Run();
}

qv::test::Tree CleanTree(const Kind& kind) {
  qv::test::TempDir dir;
  Download d = kind.layOut(dir.path());
  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  return qv::test::Snapshot(dir.path());
}

using State = qv::test::CommitState;

class CommitStateTest : public testing::TestWithParam<Kind> {};

// Interrupting the migration at each file operation in turn shows the states it passes
// through, in order, and the result each interruption reports; a second call from each
// of them completes the migration.
TEST_P(CommitStateTest, MigrationPassesThroughTheFourStatesInOrder) {
  const Kind& kind = GetParam();
  const qv::test::Tree clean = CleanTree(kind);
  std::vector<State> seen;     // every state a fault left
  std::vector<State> stopped;  // the states short of committed, in order of n
  for (uint64_t n = 1; n < 1000; ++n) {
    qv::test::TempDir dir;
    Download d = kind.layOut(dir.path());
    platform::fault::FailAt(n);
    const int32_t rc = Migrate(d.legacyTemp);
    const bool reached = platform::fault::Count() >= n;
    platform::fault::Reset();
    const State s = qv::test::ClassifyCommitState(dir.path(), d);
    ASSERT_NE(s, State::kInvalid) << "fault at " << n << ", result " << rc;
    seen.push_back(s);
    // A fault in a check whose failure is harmless (a target looked up before the move,
    // say) lets the migration complete; every other interruption stops later in the
    // sequence than the ones before it.
    if (s != State::kCommitted) {
      if (!stopped.empty()) {
        ASSERT_GE(static_cast<int>(s), static_cast<int>(stopped.back()))
            << "fault at " << n << " went back";
      }
      stopped.push_back(s);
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
    if (s != State::kCommitted) {
      EXPECT_EQ(Migrate(d.legacyTemp), kOk) << "second call after a fault at " << n;
    }
    EXPECT_EQ(qv::test::DescribeTreeDifference(clean, qv::test::Snapshot(dir.path())), "")
        << "fault at " << n;
    if (!reached) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), State::kCommitted);
  for (State s : {State::kLegacy, State::kMoved, State::kWritten}) {
    EXPECT_NE(std::find(stopped.begin(), stopped.end(), s), stopped.end())
        << "never stopped in state " << Name(s);
  }
}

TEST_P(CommitStateTest, UnwritableContextFileGivesFourAfterTheMoveAndASecondCallCompletes) {
  const Kind& kind = GetParam();
  qv::test::TempDir dir;
  Download d = kind.layOut(dir.path());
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

  // Once the folder is gone a second call completes (an eMule download reading its
  // trailer from the moved file).
  fs::remove_all(d.context);
  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  EXPECT_EQ(
      qv::test::DescribeTreeDifference(CleanTree(kind), qv::test::Snapshot(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommitStateTest, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting states built by hand; every one must end in the files of a clean migration.
struct StartCase {
  const char* name;
  std::function<void(const Kind&, const Download&)> prepare;
  // Whether the temporary file's legacy name is left in addition to the files of a clean
  // migration.
  bool legacyTempLeft;
};

const StartCase kStarts[] = {
    {"Legacy", [](const Kind&, const Download&) {}, false},
    {"Moved", [](const Kind&, const Download& d) { fs::rename(d.legacyTemp, d.currentTemp); },
     false},
    {"WrittenWithAStaleContextFile",
     [](const Kind&, const Download& d) {
       fs::rename(d.legacyTemp, d.currentTemp);
       qv::test::WriteFile(d.context, std::string("QDLCTX\0\0stale and cut short", 27));
     },
     false},
    {"WrittenCompletely",
     [](const Kind& kind, const Download& d) {
       fs::rename(d.legacyTemp, d.currentTemp);
       for (const auto& [path, bytes] : CleanTree(kind)) {
         if (path == kind.contextName) qv::test::WriteFile(d.context, bytes);
       }
     },
     false},
    // The current name counts as moved; the old file is left where it is.
    {"BothTemporaryNames",
     [](const Kind&, const Download& d) { fs::copy_file(d.legacyTemp, d.currentTemp); }, true},
};

class CommitStartTest : public testing::TestWithParam<std::tuple<Kind, StartCase>> {};

TEST_P(CommitStartTest, EndsInTheFilesOfACleanMigration) {
  const auto& [kind, start] = GetParam();
  qv::test::Tree expected = CleanTree(kind);
  qv::test::TempDir dir;
  Download d = kind.layOut(dir.path());
  start.prepare(kind, d);
  if (start.legacyTempLeft) expected.emplace_back(kind.legacyTempName, d.data);
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(Migrate(d.legacyTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::Snapshot(dir.path())), "");

  // Committed: the legacy path finds no configuration, the current path reads the
  // download back and touches nothing.
  EXPECT_EQ(Migrate(d.legacyTemp), kNoTask);
  EXPECT_EQ(Migrate(d.currentTemp), kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::Snapshot(dir.path())), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CommitStartTest,
                         testing::Combine(testing::ValuesIn(kKinds), testing::ValuesIn(kStarts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });

TEST(CommitState, MissingTemporaryFileGivesThreeAndChangesNothing) {
  qv::test::TempDir dir;
  Download d = LayOutHttp(dir.path());
  fs::remove(d.legacyTemp);
  const qv::test::Tree before = qv::test::Snapshot(dir.path());
  EXPECT_EQ(Migrate(d.legacyTemp), kRenameFailed);
  EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(dir.path())), "");
}

}  // namespace
}  // namespace qv::test
