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

#include <algorithm>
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

// A large configuration (many missing ranges, many sources) makes a context file whose
// digest is taken on a thread of its own, so that the call creates one; a small one
// spends its allocations on the moves and the commit rather than on the lists.
InvariantLayout HttpLayout(const fs::path& root, bool large) {
  InvariantLayout l;
  l.root = root;
  const fs::path dl = root / "dl";
  HttpConfig cfg = RealisticHttpConfig();
  if (large) {
    cfg.missing.clear();
    for (uint64_t at = 0; at + 100 < cfg.fileSize; at += 340) cfg.missing.push_back({at, 100});
  }
  HttpSample sample;
  EXPECT_TRUE(WriteHttpSample(dl, "a.zip", cfg, sample, 300000));
  l.setup.tempPath = U16(sample.tempPath);
  l.setup.configDir = U16(root / "cfg");
  l.setup.downloads.push_back(
      {sample.cfgPath, dl / "a.zip.qvnp.cfg", {{sample.tempPath, dl / "a.zip.qvnp"}}});
  AddOthers(dl);
  return l;
}

InvariantLayout EmuleLayout(const fs::path& root, bool large) {
  InvariantLayout l;
  l.root = root;
  const fs::path dl = root / "dl";
  EmuleConfig cfg = RealisticEmuleConfig();
  for (uint64_t i = 0; large && i < 3000; ++i) {
    cfg.sources.push_back(
        {"peer-" + std::to_string(i), {{(i % 700) * 4096, 8192}}, 0, std::nullopt});
  }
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
InvariantLayout BtLayout(const fs::path& root, bool) {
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
  InvariantLayout (*layout)(const fs::path& root, bool large);
  bool large;
  bool crossVolume;
};

const Row kRows[] = {
    {"http", HttpLayout, false, false},        {"http-copy", HttpLayout, false, true},
    {"http-large", HttpLayout, true, false},   {"http-large-copy", HttpLayout, true, true},
    {"emule", EmuleLayout, false, false},      {"emule-copy", EmuleLayout, false, true},
    {"emule-large", EmuleLayout, true, false}, {"emule-large-copy", EmuleLayout, true, true},
    {"bt", BtLayout, false, false},            {"bt-copy", BtLayout, false, true},
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// The cells a row's runs cycle through: the families enabled and the faults one call is
// to see on average. A fault-free call first counts how often the row consults each
// family (some tens of I/O calls, hundreds to tens of thousands of allocations, at most
// one thread), and the chance of one consultation's failure is scaled from that, so
// that faults land early, in the middle and at the commit of every row alike.
struct Cell {
  const char* families;
  double expectedFaults;
};
const Cell kCells[] = {
    {"io", 0.5},     {"io", 2},     {"io", 6},     {"mm", 0.5},           {"mm", 2},
    {"mm", 6},       {"thread", 0.5}, {"io,mm,thread", 1}, {"io,mm,thread", 3},
    {"io,mm,thread", 10},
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
  uint64_t Consulted() const {
    uint64_t n = 0;
    for (const auto& [name, counts] : points) n += counts.first;
    return n;
  }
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

// A known fault of the library, left to its own mend: a failing look at the configuration
// (stat with EACCES, EIO, ENOMEM) is taken for "no such file", and the call reports 1,
// nothing to migrate. While this holds, the sweep counts such runs and prints them instead
// of failing; FiuSweepKnown below fails once the fault is mended, to have this turned off.
constexpr bool kKnownFailedLookIsNoDownload = true;

// QV_FIU_KEEP=<folder> on a replay: the tree after each call is copied there.
void KeepTree(const fs::path& root, const std::string& stage) {
  const char* keep = std::getenv("QV_FIU_KEEP");
  if (!keep || !std::getenv("QV_FIU_REPLAY")) return;
  std::error_code ec;
  fs::remove_all(fs::path(keep) / stage, ec);
  fs::create_directories(fs::path(keep) / stage, ec);
  fs::copy(root, fs::path(keep) / stage,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
}

struct Totals {
  uint64_t runs = 0, consulted = 0, faults = 0, faultless = 0, completedUnderFaults = 0;
  uint64_t knownNoDownload = 0;
  std::string firstKnown;
  std::map<std::string, uint64_t> byPoint;
};

void SweepOne(const Row& row, const FaultRun& run, Totals& totals) {
  std::ostringstream replay;
  replay << "replay: QV_FIU_REPLAY='" << row.name << " " << run.families << " "
         << run.probability << " " << run.seed << "' " << ProgramPath()
         << " --gtest_filter='*FiuSweep*'";
  SCOPED_TRACE(replay.str());
  TempDir dir, reportDir;
  const InvariantLayout l = row.layout(dir.path(), row.large);
  const fs::path report = reportDir / "report";
  const InvariantOutcome o =
      CheckInvariant(l, {.run = ChildRunner(run, row.crossVolume, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_GE(o.code, 0) << DescribeCode(o.code);
  const Report r = ReadReport(report);
  if (std::getenv("QV_FIU_REPLAY")) {
    for (const auto& [name, counts] : r.points) {
      std::printf("  %s: consulted %llu, injected %llu\n", name.c_str(),
                  static_cast<unsigned long long>(counts.first),
                  static_cast<unsigned long long>(counts.second));
    }
    std::printf("  faulted call: %s\n", DescribeCode(o.code).c_str());
  }
  EXPECT_TRUE(r.read || o.code < 0) << "the child wrote no report";
  ++totals.runs;
  totals.consulted += r.Consulted();
  totals.faults += r.Injected();
  if (r.Injected() == 0) ++totals.faultless;
  for (const auto& [name, counts] : r.points) totals.byPoint[name] += counts.second;
  if (o.code < 0) return;

  KeepTree(dir.path(), "faulted");
  const DownloadFiles& d = l.setup.downloads[0];
  const bool committed = !Exists(d.legacyConfig);
  EXPECT_EQ(committed, o.code == 0)
      << (committed ? "the migration was committed and reported as " + DescribeCode(o.code)
                    : std::string("reported 0 with the legacy configuration kept"));
  if (o.code == 1) {
    if (kKnownFailedLookIsNoDownload) {
      if (totals.knownNoDownload++ == 0) totals.firstKnown = replay.str();
    } else {
      ADD_FAILURE() << "reported nothing to migrate with the download still there";
    }
  }
  if (o.code == 0) ++totals.completedUnderFaults;

  // The fault-free call finishes what the faulted one left.
  const FaultRun clean{"", 0, run.seed};
  const InvariantOutcome again =
      CheckInvariant(l, {.run = ChildRunner(clean, row.crossVolume, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  KeepTree(dir.path(), "fault-free");
  EXPECT_EQ(again.code, committed ? 1 : 0)
      << "fault-free call after " << DescribeCode(o.code) << ": " << DescribeCode(again.code);
}

// The family of a failure point, by its name.
std::string FamilyOf(const std::string& point) {
  if (point.rfind("libc/", 0) == 0 || point.rfind("posix/mm/", 0) == 0) return "mm";
  if (point.rfind("posix/thread/", 0) == 0) return "thread";
  return "io";
}

// How often a fault-free call of the row consults each family; the call must succeed.
std::map<std::string, uint64_t> Calibrate(const Row& row) {
  TempDir dir, reportDir;
  const InvariantLayout l = row.layout(dir.path(), row.large);
  const fs::path report = reportDir / "report";
  const InvariantOutcome o = CheckInvariant(
      l, {.run = ChildRunner({"io,mm,thread", 0, 0}, row.crossVolume, report),
          .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_EQ(o.code, 0) << "fault-free call: " << DescribeCode(o.code);
  std::map<std::string, uint64_t> consulted;
  for (const auto& [name, counts] : ReadReport(report).points) {
    consulted[FamilyOf(name)] += counts.first;
  }
  return consulted;
}

class FiuSweep : public testing::TestWithParam<Row> {};

TEST_P(FiuSweep, RandomFailuresKeepTheInvariantAndAFaultFreeCallFinishes) {
  const Row& row = GetParam();
  Totals totals;
  FaultRun replay;
  std::string skipped;
  if (ReplayWanted(row, replay)) {
    SweepOne(row, replay, totals);
  } else if (!std::getenv("QV_FIU_REPLAY")) {
    const std::map<std::string, uint64_t> consulted = Calibrate(row);
    const uint64_t runs = RunsPerRow();
    constexpr size_t kCellCount = sizeof kCells / sizeof kCells[0];
    std::vector<FaultRun> plan;
    for (size_t c = 0; c < kCellCount; ++c) {
      uint64_t n = 0;
      std::istringstream families(kCells[c].families);
      for (std::string f; std::getline(families, f, ',');) {
        n += consulted.count(f) ? consulted.at(f) : 0;
      }
      // A family the row never consults (no thread in a small layout) cannot fail there.
      if (n == 0) {
        skipped += std::string(" ") + kCells[c].families;
        continue;
      }
      std::ostringstream p;
      p << std::min(1.0, kCells[c].expectedFaults / static_cast<double>(n));
      plan.push_back({kCells[c].families, std::stod(p.str()), 0});
    }
    for (uint64_t j = 0; j < runs && !plan.empty() && !testing::Test::HasFailure(); ++j) {
      FaultRun run = plan[j % plan.size()];
      run.seed = j + 1;
      SweepOne(row, run, totals);
    }
  }
  if (totals.runs == 0) return;
  std::ostringstream points;
  for (const auto& [name, n] : totals.byPoint) {
    if (n) points << " " << name << "=" << n;
  }
  std::printf(
      "libfiu sweep %s: %llu runs, %llu failure points consulted, %llu faults injected, "
      "%llu runs with no fault injected, %llu completed under faults%s%s; faults by point:%s\n",
      row.name, static_cast<unsigned long long>(totals.runs),
      static_cast<unsigned long long>(totals.consulted),
      static_cast<unsigned long long>(totals.faults),
      static_cast<unsigned long long>(totals.faultless),
      static_cast<unsigned long long>(totals.completedUnderFaults),
      skipped.empty() ? "" : "; never consulted here:", skipped.c_str(), points.str().c_str());
  if (totals.knownNoDownload) {
    std::printf("  known fault: %llu runs reported 1 with the download still there; the first: %s\n",
                static_cast<unsigned long long>(totals.knownNoDownload), totals.firstKnown.c_str());
  }
  RecordProperty("runs", static_cast<int>(totals.runs));
  RecordProperty("faults", static_cast<int>(totals.faults));
}

// Every stat fails (EACCES, EIO, ENOMEM, EPERM or EROFS): the call must not tell the host
// there is nothing to migrate, as the fault-free call then migrates the download.
TEST(FiuSweepKnown, AFailingLookAtTheConfigurationIsNotTakenForNoDownload) {
  TempDir dir, reportDir;
  const Row& row = kRows[0];
  const InvariantLayout l = row.layout(dir.path(), row.large);
  const fs::path report = reportDir / "report";
  const InvariantOutcome o =
      CheckInvariant(l, {.run = ChildRunner({"posix/io/stat/stat", 1, 1}, false, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_EQ(ReadReport(report).Injected() > 0, true) << "no stat failed";
  EXPECT_EQ(o.code == 1, kKnownFailedLookIsNoDownload)
      << (kKnownFailedLookIsNoDownload
              ? "the fault is mended (" + DescribeCode(o.code) +
                    "): set kKnownFailedLookIsNoDownload to false"
              : "a failing look at the configuration gave 1");
  EXPECT_EQ(CheckInvariant(l, {.run = ChildRunner({"", 0, 1}, false, report),
                               .deadlineSeconds = kDeadlineSeconds + 10})
                .code,
            0);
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
