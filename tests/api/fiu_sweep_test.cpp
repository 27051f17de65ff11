// The libfiu sweep: each kind of download, by rename and by the copy road across volumes
// (every whole-path move fails with EXDEV), migrated through the exports in a process of
// its own (fiu_sweep_child) under libfiu's random failures of the POSIX I/O, memory and
// thread-creation functions, at several probabilities and seeds. Every run goes through
// the invariant harness (nothing but the download's own files changed, every data file
// whole under one of its names, the legacy configuration or a complete context file
// kept, the call returned), then:
//   - a download whose legacy configuration is gone was reported 0 (nothing may fail
//     after the commit); one reported 0 with its configuration kept had that delete fail
//     (ignored by design, the next call ends it); a download still there was not
//     reported 1 ("nothing to migrate": no injected error says a file is missing);
//   - a fault-free call under the same preloads finishes the migration (0, migrated), or
//     after a commit finds nothing left (1) and changes nothing.
// FiuSweepEach fails every allocation of one call in turn, alone. Known faults of the
// library are counted and printed rather than failed while their flags below are set.
// A failure names the one command that replays its run. QV_FIU_RUNS sets the runs per
// row (48 by default); every row prints its runs, the faults injected by point, and how
// many runs injected none.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/invariant_harness.h"
#include "support/laid_downloads.h"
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
  EmuleConfig cfg = RealisticEmuleConfig();
  for (uint64_t i = 0; large && i < 3000; ++i) {
    cfg.sources.push_back(
        {"peer-" + std::to_string(i), {{(i % 700) * 4096, 8192}}, 0, std::nullopt});
  }
  LayEmuleMovie(root, root / "dl", cfg, l.setup);
  AddOthers(root / "dl");
  return l;
}

