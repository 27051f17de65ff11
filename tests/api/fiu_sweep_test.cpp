// The libfiu sweep: each kind of download, by rename and by the copy road across volumes,
// migrated through the exports in a process of its own (fiu_sweep_child) under libfiu's
// random failures of the POSIX I/O, memory and thread-creation functions, at several
// probabilities and seeds. Every run goes through the invariant harness (nothing but the
// download's own files changed, every data file whole under one of its names, the legacy
// configuration or a complete context file kept, the call returned), then:
//   - a download whose legacy configuration is gone was reported 0 (nothing may fail
//     after the commit), and a download still there was not reported 1 ("nothing to
//     migrate": no injected error says a file is missing);
//   - a fault-free call under the same preloads finishes the migration (0, migrated), or
//     after a 0 finds nothing left (1) and changes nothing.
// A failure names the one command that replays its run. QV_FIU_RUNS sets the runs per
// row (48 by default); each run's seed, probability and families are in its trace, and
// every row prints its runs and the faults injected, runs that injected none included.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/invariant_harness.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"

#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;
#endif

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace qv::writers;

#if !defined(_WIN32) && defined(QV_FIU_CHILD) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)

// ---- layouts: one download of each kind, beside files that are not its own -------------

void AddOthers(const fs::path& dir) {
  WriteFile(dir / "keep.txt", std::string("user data"));
  WriteFile(dir / "other.zip.np", std::string(3000, 'o'));
  WriteFile(dir / "other.zip.np.cfg", WriteHttpConfig(RealisticHttpConfig()));
}

InvariantLayout HttpLayout(const fs::path& root) {
  InvariantLayout l;
  l.root = root;
  const fs::path dl = root / "dl";
  HttpSample sample;
  EXPECT_TRUE(WriteHttpSample(dl, "a.zip", RealisticHttpConfig(), sample, 300000));
  l.setup.tempPath = U16(sample.tempPath);
  l.setup.configDir = U16(root / "cfg");
  l.setup.downloads.push_back(
      {sample.cfgPath, dl / "a.zip.qvnp.cfg", {{sample.tempPath, dl / "a.zip.qvnp"}}});
  AddOthers(dl);
  return l;
}

InvariantLayout EmuleLayout(const fs::path& root) {
  InvariantLayout l;
  l.root = root;
  const fs::path dl = root / "dl";
  const EmuleConfig cfg = RealisticEmuleConfig();
  std::array<uint8_t, 16> hash{};
  hash.fill(0x5A);
  fs::create_directories(dl);
  EXPECT_TRUE(WriteEmuleTempFile(dl / "movie.avi.emule.np", EmuleSampleContent(cfg.fileSize),
                                 cfg.fileSize, hash));
  WriteFile(dl / "movie.avi.emule.np.cfg", WriteEmuleConfig(cfg));
  l.setup.tempPath = U16(dl / "movie.avi.emule.np");
  l.setup.configDir = U16(root / "cfg");
  l.setup.downloads.push_back({dl / "movie.avi.emule.np.cfg",
                               dl / "movie.avi.qvemule.cfg",
                               {{dl / "movie.avi.emule.np", dl / "movie.avi.emule.qvnp"}}});
  AddOthers(dl);
  return l;
}

// The sample torrent's four files, one already moved by an earlier call.
InvariantLayout BtLayout(const fs::path& root) {
  using State = BtDownloadLayout::TempState;
  InvariantLayout l;
  l.root = root;
  BtSample sample =
      MakeBtSample(root, {State::kLegacy, State::kLegacy, State::kMoved, State::kLegacy});
  sample.layout.temps[0].content = std::string(200000, 'x');
  EXPECT_TRUE(WriteBtSample(sample));
  const BtDownloadLayout& b = sample.layout;
  l.setup.tempPath = U16(b.temps[1].Legacy());
  l.setup.configDir = U16(b.configDir);
  DownloadFiles d{b.LegacyConfig(), b.ContextFile(), {}};
  for (const auto& t : b.temps) d.dataFiles.push_back({t.Legacy(), t.Current()});
  l.setup.downloads.push_back(d);
  AddOthers(root / "dl");
  return l;
}

struct Row {
  const char* name;
  InvariantLayout (*layout)(const fs::path& root);
  bool crossVolume;
};

