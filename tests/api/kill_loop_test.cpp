// A large BitTorrent migration in a child process, every move copying as across volumes,
// killed with SIGKILL at random moments (fixed seed): after each kill every data file is
// whole under its legacy or its current name and nothing partial carries either name, the
// only strays are our own temporary files, and one more run completes the migration and
// leaves exactly the tree of an uninterrupted one, temporary files gone. POSIX only: the
// kill is a real SIGKILL of a real process.
#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"
#include "writers/http_config_writer.h"

extern char** environ;

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Real bytes, not holes: a copy cut short must show as a shorter or different file.
std::string Noise(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    bytes[i] = static_cast<char>(seed);
  }
  return bytes;
}

// The torrent of MakeBtSample with its temporary files made large: about 27 MiB in four files
// of three folders.
void Lay(const fs::path& root, MigrationSetup& m) {
  qv::writers::BtSample sample = qv::writers::MakeBtSample(root);
  const size_t sizes[] = {9u << 20, 7u << 20, 11u << 20, 300000};
  static const std::vector<std::string> noise = [&] {
    std::vector<std::string> out;
    for (size_t i = 0; i < std::size(sizes); ++i)
      out.push_back(Noise(sizes[i], 0x9E3779B97F4A7C15ull + i));
    return out;
  }();
  ASSERT_EQ(sample.layout.temps.size(), noise.size());
  for (size_t i = 0; i < noise.size(); ++i) sample.layout.temps[i].content = noise[i];
  ASSERT_TRUE(qv::writers::WriteBtSample(sample));
  const qv::writers::BtDownloadLayout& l = sample.layout;
  m.tempPath = qv::test::U16(l.temps[0].Legacy());
  m.configDir = qv::test::U16(l.configDir);
  qv::test::DownloadFiles d{l.LegacyConfig(), l.ContextFile(), {}};
  for (const auto& t : l.temps) d.dataFiles.push_back({t.Legacy(), t.Current()});
  m.downloads.push_back(d);
}

// Runs the child on the setup; with killAfter set, kills it then unless it ended before.
// The exit status, or -1 when it was killed.
int RunChild(const MigrationSetup& m, const Clock::duration* killAfter) {
  std::string temp = qv::test::U8(m.tempPath), cfg = qv::test::U8(m.configDir);
  std::string program = QV_KILL_LOOP_CHILD;
  char* argv[] = {program.data(), temp.data(), cfg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -2;
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::set<std::string> Names(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::u8string rel = fs::relative(e.path(), root).generic_u8string();
    names.emplace(rel.begin(), rel.end());
  }
  return names;
}

bool IsOurTemporary(const std::string& rel) {
  return fs::path(rel).filename().string().rfind(".qvtmp-", 0) == 0;
}

// Every name of a data file that exists holds the whole of it.
std::string DescribePartialFiles(const MigrationSetup& m, const qv::test::DataContents& contents) {
  std::ostringstream why;
  size_t k = 0;
  for (const auto& d : m.downloads) {
    for (const auto& [legacy, current] : d.dataFiles) {
      const auto& want = contents[k++];
      for (const fs::path& p : {legacy, current}) {
        if (qv::test::Exists(p) && qv::test::ReadFile(p) != *want) {
          why << "partial or changed file under a real name: " << p << "\n";
        }
      }
    }
  }
  return why.str();
}

TEST(KillLoop, KilledCopyingMigrationsAlwaysComplete) {
  // The uninterrupted migration: its tree, the names it may create, and its duration, the
  // shortest of three runs (a run slowed by a busy machine would put most kills after the
  // end of the faster runs that follow).
  qv::test::Tree clean;
  std::set<std::string> known;
  Clock::duration full = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    qv::test::TempDir dir;
    MigrationSetup m;
    Lay(dir.path(), m);
    known = Names(dir.path());
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(RunChild(m, nullptr), 0);
    full = std::min(full, Clock::now() - start);
    clean = qv::test::Snapshot(dir.path());
    for (const std::string& n : Names(dir.path())) known.insert(n);
  }

  std::mt19937 random(15);
  std::uniform_int_distribution<int64_t> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(full).count() * 11 / 10);
  constexpr int kRounds = 40;
  int killed = 0, leftovers = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    qv::test::TempDir dir;
    MigrationSetup m;
    Lay(dir.path(), m);
    const qv::test::DataContents contents = qv::test::ReadDataContents(m);
    const Clock::duration after = std::chrono::microseconds(moment(random));
    const int first = RunChild(m, &after);
    ASSERT_NE(first, -2);
    if (first == -1) ++killed;

    EXPECT_EQ(qv::test::DescribeLostDownloads(m, contents), "");
    EXPECT_EQ(DescribePartialFiles(m, contents), "");
    for (const std::string& n : Names(dir.path())) {
      if (known.count(n)) continue;
      EXPECT_TRUE(IsOurTemporary(n)) << "stray file after the kill: " << n;
      ++leftovers;
    }

    // A run killed after it deleted the legacy configuration had finished its work.
    const bool committed = !qv::test::Exists(m.downloads[0].legacyConfig);
    EXPECT_EQ(RunChild(m, nullptr), committed ? 1 : 0) << "first run " << first;
    EXPECT_EQ(qv::test::DescribeTreeDifference(clean, qv::test::Snapshot(dir.path())), "");
    for (const std::string& n : Names(dir.path())) {
      EXPECT_FALSE(IsOurTemporary(n)) << "temporary file left after completion: " << n;
    }
    if (testing::Test::HasFailure()) break;
  }
  // Most kills must land inside the run, or the loop shows nothing.
  EXPECT_GE(killed, kRounds / 2)
      << "a full run took " << std::chrono::duration_cast<std::chrono::milliseconds>(full).count()
      << " ms";
  std::printf(
      "kill loop: %d rounds, %d killed, %d temporary files left by kills, full run %lld ms\n",
      kRounds, killed, leftovers,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(full).count()));
}