// The sample torrent's four files, one already moved by an earlier call. A large one
// carries a piece list long enough that its info-hash is taken on a thread of its own.
InvariantLayout BtLayout(const fs::path& root, bool large) {
  using State = BtDownloadLayout::TempState;
  InvariantLayout l;
  l.root = root;
  BtSample sample =
      MakeBtSample(root, {State::kLegacy, State::kLegacy, State::kMoved, State::kLegacy});
  sample.layout.temps[0].content = std::string(200000, 'x');
  std::string& torrent = sample.layout.torrentBytes;
  const size_t key = torrent.find("6:pieces", sample.infoOffset);
  if (large && key != std::string::npos) {
    const size_t digits = key + 8, colon = torrent.find(':', digits);
    const size_t old = std::stoull(torrent.substr(digits, colon - digits));
    const std::string pieces((size_t{2} << 20) + 20 * 97, 'p');
    const size_t before = torrent.size();
    torrent.replace(digits, colon + 1 + old - digits,
                    std::to_string(pieces.size()) + ":" + pieces);
    sample.infoLength += torrent.size() - before;
  }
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
    {"bt-large", BtLayout, true, false},       {"bt-large-copy", BtLayout, true, true},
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
  // When set, the consultations of enabled points that fail, and no other.
  std::string at;
  std::string Chance() const {
    std::ostringstream p;
    if (!at.empty()) {
      p << "at=" << at;
    } else {
      p << probability;
    }
    return p.str();
  }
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
    std::vector<std::string> args = {QV_FIU_CHILD, report.string(), U8(temp), U8(dir),
                                     run.families.empty() ? "none" : run.families, run.Chance(),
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
    // Waited for without reaping, so that the group is still the child's when whatever
    // the call left running in it is killed.
    siginfo_t info{};
    bool timedOut = false;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timedOut) return kTimedOut;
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

// QV_FIU_REPLAY="<row> <families> <probability or at=N+M...> <seed>": that run alone.
bool ReplayWanted(const Row& row, FaultRun& run) {
  const char* v = std::getenv("QV_FIU_REPLAY");
  if (!v) return false;
  std::istringstream in(v);
  std::string name;
  std::string chance;
  in >> name >> run.families >> chance >> run.seed;
  if (chance.rfind("at=", 0) == 0) {
    run.at = chance.substr(3);
  } else {
    run.probability = std::stod(chance);
  }
  return name == row.name;
}

// Known faults of the library, each left to its own mend. While one holds, the sweep
// counts the runs that show it and prints the first one's replay instead of failing;
// FiuSweepKnown and FiuSweepEach below pin each that one failure can show, and fail once
// it is mended, to have its flag turned off.
// A failing look at the configuration (stat with EACCES, EIO, ENOMEM) is taken for "no
// such file": the call reports 1, nothing to migrate, and the next call migrates.
constexpr bool kKnownFailedLookIsNoDownload = false;
// A copy across volumes put in place whose source cannot be removed, and whose take-back
// fails as well, loses its second temporary name: the next call finds the two names of
// the same bytes, counts the file as moved, reports 0 and leaves the legacy name, a full
// copy of the data, on disk for good.
constexpr bool kKnownCopyLeftUnderBothNames = false;
// An allocation that fails after the commit (in the extraction of the results) turns a
// migrated download into 2, and the next call gives 1.
constexpr bool kKnownCommittedReportedAsFailure = false;
// A thread_local with a destructor first used in the call: glibc aborts the host when it
// cannot allocate the destructor's record ("failed to register TLS destructor"); a failed
// I/O call (the last-failure record) and then a failed allocation show it.
constexpr bool kKnownAbortWhenATlsDestructorCannotRegister = false;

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

struct Known {
  uint64_t runs = 0;
  std::string first;
  void Saw(const std::string& replay) {
    if (runs++ == 0) first = replay;
  }
};

struct Totals {
  uint64_t runs = 0, consulted = 0, faults = 0, faultless = 0, completedUnderFaults = 0;
  // Runs whose failed delete of the legacy configuration left it beside a complete
  // migration reported 0: the delete's outcome is ignored by design, the next call ends it.
  uint64_t configDeleteFailed = 0;
  Known noDownload, bothNames, committedAsFailure, aborted;
  std::map<std::string, uint64_t> byPoint;
  std::map<int32_t, uint64_t> byCode;
};

// The harness's failures for one call, held back so that a known fault, or the designed
// outcome of a failed delete, can be told from a new one.
struct Held {
  InvariantOutcome o;
  std::vector<testing::TestPartResult> failures;
};

Held CheckHeld(const InvariantLayout& l, const InvariantCall& call) {
  testing::TestPartResultArray results;
  Held h;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    h.o = CheckInvariant(l, call);
  }
  for (int i = 0; i < results.size(); ++i) h.failures.push_back(results.GetTestPartResult(i));
  return h;
}

bool Mentions(const testing::TestPartResult& f, const std::string& what) {
  return std::string(f.message()).find(what) != std::string::npos;
}

// A data file left under its legacy name with the very bytes of its current name.
bool LeftUnderBothNames(const InvariantLayout& l, const testing::TestPartResult& f) {
  for (const auto& [legacy, current] : l.setup.downloads[0].dataFiles) {
    std::ostringstream named;
    named << "legacy name still present: " << legacy;
    if (Mentions(f, named.str()) &&
        Exists(legacy) && Exists(current) && ReadFile(legacy) == ReadFile(current)) {
      return true;
    }
  }
  return false;
}

// Reports the held failures that are neither designed nor known; counts the others.
void Sort(const InvariantLayout& l, const Held& h, bool deleteFailed, bool knownAbort,
          const std::string& replay, Totals& totals) {
  bool countedDelete = false, countedBoth = false;
  if (knownAbort) totals.aborted.Saw(replay);
  for (const testing::TestPartResult& f : h.failures) {
    if (knownAbort && Mentions(f, "o.code")) continue;
    if (h.o.code == 0 && deleteFailed && Mentions(f, "Exists(d.legacyConfig)")) {
      if (!countedDelete) ++totals.configDeleteFailed;
      countedDelete = true;
      continue;
    }
    if (kKnownCopyLeftUnderBothNames && h.o.code == 0 && LeftUnderBothNames(l, f)) {
      if (!countedBoth) totals.bothNames.Saw(replay);
      countedBoth = true;
      continue;
    }
    ADD_FAILURE_AT(f.file_name() ? f.file_name() : "?", f.line_number()) << f.message();
  }
}