const Row kRows[] = {
    {"http", HttpLayout, false},   {"http-copy", HttpLayout, true},
    {"emule", EmuleLayout, false}, {"emule-copy", EmuleLayout, true},
    {"bt", BtLayout, false},       {"bt-copy", BtLayout, true},
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// The cells a row's runs cycle through: the families enabled and the chance that one
// consultation of an enabled point fails. A call consults the I/O points some hundred
// times and the memory points some thousand, so their chances are scaled to reach the
// early steps, the middle and the commit; pthread_create is consulted at most once.
struct Cell {
  const char* families;
  double probability;
};
const Cell kCells[] = {
    {"io", 0.003},  {"io", 0.02},   {"io", 0.1},           {"mm", 0.0003},
    {"mm", 0.003},  {"mm", 0.03},   {"thread", 0.5},       {"io,mm,thread", 0.002},
    {"io,mm,thread", 0.01},         {"io,mm,thread", 0.05},
};


struct FaultRun {
  std::string families;
  double probability = 0;
  uint64_t seed = 0;
};

constexpr int kDeadlineSeconds = 20;
// Codes for a call that did not return normally (the harness takes any negative code
// for a failure): the child timed out, could not be started, or ended by a signal or
// with a status of its own (100 and up).
constexpr int32_t kTimedOut = -1000;
constexpr int32_t kNotStarted = -1001;

std::string DescribeCode(int32_t code) {
  if (code >= 0) return "result " + std::to_string(code);
  if (code == kTimedOut) return "no return within " + std::to_string(kDeadlineSeconds) + " s";
  if (code == kNotStarted) return "the child could not be started";
  if (code <= -2000) return "killed by signal " + std::to_string(-2000 - code);
  return "the child's own failure, status " + std::to_string(-code);
}

// One call in fiu_sweep_child, in its own process group, under the preloads; the
// families empty for a fault-free call.
Runner ChildRunner(const FaultRun& run, bool crossVolume, const fs::path& report) {
  return [=](const std::u16string& temp, const std::u16string& dir) -> int32_t {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("LD_PRELOAD=", 0) != 0 && v.rfind("QV_FIU_CROSS_VOLUME=", 0) != 0) {
        env.push_back(v);
      }
    }
    env.push_back(std::string("LD_PRELOAD=") + QV_FIU_PRELOAD);
    env.push_back(std::string("QV_FIU_CROSS_VOLUME=") + (crossVolume ? "1" : "0"));
    std::ostringstream p;
    p << run.probability;
    std::vector<std::string> args = {QV_FIU_CHILD, report.string(), U8(temp), U8(dir),
                                     run.families.empty() ? "none" : run.families, p.str(),
                                     std::to_string(run.seed)};
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, QV_FIU_CHILD, nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return kNotStarted;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return kTimedOut;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Whatever the call left running in its group goes with it.
    ::kill(-pid, SIGKILL);
    if (WIFSIGNALED(status)) return -2000 - WTERMSIG(status);
    const int exit = WEXITSTATUS(status);
    return exit < 100 ? exit : -exit;
  };
}

// What the child reported: per point, consulted and injected.
struct Report {
  bool read = false;
  std::map<std::string, std::pair<uint64_t, uint64_t>> points;
  uint64_t Injected() const {
    uint64_t n = 0;
    for (const auto& [name, counts] : points) n += counts.second;
    return n;
  }
};

Report ReadReport(const fs::path& path) {
  Report r;
  std::ifstream in(path);
  std::string word;
  int code = 0;
  if (!(in >> word >> code) || word != "code") return r;
  r.read = true;
  std::string name;
  uint64_t consulted = 0, injected = 0;
  while (in >> name >> consulted >> injected) r.points[name] = {consulted, injected};
  return r;
}

uint64_t RunsPerRow() {
  const char* v = std::getenv("QV_FIU_RUNS");
  return v && std::atoll(v) > 0 ? static_cast<uint64_t>(std::atoll(v)) : 48;
}

std::string ProgramPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// QV_FIU_REPLAY="<row> <families> <probability> <seed>": that run alone.
bool ReplayWanted(const Row& row, FaultRun& run) {
  const char* v = std::getenv("QV_FIU_REPLAY");
  if (!v) return false;
  std::istringstream in(v);
  std::string name;
  in >> name >> run.families >> run.probability >> run.seed;
  return name == row.name;
}

