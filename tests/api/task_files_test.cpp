#include "api/task_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

// The naming rules are written with '\' as the separator; on POSIX the platform
// separator stands in for it.
std::u16string P(std::u16string s) {
  for (char16_t& c : s) {
    if (c == u'\\') c = platform::kSeparator;
  }
  return s;
}

struct NamingCase {
  const char16_t* temp;
  TempForm form;
  TaskKind legacyKind;
  TaskKind currentKind;
  const char16_t* tempSuffix;
  const char16_t* baseName;
  const char16_t* taskFileName;
  const char16_t* configPath;
  const char16_t* newTempPath;
};

const NamingCase kNaming[] = {
    {u"D:\\dl\\a.zip.np", TempForm::kLegacy, kKindHttp, kKindNone, u"np", u"D:\\dl\\a.zip",
     u"a.zip", u"D:\\dl\\a.zip.np.cfg", u"D:\\dl\\a.zip.qvnp"},
    {u"D:\\dl\\a.zip.qvnp", TempForm::kCurrent, kKindNone, kKindHttp, u"qvnp", u"D:\\dl\\a.zip",
     u"a.zip", u"D:\\dl\\a.zip.qvnp.cfg", u"D:\\dl\\a.zip.qvnp"},
    // Case matters: NP is no suffix at all.
    {u"D:\\dl\\a.zip.NP", TempForm::kNone, kKindNone, kKindNone, u"", u"", u"", u"", u"."},
    {u"D:\\dl\\file.zip", TempForm::kNone, kKindNone, kKindNone, u"", u"", u"", u"", u"."},
    {u"", TempForm::kNone, kKindNone, kKindNone, u"", u"", u"", u"", u"."},
    // A name that is the suffix alone has no base name but still a configuration path.
    {u"np", TempForm::kLegacy, kKindHttp, kKindNone, u"np", u"", u"", u".np.cfg", u".qvnp"},
    // The unit before the suffix goes with it, dot or not.
    {u"D:\\dl\\abcnp", TempForm::kLegacy, kKindHttp, kKindNone, u"np", u"D:\\dl\\ab", u"ab",
     u"D:\\dl\\ab.np.cfg", u"D:\\dl\\ab.qvnp"},
    {u"D:\\dl\\a.zip.emule.np", TempForm::kLegacy, kKindEmule, kKindNone, u"emule.np",
     u"D:\\dl\\a.zip", u"a.zip", u"D:\\dl\\a.zip.emule.np.cfg", u"D:\\dl\\a.zip.emule.qvnp"},
    {u"D:\\dl\\a.zip.emule.qvnp", TempForm::kCurrent, kKindNone, kKindEmule, u"emule.qvnp",
     u"D:\\dl\\a.zip", u"a.zip", u"D:\\dl\\a.zip.qvemule.cfg", u"D:\\dl\\a.zip.emule.qvnp"},
    {u"D:\\dl\\movie\\sub\\y.bin.bt.np", TempForm::kLegacy, kKindBt, kKindNone, u"bt.np",
     u"D:\\dl\\movie\\sub\\y.bin", u"y.bin", u"D:\\dl\\movie\\sub\\y.bin.bt.cfg",
     u"D:\\dl\\movie\\sub\\y.bin.bt.qvnp"},
    {u"D:\\dl\\y.bin.bt.qvnp", TempForm::kCurrent, kKindNone, kKindBt, u"bt.qvnp", u"D:\\dl\\y.bin",
     u"y.bin", u"D:\\dl\\y.bin.qvbt.cfg", u"D:\\dl\\y.bin.bt.qvnp"},
    // Kind 2 by the first test, but the base name is cut at the last bt.qvnp.
    {u"D:\\dl\\x.emule.qvnp.bt.qvnp", TempForm::kCurrent, kKindNone, kKindEmule, u"emule.qvnp",
     u"D:\\dl\\x.emule.qvnp", u"x.emule.qvnp", u"D:\\dl\\x.emule.qvnp.qvemule.cfg",
     u"D:\\dl\\x.emule.qvnp.emule.qvnp"},
    // A folder's name says nothing of the kind, nor of where a current name is cut.
    {u"D:\\emule.np\\a.zip.np", TempForm::kLegacy, kKindHttp, kKindNone, u"np",
     u"D:\\emule.np\\a.zip", u"a.zip", u"D:\\emule.np\\a.zip.np.cfg", u"D:\\emule.np\\a.zip.qvnp"},
    {u"D:\\bt.np\\a.zip.np", TempForm::kLegacy, kKindHttp, kKindNone, u"np", u"D:\\bt.np\\a.zip",
     u"a.zip", u"D:\\bt.np\\a.zip.np.cfg", u"D:\\bt.np\\a.zip.qvnp"},
    {u"D:\\x.bt.np\\a.zip.emule.np", TempForm::kLegacy, kKindEmule, kKindNone, u"emule.np",
     u"D:\\x.bt.np\\a.zip", u"a.zip", u"D:\\x.bt.np\\a.zip.emule.np.cfg",
     u"D:\\x.bt.np\\a.zip.emule.qvnp"},
    {u"D:\\x.bt.qvnp\\a.zip.qvnp", TempForm::kCurrent, kKindNone, kKindHttp, u"qvnp",
     u"D:\\x.bt.qvnp\\a.zip", u"a.zip", u"D:\\x.bt.qvnp\\a.zip.qvnp.cfg",
     u"D:\\x.bt.qvnp\\a.zip.qvnp"},
    {u"D:\\emule.qvnp\\y.bin.bt.qvnp", TempForm::kCurrent, kKindNone, kKindBt, u"bt.qvnp",
     u"D:\\emule.qvnp\\y.bin", u"y.bin", u"D:\\emule.qvnp\\y.bin.qvbt.cfg",
     u"D:\\emule.qvnp\\y.bin.bt.qvnp"},
    // The suffix occurs only at position 0: no base name.
    {u"qvnp", TempForm::kCurrent, kKindNone, kKindHttp, u"qvnp", u"", u"", u".qvnp.cfg", u".qvnp"},
    // The base name ends with the separator: no task file name.
    {u"D:\\dl\\\\np", TempForm::kLegacy, kKindHttp, kKindNone, u"np", u"D:\\dl\\", u"",
     u"D:\\dl\\.np.cfg", u"D:\\dl\\.qvnp"},
};

class NamingTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NamingTest, FollowsTheSuffixRules) {
  const NamingCase& c = GetParam();
  TaskFiles files{P(c.temp), {}};
  EXPECT_EQ(files.Form(), c.form);
  EXPECT_EQ(files.LegacyKind(), c.legacyKind);
  EXPECT_EQ(files.CurrentKind(), c.currentKind);
  EXPECT_EQ(files.TempSuffix(), c.tempSuffix);
  EXPECT_EQ(files.BaseName(), P(c.baseName));
  EXPECT_EQ(files.TaskFileName(), P(c.taskFileName));
  EXPECT_EQ(files.ConfigPathFor(), P(c.configPath));
  EXPECT_EQ(files.NewTempPath(), P(c.newTempPath));
}

INSTANTIATE_TEST_SUITE_P(TaskFiles, NamingTest, ::testing::ValuesIn(kNaming));

#if defined(_WIN32)
TEST(TaskFileName, SlashDoesNotSeparateOnWindows) {
  TaskFiles files{u"D:/dl/a.zip.np", {}};
  EXPECT_EQ(files.BaseName(), u"D:/dl/a.zip");
  EXPECT_EQ(files.TaskFileName(), u"");
  // For the kind a slash ends a folder, as it does for the system.
  EXPECT_EQ((TaskFiles{u"D:/emule.np/a.zip.np", {}}.LegacyKind()), kKindHttp);
}
#else
TEST(TaskFileName, BackslashIsAnOrdinaryUnitOnPosix) {
  TaskFiles files{u"/dl/a\\b.zip.np", {}};
  EXPECT_EQ(files.TaskFileName(), u"a\\b.zip");
}
#endif

struct NewConfigCase {
  const char16_t* temp;
  const char16_t* cfg;
  const char16_t* expected;
};