uint64_t InjectedAt(const Report& r, const std::string& point) {
  auto it = r.points.find(point);
  return it == r.points.end() ? 0 : it->second.second;
}

// The test name of a row, as the replay's filter names it.
std::string TestNameOf(const Row& row) {
  std::string n = row.name;
  for (char& c : n) c = c == '-' ? '_' : c;
  return n;
}

void SweepOne(const Row& row, const FaultRun& run, Totals& totals) {
  std::ostringstream replay;
  replay << "replay: QV_FIU_REPLAY='" << row.name << " " << run.families << " "
         << run.Chance() << " " << run.seed << "' " << ProgramPath()
         << " --gtest_filter='*FiuSweep.*/" << TestNameOf(row) << "'";
  SCOPED_TRACE(replay.str());
  TempDir dir, reportDir;
  const InvariantLayout l = row.layout(dir.path(), row.large);
  const fs::path report = reportDir / "report";
  const Held faulted = CheckHeld(l, {.run = ChildRunner(run, row.crossVolume, report),
                                     .deadlineSeconds = kDeadlineSeconds + 10});
  const InvariantOutcome& o = faulted.o;
  const bool memoryFailed = run.families.find("mm") != std::string::npos;
  const bool knownAbort = kKnownAbortWhenATlsDestructorCannotRegister && memoryFailed &&
                          o.code == -2000 - SIGABRT;
  if (!knownAbort) {
    EXPECT_GE(o.code, 0) << DescribeCode(o.code);
  }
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
  // An aborted child reports nothing: its run counts, its faults cannot.
  ++totals.runs;
  totals.consulted += r.Consulted();
  totals.faults += r.Injected();
  if (r.Injected() == 0) ++totals.faultless;
  for (const auto& [name, counts] : r.points) totals.byPoint[name] += counts.second;
  ++totals.byCode[o.code];
  // The configuration is deleted by unlink; a failure there is ignored by design, and so
  // is memory running out on the way to it, once the context file is written: the
  // migration is committed either way, and the fault-free call below deletes what is left.
  const bool deleteFailed = InjectedAt(r, "posix/io/dir/unlink") > 0 || memoryFailed;
  Sort(l, faulted, deleteFailed, knownAbort, replay.str(), totals);
  if (o.code < 0) return;

  KeepTree(dir.path(), "faulted");
  const DownloadFiles& d = l.setup.downloads[0];
  const bool committed = !Exists(d.legacyConfig);
  if (committed && o.code != 0) {
    if (kKnownCommittedReportedAsFailure) {
      totals.committedAsFailure.Saw(replay.str());
    } else {
      ADD_FAILURE() << "the migration was committed and reported as " << DescribeCode(o.code);
    }
  } else if (!committed && o.code == 0) {
    EXPECT_TRUE(deleteFailed) << "reported 0 with the legacy configuration kept, its delete "
                                 "never failed";
  }
  if (o.code == 1) {
    if (kKnownFailedLookIsNoDownload) {
      totals.noDownload.Saw(replay.str());
    } else {
      ADD_FAILURE() << "reported nothing to migrate with the download still there";
    }
  }
  if (o.code == 0) ++totals.completedUnderFaults;

  // The fault-free call finishes what the faulted one left: a kept configuration goes.
  const FaultRun clean{"", 0, run.seed, ""};
  const Held again = CheckHeld(l, {.run = ChildRunner(clean, row.crossVolume, report),
                                   .deadlineSeconds = kDeadlineSeconds + 10});
  KeepTree(dir.path(), "fault-free");
  Sort(l, again, false, false, replay.str(), totals);
  EXPECT_EQ(again.o.code, committed ? 1 : 0)
      << "fault-free call after " << DescribeCode(o.code) << ": " << DescribeCode(again.o.code);
}