struct Totals {
  uint64_t runs = 0, faults = 0, faultless = 0, completedUnderFaults = 0;
  std::map<std::string, uint64_t> byPoint;
};

void SweepOne(const Row& row, const FaultRun& run, Totals& totals) {
  std::ostringstream replay;
  replay << "replay: QV_FIU_REPLAY='" << row.name << " " << run.families << " "
         << run.probability << " " << run.seed << "' " << ProgramPath()
         << " --gtest_filter='*FiuSweep*'";
  SCOPED_TRACE(replay.str());
  TempDir dir, reportDir;
  const InvariantLayout l = row.layout(dir.path());
  const fs::path report = reportDir / "report";
  const InvariantOutcome o =
      CheckInvariant(l, {.run = ChildRunner(run, row.crossVolume, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_GE(o.code, 0) << DescribeCode(o.code);
  const Report r = ReadReport(report);
  EXPECT_TRUE(r.read || o.code < 0) << "the child wrote no report";
  ++totals.runs;
  totals.faults += r.Injected();
  if (r.Injected() == 0) ++totals.faultless;
  for (const auto& [name, counts] : r.points) totals.byPoint[name] += counts.second;
  if (o.code < 0) return;

  const DownloadFiles& d = l.setup.downloads[0];
  const bool committed = !Exists(d.legacyConfig);
  EXPECT_EQ(committed, o.code == 0)
      << (committed ? "the migration was committed and reported as " + DescribeCode(o.code)
                    : std::string("reported 0 with the legacy configuration kept"));
  EXPECT_NE(o.code, 1) << "reported nothing to migrate with the download still there";
  if (o.code == 0) ++totals.completedUnderFaults;

  // The fault-free call finishes what the faulted one left.
  const FaultRun clean{"", 0, run.seed};
  const InvariantOutcome again =
      CheckInvariant(l, {.run = ChildRunner(clean, row.crossVolume, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_EQ(again.code, committed ? 1 : 0)
      << "fault-free call after " << DescribeCode(o.code) << ": " << DescribeCode(again.code);
}

class FiuSweep : public testing::TestWithParam<Row> {};

TEST_P(FiuSweep, RandomFailuresKeepTheInvariantAndAFaultFreeCallFinishes) {
  const Row& row = GetParam();
  Totals totals;
  FaultRun replay;
  if (ReplayWanted(row, replay)) {
    SweepOne(row, replay, totals);
  } else if (!std::getenv("QV_FIU_REPLAY")) {
    const uint64_t runs = RunsPerRow();
    constexpr size_t kCellCount = sizeof kCells / sizeof kCells[0];
    for (uint64_t j = 0; j < runs && !testing::Test::HasFailure(); ++j) {
      const Cell& c = kCells[j % kCellCount];
      SweepOne(row, {c.families, c.probability, j + 1}, totals);
    }
  }
  std::ostringstream points;
  for (const auto& [name, n] : totals.byPoint) {
    if (n) points << " " << name << "=" << n;
  }
  std::printf(
      "libfiu sweep %s: %llu runs, %llu faults injected, %llu runs with no fault injected, "
      "%llu completed under faults;%s\n",
      row.name, static_cast<unsigned long long>(totals.runs),
      static_cast<unsigned long long>(totals.faults),
      static_cast<unsigned long long>(totals.faultless),
      static_cast<unsigned long long>(totals.completedUnderFaults), points.str().c_str());
  RecordProperty("runs", static_cast<int>(totals.runs));
  RecordProperty("faults", static_cast<int>(totals.faults));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FiuSweep, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) {
                           std::string n = i.param.name;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

#else

TEST(FiuSweep, NeedsLibfiuAndAnUninstrumentedBuild) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfiu's preload replaces malloc, which the sanitizer's runtime owns; the "
                  "sweep runs in the default build";
#elif defined(_WIN32)
  GTEST_SKIP() << "libfiu is a POSIX preload";
#else
  if (std::getenv("CI")) FAIL() << "libfiu not found: scripts/bootstrap installs it";
  GTEST_SKIP() << "libfiu not found (Debian: fiu-utils libfiu-dev)";
#endif
}

#endif

}  // namespace
}  // namespace qv::test