const NewConfigCase kNewConfig[] = {
    {u"D:\\dl\\a.zip.np", u"D:\\dl\\a.zip.np.cfg", u"D:\\dl\\a.zip.qvnp.cfg"},
    {u"D:\\dl\\a.zip.emule.np", u"D:\\dl\\a.zip.emule.np.cfg", u"D:\\dl\\a.zip.qvemule.cfg"},
    {u"D:\\dl\\x.bin.bt.np", u"D:\\cfg\\0123456789ABCDEF0123456789ABCDEF01234567.bt.cfg",
     u"D:\\cfg\\0123456789ABCDEF0123456789ABCDEF01234567.qvbt.cfg"},
    // Current form: the configuration path is the context file already.
    {u"D:\\dl\\a.zip.qvnp", u"D:\\dl\\a.zip.qvnp.cfg", u"D:\\dl\\a.zip.qvnp.cfg"},
    // The legacy suffix is missing from the configuration path.
    {u"D:\\dl\\a.zip.np", u"D:\\dl\\other.txt", u""},
    {u"D:\\dl\\file.zip", u"D:\\dl\\file.zip.np.cfg", u"D:\\dl\\file.zip.np.cfg"},
    // The last occurrence is replaced; what follows it is dropped.
    {u"D:\\np.cfg\\a.np", u"D:\\np.cfg\\a.np.cfg.bak", u"D:\\np.cfg\\a.qvnp.cfg"},
};

class NewConfigTest : public ::testing::TestWithParam<NewConfigCase> {};

TEST_P(NewConfigTest, ReplacesTheLegacySuffix) {
  const NewConfigCase& c = GetParam();
  TaskFiles files{P(c.temp), P(c.cfg)};
  EXPECT_EQ(files.NewConfigPath(), P(c.expected));
}

INSTANTIATE_TEST_SUITE_P(TaskFiles, NewConfigTest, ::testing::ValuesIn(kNewConfig));

// The folders the .torrent search looks in, in order, from a task's folder: it climbs to
// the root it started under and no further. From a share that root is the share's own:
// above it lie "\\server\", "\\" and "\", and "\" is the root of the current drive.
std::vector<std::u16string> SearchWalk(std::u16string folder) {
  std::vector<std::u16string> walk;
  while (!folder.empty() && walk.size() < 20) {
    walk.push_back(folder);
    folder = SearchParent(folder);
  }
  return walk;
}

TEST(SearchParent, WalkEndsAtTheRoot) {
  struct Case {
    std::u16string start;
    std::vector<std::u16string> walk;
  } cases[] = {
    {P(u"D:\\dl\\movie\\sub\\"),
     {P(u"D:\\dl\\movie\\sub\\"), P(u"D:\\dl\\movie\\"), P(u"D:\\dl\\"), P(u"D:\\")}},
    {P(u"\\dl\\"), {P(u"\\dl\\"), P(u"\\")}},
    {P(u"dl\\sub\\"), {P(u"dl\\sub\\"), P(u"dl\\")}},
    {u"", {}},
#if defined(_WIN32)
    {u"\\\\server\\share\\dl\\", {u"\\\\server\\share\\dl\\", u"\\\\server\\share\\"}},
    {u"//server/share/dl/", {u"//server/share/dl/", u"//server/share/"}},
    {u"\\\\server\\share\\", {u"\\\\server\\share\\"}},
    // Above a share's root nothing is a folder; the walk does not go on from there.
    {u"\\\\server\\", {u"\\\\server\\"}},
    {u"\\\\?\\UNC\\server\\share\\dl\\",
     {u"\\\\?\\UNC\\server\\share\\dl\\", u"\\\\?\\UNC\\server\\share\\"}},
    {u"\\\\?\\C:\\dl\\x\\", {u"\\\\?\\C:\\dl\\x\\", u"\\\\?\\C:\\dl\\", u"\\\\?\\C:\\"}},
    {u"\\\\.\\C:\\dl\\", {u"\\\\.\\C:\\dl\\", u"\\\\.\\C:\\"}},
    {u"\\\\?\\Volume{d1c0ffee-0000-0000-0000-000000000000}\\dl\\",
     {u"\\\\?\\Volume{d1c0ffee-0000-0000-0000-000000000000}\\dl\\",
      u"\\\\?\\Volume{d1c0ffee-0000-0000-0000-000000000000}\\"}},
    {u"D:/dl/", {u"D:/dl/", u"D:/"}},
    // "D:" alone names the drive's current folder; nothing lies above a relative folder.
    {u"D:dl\\", {u"D:dl\\"}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qv::test::U8(c.start));
    EXPECT_EQ(SearchWalk(c.start), c.walk);
  }
}