// The moment between the copy put in place and the source removed, for a plain
// download, whose commit finds the new name before it moves anything.
TEST(KillLoop, PlainDownloadStoppedWithItsCopyInPlaceIsFinished) {
  qv::platform::fault::ForceCopyFallback(true);
  qv::test::TempDir dir;
  MigrationSetup m;
  qv::test::HttpScenario("plain", "", "a.zip", qv::writers::RealisticHttpConfig(), false, 300000)
      .layout(dir.path(), m);
  const auto [legacy, current] = m.downloads[0].dataFiles[0];
  fs::copy_file(legacy, current);
  fs::create_hard_link(current,
                       dir.path() / fs::path(qv::platform::TemporaryName(u"a.zip.qvnp", 0)));
  const qv::test::DataContents contents = qv::test::ReadDataContents(m);

  EXPECT_EQ(qv::test::RunImportJob(m.tempPath, m.configDir), 0);
  qv::platform::fault::ForceCopyFallback(false);
  EXPECT_FALSE(qv::test::Exists(legacy));
  EXPECT_EQ(qv::test::ReadFile(current), *contents[0]);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a.zip.qvnp", "a.zip.qvnp.cfg"}));
}

// The last moment of a copying move: the source removed, the temporary name not yet. The
// BitTorrent commit skips a file whose legacy name is gone, and must still let the move
// clear that name.
TEST(KillLoop, BtFileStoppedBeforeItsTemporaryNameWasRemovedIsCleared) {
  qv::platform::fault::ForceCopyFallback(true);
  qv::test::TempDir dir;
  using State = qv::writers::BtDownloadLayout::TempState;
  qv::writers::BtSample sample =
      qv::writers::MakeBtSample(dir.path(), {State::kLegacy, State::kLegacy, State::kMoved});
  ASSERT_TRUE(qv::writers::WriteBtSample(sample));
  const fs::path moved = sample.layout.temps[2].Current();
  const fs::path link = moved.parent_path() /
                        fs::path(qv::platform::TemporaryName(qv::test::U16(moved.filename()), 0));
  fs::create_hard_link(moved, link);

  EXPECT_EQ(qv::test::RunImportJob(qv::test::U16(sample.layout.temps[0].Legacy()),
                                   qv::test::U16(sample.layout.configDir)),
            0);
  qv::platform::fault::ForceCopyFallback(false);
  EXPECT_FALSE(qv::test::Exists(link));
  EXPECT_EQ(qv::test::ReadFile(moved), std::vector<uint8_t>(sample.layout.temps[2].content.begin(),
                                                            sample.layout.temps[2].content.end()));
  for (const std::string& n : Names(dir.path())) EXPECT_FALSE(IsOurTemporary(n)) << n;
}

// The same moment on the system's own road across volumes, where a move whose source is
// gone is refused as a missing source before anything is copied, and for a plain download
// too: the temporary name left as a second name of the moved file is cleared by the next
// call, the data stays.
TEST(KillLoop, SecondNameOfAMovedFileIsClearedByTheNextCall) {
  using State = qv::writers::BtDownloadLayout::TempState;
  for (const bool bt : {false, true}) {
    for (const bool forced : {false, true}) {
      SCOPED_TRACE(std::string(bt ? "bt" : "plain") + (forced ? ", copy road forced" : ""));
      qv::test::TempDir dir;
      std::u16string task, configDir;
      fs::path moved;
      std::vector<uint8_t> content;
      if (bt) {
        qv::writers::BtSample sample =
            qv::writers::MakeBtSample(dir.path(), {State::kLegacy, State::kMoved});
        ASSERT_TRUE(qv::writers::WriteBtSample(sample));
        task = qv::test::U16(sample.layout.temps[0].Legacy());
        configDir = qv::test::U16(sample.layout.configDir);
        moved = sample.layout.temps[1].Current();
        content.assign(sample.layout.temps[1].content.begin(),
                       sample.layout.temps[1].content.end());
      } else {
        MigrationSetup m;
        qv::test::HttpScenario("plain", "", "a.zip", qv::writers::RealisticHttpConfig(), true)
            .layout(dir.path(), m);
        task = m.tempPath;
        configDir = m.configDir;
        moved = m.downloads[0].dataFiles[0].second;
        content = qv::test::ReadFile(moved);
      }
      const fs::path link = moved.parent_path() / fs::path(qv::platform::TemporaryName(
                                                      qv::test::U16(moved.filename()), 3));
      fs::create_hard_link(moved, link);
      qv::platform::fault::ForceCopyFallback(forced);
      EXPECT_EQ(qv::test::RunImportJob(task, configDir), 0);
      qv::platform::fault::ForceCopyFallback(false);
      EXPECT_FALSE(qv::test::Exists(link));
      EXPECT_EQ(qv::test::ReadFile(moved), content);
      for (const std::string& n : Names(dir.path())) EXPECT_FALSE(IsOurTemporary(n)) << n;
    }
  }
}

}  // namespace
}  // namespace qv::test
#endif  // !_WIN32