void PrintTotals(const char* rowName, const Totals& totals, const std::string& skipped) {
  std::ostringstream points;
  for (const auto& [name, n] : totals.byPoint) {
    if (n) points << " " << name << "=" << n;
  }
  for (const auto& [code, n] : totals.byCode) {
    points << (code == totals.byCode.begin()->first ? "; results:" : ",") << " "
           << DescribeCode(code) << " x" << n;
  }
  std::printf(
      "libfiu sweep %s: %llu runs, %llu failure points consulted, %llu faults injected, "
      "%llu runs with no fault injected, %llu completed under faults%s%s; faults by point:%s\n",
      rowName, static_cast<unsigned long long>(totals.runs),
      static_cast<unsigned long long>(totals.consulted),
      static_cast<unsigned long long>(totals.faults),
      static_cast<unsigned long long>(totals.faultless),
      static_cast<unsigned long long>(totals.completedUnderFaults),
      skipped.empty() ? "" : "; never consulted here:", skipped.c_str(), points.str().c_str());
  if (totals.configDeleteFailed) {
    std::printf("  %llu runs left the legacy configuration after a failed delete (by design)\n",
                static_cast<unsigned long long>(totals.configDeleteFailed));
  }
  const std::pair<const char*, const Known*> known[] = {
      {"reported 1 with the download still there", &totals.noDownload},
      {"left a data file under both names after a fault-free 0", &totals.bothNames},
      {"committed the migration and reported a failure", &totals.committedAsFailure},
      {"aborted (SIGABRT) under a failing allocation", &totals.aborted}};
  for (const auto& [what, k] : known) {
    if (k->runs) {
      std::printf("  known fault: %llu runs %s; the first: %s\n",
                  static_cast<unsigned long long>(k->runs), what, k->first.c_str());
    }
  }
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
      l, {.run = ChildRunner({"io,mm,thread", 0, 0, ""}, row.crossVolume, report),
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
      plan.push_back({kCells[c].families, std::stod(p.str()), 0, ""});
    }
    for (uint64_t j = 0; j < runs && !plan.empty() && !testing::Test::HasFailure(); ++j) {
      FaultRun run = plan[j % plan.size()];
      run.seed = j + 1;
      SweepOne(row, run, totals);
    }
  }
  PrintTotals(row.name, totals, skipped);
  RecordProperty("runs", static_cast<int>(totals.runs));
  RecordProperty("faults", static_cast<int>(totals.faults));
}

const Row& RowNamed(const std::string& name) {
  for (const Row& r : kRows) {
    if (name == r.name) return r;
  }
  return kRows[0];
}