TEST(IsBtConfigPath, LooksAnywhereInTheFileName) {
  EXPECT_TRUE(IsBtConfigPath(u"D:\\cfg\\ABC.bt.cfg"));
  EXPECT_TRUE(IsBtConfigPath(u"D:\\cfg\\ABC.qvbt.cfg"));
  EXPECT_TRUE(IsBtConfigPath(P(u"D:\\cfg\\ABC.bt.cfg.old")));
  EXPECT_FALSE(IsBtConfigPath(P(u"D:\\bt.cfg\\a.zip.np.cfg")));
  EXPECT_FALSE(IsBtConfigPath(P(u"D:\\x.qvbt.cfg\\a.zip.emule.np.cfg")));
  EXPECT_FALSE(IsBtConfigPath(u"D:\\dl\\a.zip.np.cfg"));
  EXPECT_FALSE(IsBtConfigPath(u"D:\\dl\\a.BT.cfg"));
  EXPECT_FALSE(IsBtConfigPath(u""));
}

// The job picks the BitTorrent road by IsBtConfigPath, the pipeline its reader by
// KindOfLegacyConfigPath: for every configuration path a temporary name leads to, in any
// folder, both say what the temporary name's kind is.
TEST(KindOfLegacyConfigPath, AgreesWithTheTemporaryName) {
  const char16_t* folders[] = {u"D:\\dl\\",
                               u"D:\\bt.cfg\\",
                               u"D:\\x.emule.np.cfg\\",
                               u"D:\\np.cfg\\",
                               u"D:\\x.bt.np\\",
                               u"D:\\emule.np\\",
                               u""};
  const char16_t* names[] = {u"a.zip.np",    u"a.zip.emule.np", u"y.bin.bt.np",
                             u"np.emule.np", u"a.bt.np.np",     u"x.emule.np.bt.np"};
  for (const char16_t* folder : folders) {
    for (const char16_t* name : names) {
      const TaskFiles files{P(std::u16string(folder) + name), {}};
      SCOPED_TRACE(qv::test::U8(files.tempPath));
      const std::u16string cfg = files.ConfigPathFor();
      EXPECT_EQ(IsBtConfigPath(cfg), files.LegacyKind() == kKindBt);
      EXPECT_EQ(KindOfLegacyConfigPath(cfg), files.LegacyKind());
    }
  }
  const std::u16string hashed = P(u"D:\\np.cfg\\0123456789ABCDEF0123456789ABCDEF01234567.bt.cfg");
  EXPECT_TRUE(IsBtConfigPath(hashed));
  EXPECT_EQ(KindOfLegacyConfigPath(hashed), kKindBt);
}

TEST(FindLast, ExactUnitsOnly) {
  EXPECT_EQ(FindLast(u"a.np.np", u"np"), 5u);
  EXPECT_EQ(FindLast(u"a.NP", u"np"), std::u16string::npos);
  EXPECT_EQ(FindLast(u"np", u"qvnp"), std::u16string::npos);
  EXPECT_EQ(FindLast(u"abc", u""), std::u16string::npos);
}

class WholeFileTest : public ::testing::Test {
 protected:
  qv::test::TempDir dir_;
};

