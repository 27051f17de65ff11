#include "api/import_job.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

struct ConfigDirCase {
  const char16_t* given;
  const char16_t* stored;
};

#if defined(_WIN32)
const ConfigDirCase kConfigDirs[] = {
    {u"", u""},
    {u"D:", u"D:"},  // the drive's current folder, not its root
    {u"D:\\dl", u"D:\\dl\\"},
    {u"D:\\dl\\", u"D:\\dl\\"},
    // Only a backslash counts as the end: a slash gets one appended.
    {u"D:/dl/", u"D:/dl/\\"},
};
#else
const ConfigDirCase kConfigDirs[] = {
    {u"", u""},        {u"/", u"/"}, {u"/var/cfg", u"/var/cfg/"}, {u"/var/cfg/", u"/var/cfg/"},
    {u"cfg", u"cfg/"},
};
#endif

class ConfigDirTest : public ::testing::TestWithParam<ConfigDirCase> {};

TEST_P(ConfigDirTest, EndsWithTheSeparator) {
  ImportJob job(u"x.np", GetParam().given);
  EXPECT_EQ(job.configDir, GetParam().stored);
  EXPECT_EQ(job.taskPath, u"x.np");
  EXPECT_EQ(job.taskFiles.tempPath, u"x.np");
  EXPECT_TRUE(job.taskFiles.cfgPath.empty());
  EXPECT_FALSE(job.done);
  EXPECT_EQ(job.context, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ImportJob, ConfigDirTest, ::testing::ValuesIn(kConfigDirs));

// Result codes that need no valid configuration: each case lays out files in a fresh
// folder, runs the job and checks that the folder is unchanged afterwards.
struct RunCase {
  const char* name;
  const char* task;                  // relative to the folder
  std::vector<std::string> files;    // created with a few bytes each
  std::vector<std::string> folders;  // created empty
  ImportResult expected;
};

const RunCase kRuns[] = {
    {"NoSuffix", "file.zip", {"file.zip", "file.zip.np.cfg"}, {}, kNoTask},
    {"OnlyTheTemporaryFile", "a.zip.np", {"a.zip.np"}, {}, kNoTask},
    {"ConfigurationIsAFolder", "a.zip.np", {"a.zip.np"}, {"a.zip.np.cfg"}, kNoTask},
    {"UpperCaseSuffix", "a.zip.NP", {"a.zip.NP", "a.zip.NP.cfg", "a.zip.np.cfg"}, {}, kNoTask},
    // In a folder whose name holds qvnp, a garbage legacy configuration is still read as
    // a legacy one and refused (a real one migrates: the hostile-layout table).
    {"LegacyInQvnpFolder",
     "qvnp/a.zip.np",
     {"qvnp/a.zip.np", "qvnp/a.zip.np.cfg"},
     {},
     kLoadFailed},
    {"CurrentFormBadMagic", "a.zip.qvnp", {"a.zip.qvnp", "a.zip.qvnp.cfg"}, {}, kLoadFailed},
    {"LegacyGarbage", "a.zip.np", {"a.zip.np", "a.zip.np.cfg"}, {}, kLoadFailed},
    {"BtWithoutTorrent", "x.bin.bt.np", {"x.bin.bt.np", "x.bin.bt.cfg"}, {}, kTorrentNotFound},
    // A plain download in a folder named bt.cfg is a plain one: its garbage configuration
    // is read as HTTP/FTP and refused, where no torrent is looked for.
    {"HttpInBtCfgFolder",
     "bt.cfg/a.zip.np",
     {"bt.cfg/a.zip.np", "bt.cfg/a.zip.np.cfg"},
     {},
     kLoadFailed},
};

class RunCodeTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCodeTest, ReturnsItsCodeAndTouchesNothing) {
  const RunCase& c = GetParam();
  qv::test::TempDir dir;
  for (const std::string& f : c.folders) std::filesystem::create_directories(dir / f);
  for (const std::string& f : c.files) {
    std::filesystem::create_directories((dir / f).parent_path());
    qv::test::WriteFile(dir / f, std::string("not a configuration"));
  }
  auto before = qv::test::Snapshot(dir.path());
  ImportJob job(qv::test::U16(dir / c.task), qv::test::U16(dir.path()));
  EXPECT_EQ(job.Run(), c.expected);
  EXPECT_FALSE(job.done);
  EXPECT_EQ(qv::test::Snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(ImportJob, RunCodeTest, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImportJob, DoneJobReturnsOkAtOnce) {
  qv::test::TempDir dir;
  ImportJob job(qv::test::U16(dir / "missing.zip.np"), u"");
  job.done = true;
  EXPECT_EQ(job.Run(), kOk);
  EXPECT_TRUE(qv::test::Snapshot(dir.path()).empty());
}

TEST(MoveTempFiles, UnknownTaskTypesFail) {
  qv::test::TempDir dir;
  qv::test::WriteFile(dir / "a.zip.np", std::string("data"));
  ImportJob job(qv::test::U16(dir / "a.zip.np"), u"");
  for (uint32_t type : {0u, 4u, 7u, 0xFFFFFFFFu}) EXPECT_FALSE(MoveTempFiles(job, type)) << type;
  EXPECT_TRUE(qv::test::Exists(dir / "a.zip.np"));
  EXPECT_FALSE(qv::test::Exists(dir / "a.zip.qvnp"));
}

}  // namespace
}  // namespace qv::test