// Every stat fails (EACCES, EIO, ENOMEM, EPERM or EROFS): the call must not tell the host
// there is nothing to migrate, as the fault-free call then migrates the download.
TEST(FiuSweepKnown, AFailingLookAtTheConfigurationIsNotTakenForNoDownload) {
  TempDir dir, reportDir;
  const Row& row = RowNamed("http");
  const InvariantLayout l = row.layout(dir.path(), row.large);
  const fs::path report = reportDir / "report";
  const InvariantOutcome o =
      CheckInvariant(l, {.run = ChildRunner({"posix/io/stat/stat", 1, 1, ""}, false, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_GT(ReadReport(report).Injected(), 0u) << "no stat failed";
  EXPECT_EQ(o.code == 1, kKnownFailedLookIsNoDownload)
      << (kKnownFailedLookIsNoDownload
              ? "the fault is mended (" + DescribeCode(o.code) +
                    "): set kKnownFailedLookIsNoDownload to false"
              : "a failing look at the configuration gave 1");
  EXPECT_EQ(CheckInvariant(l, {.run = ChildRunner({"", 0, 1, ""}, false, report),
                               .deadlineSeconds = kDeadlineSeconds + 10})
                .code,
            0);
}

// On the copy road the source's unlink fails once and so does the take-back of the copy
// (unlinkat of the target): the call gives 3 with the data whole under both names; the
// fault-free call must finish the move, leaving the data under its current name only.
TEST(FiuSweepKnown, ACopyWhoseTakeBackFailedIsFinishedByTheNextCall) {
  TempDir dir, reportDir;
  const Row& row = RowNamed("http-copy");
  const InvariantLayout l = row.layout(dir.path(), row.large);
  const fs::path report = reportDir / "report";
  const FaultRun run{"posix/io/dir/unlink,posix/io/dir/unlinkat,once", 1, 1, ""};
  const InvariantOutcome o =
      CheckInvariant(l, {.run = ChildRunner(run, true, report),
                         .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_EQ(ReadReport(report).Injected(), 2u);
  EXPECT_EQ(o.code, 3);
  const Held again = CheckHeld(l, {.run = ChildRunner({"", 0, 1, ""}, true, report),
                                   .deadlineSeconds = kDeadlineSeconds + 10});
  EXPECT_EQ(again.o.code, 0);
  bool shown = false;
  for (const testing::TestPartResult& f : again.failures) {
    if (LeftUnderBothNames(l, f)) {
      shown = true;
    } else {
      ADD_FAILURE_AT(f.file_name() ? f.file_name() : "?", f.line_number()) << f.message();
    }
  }
  EXPECT_EQ(shown, kKnownCopyLeftUnderBothNames)
      << (kKnownCopyLeftUnderBothNames
              ? "the fault is mended: set kKnownCopyLeftUnderBothNames to false"
              : "the legacy name was left beside the finished copy");
}

// Every allocation of a small HTTP/FTP call fails in turn, alone: the invariant holds
// after each, the fault-free call finishes, and an allocation that fails after the
// commit leaves a migrated download reported 0.
TEST(FiuSweepEach, EveryAllocationFailingAloneKeepsTheInvariant) {
  const Row& row = RowNamed("http");
  std::map<std::string, uint64_t> consulted = Calibrate(row);
  Totals totals;
  for (uint64_t at = 1; at <= consulted["mm"] && !testing::Test::HasFailure(); ++at) {
    SweepOne(row, {"mm", 0, 1, std::to_string(at)}, totals);
  }
  PrintTotals("every allocation of http", totals, "");
  EXPECT_EQ(totals.committedAsFailure.runs > 0, kKnownCommittedReportedAsFailure)
      << "the fault is mended: set kKnownCommittedReportedAsFailure to false";
}

// The creation of a file fails, and so does an allocation after it (every pair of the two
// points' consultations in turn): the call returns, whatever it reports.
TEST(FiuSweepKnown, AFailedCreateWithAFailedAllocationAfterItDoesNotAbort) {
  const Row& row = RowNamed("http");
  const std::string points = "posix/io/oc/openat,libc/mm/calloc";
  uint64_t n = 0;
  {
    TempDir dir, reportDir;
    const InvariantLayout l = row.layout(dir.path(), row.large);
    const fs::path report = reportDir / "report";
    CheckInvariant(l, {.run = ChildRunner({points, 0, 1, ""}, false, report),
                       .deadlineSeconds = kDeadlineSeconds + 10});
    n = ReadReport(report).Consulted();
  }
  ASSERT_GE(n, 2u);
  Totals totals;
  // A failure's own path consults more than a fault-free call: the second failure may
  // fall a few consultations beyond the fault-free count.
  for (uint64_t i = 1; i <= n; ++i) {
    for (uint64_t j = i + 1; j <= n + 3; ++j) {
      SweepOne(row, {points, 0, 1, std::to_string(i) + "+" + std::to_string(j)}, totals);
    }
  }
  PrintTotals("a failed create and a failed allocation", totals, "");
  EXPECT_EQ(totals.aborted.runs > 0, kKnownAbortWhenATlsDestructorCannotRegister)
      << "the fault is mended: set kKnownAbortWhenATlsDestructorCannotRegister to false";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FiuSweep, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return TestNameOf(i.param); });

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