TEST_F(WholeFileTest, ReadsWhatIsThere) {
  std::vector<uint8_t> bytes(70000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  qv::test::WriteFile(dir_ / "f.bin", bytes);
  std::vector<uint8_t> out;
  ASSERT_TRUE(platform::ReadWholeFile(qv::test::U16(dir_ / "f.bin"), out));
  EXPECT_EQ(out, bytes);
}

TEST_F(WholeFileTest, EmptyMissingAndDirectoryAllFail) {
  qv::test::WriteFile(dir_ / "empty", std::string());
  std::filesystem::create_directory(dir_ / "folder");
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(platform::ReadWholeFile(qv::test::U16(dir_ / "empty"), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(platform::ReadWholeFile(qv::test::U16(dir_ / "missing"), out));
  EXPECT_FALSE(platform::ReadWholeFile(qv::test::U16(dir_ / "folder"), out));
}

TEST_F(WholeFileTest, WriteReplacesContentAndReportsEveryByte) {
  const std::u16string target = qv::test::U16(dir_ / "ctx.cfg");
  qv::test::WriteFile(dir_ / "ctx.cfg", std::string(5000, 'x'));
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(platform::WriteWholeFile(target, bytes.data(), bytes.size()), bytes.size());
  EXPECT_EQ(qv::test::ReadFile(dir_ / "ctx.cfg"), bytes);
  // Nothing but the target is left in the folder (no stray temporary file).
  EXPECT_EQ(qv::test::Snapshot(dir_.path()).size(), 1u);
}

TEST_F(WholeFileTest, FailedWriteLeavesThePreviousContent) {
  const std::u16string target = qv::test::U16(dir_ / "ctx.cfg");
  qv::test::WriteFile(dir_ / "ctx.cfg", std::string("old"));
  const std::vector<uint8_t> bytes(100, 9);
  // Fail each file operation of the write in turn: the target is old or new, never torn.
  for (uint64_t n = 1; n <= 8; ++n) {
    platform::fault::FailAt(n);
    size_t written = platform::WriteWholeFile(target, bytes.data(), bytes.size());
    platform::fault::Reset();
    std::vector<uint8_t> now = qv::test::ReadFile(dir_ / "ctx.cfg");
    if (written == 0) {
      EXPECT_TRUE(now == std::vector<uint8_t>({'o', 'l', 'd'}) || now == bytes) << "n=" << n;
    } else {
      EXPECT_EQ(now, bytes) << "n=" << n;
    }
    qv::test::WriteFile(dir_ / "ctx.cfg", std::string("old"));
    EXPECT_EQ(qv::test::Snapshot(dir_.path()).size(), 1u) << "stray file after n=" << n;
  }
}

TEST_F(WholeFileTest, RemoveLegacyConfigOnlyForLegacyNames) {
  qv::test::WriteFile(dir_ / "a.zip.np.cfg", std::string("c"));
  qv::test::WriteFile(dir_ / "a.zip.qvnp.cfg", std::string("c"));
  TaskFiles current{qv::test::U16(dir_ / "a.zip.qvnp"), qv::test::U16(dir_ / "a.zip.qvnp.cfg")};
  current.RemoveLegacyConfig();
  EXPECT_TRUE(qv::test::Exists(dir_ / "a.zip.qvnp.cfg"));
  TaskFiles legacy{qv::test::U16(dir_ / "a.zip.np"), qv::test::U16(dir_ / "a.zip.np.cfg")};
  legacy.RemoveLegacyConfig();
  EXPECT_FALSE(qv::test::Exists(dir_ / "a.zip.np.cfg"));
}

TEST_F(WholeFileTest, RemoveLegacyConfigDeletesByTheExactName) {
  // A name no single-byte code page holds. On POSIX the name a best-fit conversion of it
  // would give stands beside it and must survive; Windows refuses '?' in names.
  const std::string exact = "\xE4\xB8\xAD\xE6\x96\x87.zip.np.cfg";  // 中文.zip.np.cfg
  qv::test::WriteFile(dir_ / exact, std::string("c"));
#if !defined(_WIN32)
  qv::test::WriteFile(dir_ / "??.zip.np.cfg", std::string("other"));
#endif
  TaskFiles legacy{qv::test::U16(dir_ / "\xE4\xB8\xAD\xE6\x96\x87.zip.np"),
                   qv::test::U16(dir_ / exact)};
  legacy.RemoveLegacyConfig();
  EXPECT_FALSE(qv::test::Exists(dir_ / exact));
#if !defined(_WIN32)
  EXPECT_TRUE(qv::test::Exists(dir_ / "??.zip.np.cfg"));
#endif
}

}  // namespace
}  // namespace qv::test
