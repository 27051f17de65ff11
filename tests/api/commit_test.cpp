// The commit steps on their own: moving the temporary files and removing the legacy
// configuration, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/http_config_writer.h"
#include "writers/torrent_writer.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::test {
namespace {

std::vector<uint8_t> Content(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct MoveCase {
  const char* name;
  uint32_t type;
  const char* task;                 // the path handed to the job, in the folder
  std::vector<std::string> before;  // files present (content: their own name)
  bool ok;
  std::vector<std::string> after;  // every file present afterwards, content unchanged
  // A file that appears under a new name: (new name, content it must hold).
  std::string movedTo, movedFrom;
};

const MoveCase kMoves[] = {
    {"HttpMoves", 1, "a.zip.np", {"a.zip.np"}, true, {}, "a.zip.qvnp", "a.zip.np"},
    {"EmuleMoves",
     2,
     "a.zip.emule.np",
     {"a.zip.emule.np"},
     true,
     {},
     "a.zip.emule.qvnp",
     "a.zip.emule.np"},
    // Another file (other bytes) at the new name is not this download's: nothing is
    // moved over it, nothing is removed, and the step fails.
    {"OtherFileAtTheTarget",
     1,
     "a.zip.np",
     {"a.zip.np", "a.zip.qvnp"},
     false,
     {"a.zip.np", "a.zip.qvnp"},
     "",
     ""},
    {"TargetThereAndNoTemporary",
     2,
     "a.zip.emule.np",
     {"a.zip.emule.qvnp"},
     true,
     {"a.zip.emule.qvnp"},
     "",
     ""},
    {"MissingTemporaryFails", 1, "a.zip.np", {"a.zip.np.cfg"}, false, {"a.zip.np.cfg"}, "", ""},
    {"CurrentFormMovesNothing",
     1,
     "a.zip.qvnp",
     {"a.zip.qvnp", "a.zip.np"},
     true,
     {"a.zip.qvnp", "a.zip.np"},
     "",
     ""},
    {"NoFormFails", 1, "a.zip", {"a.zip"}, false, {"a.zip"}, "", ""},
    {"TypeZeroFails", 0, "a.zip.np", {"a.zip.np"}, false, {"a.zip.np"}, "", ""},
    {"TypeFourFails", 4, "a.zip.np", {"a.zip.np"}, false, {"a.zip.np"}, "", ""},
};

void PrintTo(const MoveCase& c, std::ostream* os) {
  *os << c.name;
}

class MoveTempFilesTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MoveTempFilesTest, Moves) {
  const MoveCase& c = GetParam();
  qv::test::TempDir dir;
  for (const std::string& f : c.before) WriteFile(dir / f, f);
  ImportJob job(U16(dir / c.task), U16(dir.path()));
  EXPECT_EQ(MoveTempFiles(job, c.type), c.ok);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
  for (const std::string& f : c.after) expected.emplace_back(f, Content(f));
  if (!c.movedTo.empty()) expected.emplace_back(c.movedTo, Content(c.movedFrom));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(qv::test::Snapshot(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Commit, MoveTempFilesTest, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

struct RemoveCase {
  const char* task;
  const char* cfg;
  bool removed;
};

const RemoveCase kRemoves[] = {
    {"a.zip.np", "a.zip.np.cfg", true},
    {"a.zip.emule.np", "a.zip.emule.np.cfg", true},
    {"a.zip.qvnp", "a.zip.qvnp.cfg", false},  // current form: never deleted
    {"a.zip", "a.zip.np.cfg", false},
};

TEST(Commit, RemoveLegacyConfigOnlyInLegacyForm) {
  for (const RemoveCase& c : kRemoves) {
    qv::test::TempDir dir;
    WriteFile(dir / c.cfg, std::string("cfg"));
    ImportJob job(U16(dir / c.task), U16(dir.path()));
    job.taskFiles.cfgPath = U16(dir / c.cfg);
    job.taskFiles.RemoveLegacyConfig();
    EXPECT_EQ(Exists(dir / c.cfg), !c.removed) << c.task;
  }
}

TEST(Commit, RemoveLegacyConfigOfAMissingFileIsQuiet) {
  qv::test::TempDir dir;
  ImportJob job(U16(dir / "a.zip.np"), U16(dir.path()));
  job.taskFiles.cfgPath = U16(dir / "a.zip.np.cfg");
  job.taskFiles.RemoveLegacyConfig();
  EXPECT_TRUE(qv::test::Snapshot(dir.path()).empty());
}

writers::TorrentFileRecipe File(std::vector<std::string> path, int64_t length = 10) {
  writers::TorrentFileRecipe f;
  f.path = std::move(path);
  f.length = length;
  return f;
}

// root/a/b/movie/m.torrent with the task files beside it in the torrent's own folders.
struct BtLayout {
  qv::test::TempDir dir;
  std::filesystem::path movie = dir / "a" / "b" / "movie";
  std::filesystem::path torrent = movie / "m.torrent";

  explicit BtLayout(std::vector<writers::TorrentFileRecipe> files) {
    writers::TorrentRecipe desc;
    desc.name = "movie";
    desc.files = std::move(files);
    WriteFile(torrent, writers::BuildTorrent(desc).bytes);
  }
  ImportJob Job(const std::string& task) {
    ImportJob job(U16(movie / task), U16(dir / "cfg"));
    job.torrentPath = U16(torrent);
    return job;
  }
};

TEST(Commit, MoveBtTempFilesMovesEveryFileOfTheTorrent) {
  BtLayout t({File({"x.bin"}), File({"sub", "y.bin"}), File({"missing.bin"}), File({"done.bin"})});
  WriteFile(t.movie / "x.bin.bt.np", std::string("x"));
  WriteFile(t.movie / "sub" / "y.bin.bt.np", std::string("y"));
  // Copied and put in place by an earlier move that stopped before the old name went.
  WriteFile(t.movie / "done.bin.bt.np", std::string("done"));
  WriteFile(t.movie / "done.bin.bt.qvnp", std::string("done"));
  // Whichever task file the caller passed, all of them move.
  ImportJob job = t.Job("sub/y.bin.bt.np");
  EXPECT_TRUE(MoveTempFiles(job, 3));
  EXPECT_EQ(ReadFile(t.movie / "x.bin.bt.qvnp"), Content("x"));
  EXPECT_EQ(ReadFile(t.movie / "sub" / "y.bin.bt.qvnp"), Content("y"));
  EXPECT_FALSE(Exists(t.movie / "x.bin.bt.np"));
  EXPECT_FALSE(Exists(t.movie / "sub" / "y.bin.bt.np"));
  EXPECT_FALSE(Exists(t.movie / "missing.bin.bt.qvnp"));
  EXPECT_EQ(ReadFile(t.movie / "done.bin.bt.np"), Content("done"));
  EXPECT_EQ(ReadFile(t.movie / "done.bin.bt.qvnp"), Content("done"));
}

// A temporary file under both its names counts as moved only when the two are one file
// (a move by hard link stopped before the old name went) or hold the same bytes (a copy
// stopped before the source went). Anything else at the new name (a user's file, another
// download's) would be paired with this download's progress: the step fails and both stay.
struct BothNamesCase {
  const char* name;
  const char* legacy;
  const char* current;  // null: a hard link of the legacy file
  bool ok;
};

const BothNamesCase kBothNames[] = {
    {"SameBytes", "0123456789", "0123456789", true},
    {"HardLink", "0123456789", nullptr, true},
    {"OtherBytes", "0123456789", "0123456780", false},
    {"OtherLength", "0123456789", "012345678", false},
    {"LongerTarget", "0123456789", "0123456789a", false},
    {"BothEmpty", "", "", true},
};

TEST(Commit, BothNamesCountAsMovedOnlyForTheDownloadsOwnBytes) {
  struct Kind {
    uint32_t type;
    std::string legacy, current;
  };
  const Kind kinds[] = {{1, "a.zip.np", "a.zip.qvnp"},
                        {2, "a.zip.emule.np", "a.zip.emule.qvnp"},
                        {3, "x.bin.bt.np", "x.bin.bt.qvnp"}};
  for (const Kind& k : kinds) {
    for (bool copyRoad : {false, true}) {
      for (const BothNamesCase& c : kBothNames) {
        SCOPED_TRACE(std::to_string(k.type) + (copyRoad ? " copy road " : " ") + c.name);
        BtLayout t({File({"x.bin"})});
        const std::filesystem::path legacy = t.movie / k.legacy, current = t.movie / k.current;
        WriteFile(legacy, std::string(c.legacy));
        if (c.current) {
          WriteFile(current, std::string(c.current));
        } else {
          std::filesystem::create_hard_link(legacy, current);
        }
        const auto before = qv::test::Snapshot(t.dir.path());
        ImportJob job = t.Job(k.legacy);
        platform::fault::ForceCopyFallback(copyRoad);
        const bool moved = MoveTempFiles(job, k.type);
        platform::fault::ForceCopyFallback(false);
        EXPECT_EQ(moved, c.ok);
        EXPECT_EQ(ReadFile(current), Content(c.current ? c.current : c.legacy));
        if (!c.ok) {
          EXPECT_EQ(qv::test::Snapshot(t.dir.path()), before);
        }
      }
    }
  }
}

// Torrent paths are outside input: a component that climbs out of the torrent's folder
// must not lead there, even when a file really is there. Only that is skipped: "." names
// the folder it is in, and on POSIX "..." is an ordinary name (on Windows the plain path
// form would read it as ".."), as is a file named "..", whose temporary name is
// "...bt.np" in the torrent's folder.
TEST(Commit, MoveBtTempFilesNeverLeavesTheTorrentFolder) {
  BtLayout t({File({"..", "..", "victim.bin"}), File({".", "here.bin"}),
              File({"sub", "...", "deep.bin"}), File({".."}), File({"ok.bin"})});
  auto victim = t.dir / "a" / "victim.bin.bt.np";
  WriteFile(victim, std::string("victim"));
  WriteFile(t.movie / "here.bin.bt.np", std::string("here"));
#if !defined(_WIN32)
  WriteFile(t.movie / "sub" / "..." / "deep.bin.bt.np", std::string("deep"));
#endif
  WriteFile(t.movie / "...bt.np", std::string("dots"));
  WriteFile(t.movie / "ok.bin.bt.np", std::string("ok"));
  ImportJob job = t.Job("ok.bin.bt.np");
  EXPECT_TRUE(MoveBtTempFiles(job));
  EXPECT_EQ(ReadFile(victim), Content("victim"));
  EXPECT_FALSE(Exists(t.dir / "a" / "victim.bin.bt.qvnp"));
  EXPECT_EQ(ReadFile(t.movie / "here.bin.bt.qvnp"), Content("here"));
  EXPECT_FALSE(Exists(t.movie / "here.bin.bt.np"));
  EXPECT_EQ(ReadFile(t.movie / "...bt.qvnp"), Content("dots"));
#if !defined(_WIN32)
  EXPECT_EQ(ReadFile(t.movie / "sub" / "..." / "deep.bin.bt.qvnp"), Content("deep"));
#endif
  EXPECT_TRUE(Exists(t.movie / "ok.bin.bt.qvnp"));
}

// A temporary file that is there but cannot be moved fails the step, so that the
// legacy configuration is kept for a later call; success means nothing was left behind.
// Every file operation is made to fail in turn.
TEST(Commit, MoveBtTempFilesFailsRatherThanLeaveAFileBehind) {
  int failures = 0;
  for (uint64_t n = 1; n < 100; ++n) {
    BtLayout t({File({"x.bin"}), File({"sub", "y.bin"}), File({"missing.bin"})});
    WriteFile(t.movie / "x.bin.bt.np", std::string("x"));
    WriteFile(t.movie / "sub" / "y.bin.bt.np", std::string("y"));
    ImportJob job = t.Job("x.bin.bt.np");
    platform::fault::FailAt(n);
    const bool ok = MoveBtTempFiles(job);
    const bool reached = platform::fault::Count() >= n;
    platform::fault::Reset();
    const bool leftBehind =
        Exists(t.movie / "x.bin.bt.np") || Exists(t.movie / "sub" / "y.bin.bt.np");
    if (ok) {
      EXPECT_FALSE(leftBehind) << "fault at " << n;
    } else {
      ++failures;
      EXPECT_TRUE(MoveBtTempFiles(job)) << "fault at " << n;
      EXPECT_EQ(ReadFile(t.movie / "x.bin.bt.qvnp"), Content("x"));
      EXPECT_EQ(ReadFile(t.movie / "sub" / "y.bin.bt.qvnp"), Content("y"));
    }
    EXPECT_FALSE(Exists(t.movie / "missing.bin.bt.qvnp"));
    if (!reached) break;
  }
  EXPECT_GE(failures, 3);  // the torrent load and the two moves
}

TEST(Commit, MoveBtTempFilesNeedsALoadableTorrentInLegacyFormOnly) {
  qv::test::TempDir dir;
  WriteFile(dir / "m.torrent", std::string("not bencode"));
  ImportJob legacy(U16(dir / "x.bin.bt.np"), U16(dir.path()));
  legacy.torrentPath = U16(dir / "m.torrent");
  EXPECT_FALSE(MoveBtTempFiles(legacy));
  EXPECT_FALSE(MoveTempFiles(legacy, 3));

  ImportJob current(U16(dir / "x.bin.bt.qvnp"), U16(dir.path()));
  current.torrentPath = U16(dir / "m.torrent");
  EXPECT_TRUE(MoveBtTempFiles(current));
  ImportJob none(U16(dir / "x.bin"), U16(dir.path()));
  EXPECT_FALSE(MoveBtTempFiles(none));
}

#if !defined(_WIN32)
// The context file stands in for the legacy configuration and keeps its readers: a host
// running as root (a service migrating its users' downloads) must not turn a user's
// private configuration into a world-readable file of root's. Without root only the mode
// can be kept.
TEST(Commit, ContextFileKeepsTheAccessOfTheLegacyConfiguration) {
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 1000 : ::geteuid();
  const gid_t group = root ? 1000 : ::getegid();
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    MigrationSetup m;
    HttpScenario("access", "", "a.zip", qv::writers::RealisticHttpConfig()).layout(dir.path(), m);
    const std::string legacy = m.downloads[0].legacyConfig.string();
    ASSERT_EQ(::chmod(legacy.c_str(), mode), 0);
    ASSERT_EQ(::chown(legacy.c_str(), user, group), 0);
    ASSERT_EQ(RunImportJob(m.tempPath, m.configDir), 0);
    struct stat st {};
    ASSERT_EQ(::stat(m.downloads[0].contextFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, group);
  }
}
#endif

}  // namespace
}  // namespace qv::test
