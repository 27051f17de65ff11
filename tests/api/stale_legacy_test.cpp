// A legacy configuration that is still there beside a complete context file (its deletion
// failed after the commit) is stale: a call with the legacy path never overwrites the
// context file from it, moves no temporary file, only deletes the configuration, and
// reports the download as a call with the current-form path would.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "api/import_job.h"
#include "api/results.h"
#include "platform/platform.h"
#include "support/invariant_harness.h"
#include "support/migration_harness.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"
#include "writers/context_image.h"
#include "writers/emule_config_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using BtState = writers::BtDownloadLayout::TempState;

MigrationScenario EmuleScenario() {
  MigrationScenario s;
  s.name = "Emule";
  s.layout = [](const fs::path& root, MigrationSetup& m) {
    writers::EmuleConfig cfg;
    cfg.fileSize = 12000;
    cfg.unverifiedRanges = {{0, 8192}};
    std::array<uint8_t, 16> hash{};
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(7 * i + 3);
    const fs::path temp = root / "a.zip.emule.np";
    ASSERT_TRUE(writers::WriteEmuleTempFile(temp, writers::EmuleSampleContent(cfg.fileSize),
                                            cfg.fileSize, hash));
    qv::test::WriteFile(root / "a.zip.emule.np.cfg", writers::WriteEmuleConfig(cfg));
    m.tempPath = qv::test::U16(temp);
    m.currentTempPath = qv::test::U16(root / "a.zip.emule.qvnp");
    m.downloads.push_back({root / "a.zip.emule.np.cfg",
                           root / "a.zip.qvemule.cfg",
                           {{temp, root / "a.zip.emule.qvnp"}}});
  };
  return s;
}

const MigrationScenario kScenarios[] = {
    qv::test::HttpScenario("Http", "", "a.zip", writers::RealisticHttpConfig()),
    EmuleScenario(),
    // Four temporary files, the call made with the second one's legacy path.
    qv::test::BtSampleScenario(1),
};

// The context file as the current engine would have rewritten it since the migration:
// complete and valid, with one value more than the migration wrote, so that any rewrite
// from the legacy configuration shows.
std::string UpdatedByTheEngine(const std::vector<uint8_t>& migrated) {
  writers::ContextImage image;
  EXPECT_TRUE(writers::DecodeContextImage(migrated, image));
  writers::CtxSection s0 = image.sections[0].value_or(writers::CtxSection{});
  s0.entries.push_back({static_cast<uint16_t>(s0.entries.size() + 1), writers::CtxValue::Int(77)});
  return writers::EncodeContextImage(s0, image.sections[1].value_or(writers::CtxSection{}),
                                     image.sections[2].value_or(writers::CtxSection{}));
}

struct Reported {
  int32_t code = -1;
  uint32_t type = 0;
  std::u16string link, torrentPath;
};

Reported Call(const std::u16string& temp, const std::u16string& configDir) {
  ImportJob job(temp, configDir);
  Reported r;
  r.code = job.Run();
  if (r.code == kOk) {
    r.type = job.context->GetTaskType();
    r.link = JobLink(job);
    r.torrentPath = JobTorrentPath(job);
  }
  return r;
}

// The state a migration leaves when only the configuration's deletion failed, with the
// context file updated by the engine since. Returns the setup.
MigrationSetup LayStaleState(const MigrationScenario& scenario, const fs::path& root,
                             std::string& context, std::vector<uint8_t>* migrated = nullptr) {
  MigrationSetup m;
  scenario.layout(root, m);
  const qv::test::DownloadFiles& d = m.downloads.at(0);
  const std::vector<uint8_t> legacyConfig = qv::test::ReadFile(d.legacyConfig);
  EXPECT_EQ(Call(m.tempPath, m.configDir).code, kOk);
  if (migrated) *migrated = qv::test::ReadFile(d.contextFile);
  context = UpdatedByTheEngine(qv::test::ReadFile(d.contextFile));
  qv::test::WriteFile(d.contextFile, context);
  qv::test::WriteFile(d.legacyConfig, legacyConfig);
  return m;
}

struct Obstacle {
  const char* name;
  // Applied to the stale state; the configuration must still be deleted.
  std::function<void(const MigrationSetup&)> apply;
};

const Obstacle kObstacles[] = {
    {"None", [](const MigrationSetup&) {}},
    // Restored from a disc, or Explorer's read-only box: Windows refuses to delete such a
    // file until the attribute is cleared.
    {"ReadOnlyConfiguration",
     [](const MigrationSetup& m) {
       fs::permissions(m.downloads[0].legacyConfig,
                       fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                       fs::perm_options::remove);
     }},
    // A temporary file under its legacy name as well as its current one: whatever carries
    // the legacy name is left alone.
    {"LegacyNamedTemporaryFile",
     [](const MigrationSetup& m) {
       const auto& [legacy, current] = m.downloads[0].dataFiles[0];
       if (qv::test::Exists(current)) fs::copy_file(current, legacy);
     }},
#if !defined(_WIN32)
    // The context file kept elsewhere and reached through a link at its name: read through
    // the link, it is as complete as in place.
    {"ContextFileBehindALink",
     [](const MigrationSetup& m) {
       const fs::path& context = m.downloads[0].contextFile;
       const fs::path real = context.parent_path() / "kept" / context.filename();
       fs::create_directories(real.parent_path());
       fs::rename(context, real);
       fs::create_symlink(real, context);
     }},
#endif
};

void PrintTo(const Obstacle& o, std::ostream* os) {
  *os << o.name;
}

class StaleLegacyTest : public testing::TestWithParam<std::tuple<MigrationScenario, Obstacle>> {};

TEST_P(StaleLegacyTest, ContextFileIsKeptAndOnlyTheConfigurationGoes) {
  const auto& [scenario, obstacle] = GetParam();
  qv::test::TempDir dir;
  std::string context;
  const MigrationSetup m = LayStaleState(scenario, dir.path(), context);
  obstacle.apply(m);
  const qv::test::DownloadFiles& d = m.downloads[0];
  qv::test::Tree expected;
  const std::u8string rel = d.legacyConfig.lexically_relative(dir.path()).generic_u8string();
  const std::string cfgName(rel.begin(), rel.end());
  for (auto& entry : qv::test::Snapshot(dir.path())) {
    if (entry.first != cfgName) expected.push_back(std::move(entry));
  }

  const Reported legacy = Call(m.tempPath, m.configDir);
  EXPECT_EQ(legacy.code, kOk);
  EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::Snapshot(dir.path())), "");
  EXPECT_EQ(qv::test::ReadFile(d.contextFile),
            std::vector<uint8_t>(context.begin(), context.end()));

  // The download's identity is the context file's, as the current-form call reports it.
  const Reported current = Call(m.currentTempPath, m.configDir);
  ASSERT_EQ(current.code, kOk);
  EXPECT_NE(current.type, 0u);
  EXPECT_EQ(legacy.type, current.type);
  EXPECT_EQ(legacy.link, current.link);
  EXPECT_EQ(legacy.torrentPath, current.torrentPath);
  EXPECT_EQ(Call(m.tempPath, m.configDir).code, kNoTask);
}

INSTANTIATE_TEST_SUITE_P(StaleLegacy, StaleLegacyTest,
                         testing::Combine(testing::ValuesIn(kScenarios),
                                          testing::ValuesIn(kObstacles)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + std::string("_") +
                                  std::get<1>(info.param).name;
                         });

// A failure of any one file operation of the call (a look that fails, a read that stops
// short) never makes the complete context file look absent or broken: it is never
// replaced, and a later call still only deletes the configuration.
TEST(StaleLegacy, FailedFileOperationNeverReplacesTheContextFile) {
  for (const MigrationScenario& scenario : kScenarios) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(scenario.name + " fault at " + std::to_string(n));
      qv::test::TempDir dir;
      std::string context;
      const MigrationSetup m = LayStaleState(scenario, dir.path(), context);
      const qv::test::DownloadFiles& d = m.downloads[0];
      const std::vector<uint8_t> expected(context.begin(), context.end());
      platform::fault::FailAt(n);
      Call(m.tempPath, m.configDir);
      const bool reached = platform::fault::Count() >= n;
      platform::fault::Reset();
      EXPECT_EQ(qv::test::ReadFile(d.contextFile), expected);
      EXPECT_EQ(Call(m.tempPath, m.configDir).code,
                qv::test::Exists(d.legacyConfig) ? kOk : kNoTask);
      EXPECT_EQ(qv::test::ReadFile(d.contextFile), expected);
      EXPECT_FALSE(qv::test::Exists(d.legacyConfig));
      if (!reached || testing::Test::HasFailure()) break;
    }
  }
}

// The configuration is stale only once its temporary data has been moved. A complete
// context file beside a configuration whose data still waits under its legacy name alone
// (one left by another download of the same name whose data is gone, say) describes no
// data of this download: the configuration is migrated, so that its data is not left
// without a configuration.
TEST(StaleLegacy, ConfigurationWhoseDataWasNotMovedIsMigrated) {
  for (const MigrationScenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    qv::test::TempDir dir;
    std::string context;
    std::vector<uint8_t> migrated;
    const MigrationSetup m = LayStaleState(scenario, dir.path(), context, &migrated);
    const qv::test::DownloadFiles& d = m.downloads[0];
    std::vector<std::vector<uint8_t>> data;
    for (const auto& [legacy, current] : d.dataFiles) {
      data.push_back(qv::test::ReadFile(current));
      fs::rename(current, legacy);
    }

    EXPECT_EQ(Call(m.tempPath, m.configDir).code, kOk);
    for (size_t i = 0; i < d.dataFiles.size(); ++i) {
      EXPECT_FALSE(qv::test::Exists(d.dataFiles[i].first)) << i;
      EXPECT_TRUE(qv::test::Exists(d.dataFiles[i].second)) << i;
      if (qv::test::Exists(d.dataFiles[i].second)) {
        EXPECT_EQ(qv::test::ReadFile(d.dataFiles[i].second), data[i]) << i;
      }
    }
    EXPECT_FALSE(qv::test::Exists(d.legacyConfig));
    EXPECT_EQ(qv::test::ReadFile(d.contextFile), migrated);
  }
}

// The context file with one value replaced (section, property number), the rest kept.
std::string WithValue(const std::vector<uint8_t>& bytes, size_t section, uint16_t number,
                      const writers::CtxValue& value) {
  writers::ContextImage image;
  EXPECT_TRUE(writers::DecodeContextImage(bytes, image));
  std::array<writers::CtxSection, 3> sections;
  for (size_t i = 0; i < sections.size(); ++i) {
    sections[i] = image.sections[i].value_or(writers::CtxSection{});
  }
  bool found = false;
  for (writers::CtxEntry& e : sections[section].entries) {
    if (e.number != number) continue;
    e.value = value;
    found = true;
  }
  EXPECT_TRUE(found) << "no property " << number << " in section " << section;
  return writers::EncodeContextImage(sections[0], sections[1], sections[2]);
}

#if !defined(_WIN32)
bool ChownToNobody(const fs::path& p) {
  const struct passwd* pw = ::getpwnam("nobody");
  return ::geteuid() == 0 && pw && ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}
#endif

struct Intruder {
  const char* name;
  // Changes the stale state so that what stands at the new names is not this download's
  // (or not provably); false when the row does not apply to the kind or this system.
  std::function<bool(const MigrationScenario&, const MigrationSetup&)> apply;
  // An eMule configuration is read with its temporary file's trailer: without a file to
  // read it from, it cannot be read (2), as when no context file stands there.
  bool emuleUnreadable = false;
};

// The data file the call is made for: its entry for BitTorrent.
const std::pair<fs::path, fs::path>& TaskData(const MigrationScenario& scenario,
                                               const MigrationSetup& m) {
  const auto& files = m.downloads[0].dataFiles;
  return scenario.name == "Bt" ? files[1] : files[0];
}

const Intruder kIntruders[] = {
    // Another download's context file, copied to this one's new name: another URL, another
    // ed2k hash, another torrent's info-hash.
    {"AnotherDownloadsContextFile",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       const fs::path& context = m.downloads[0].contextFile;
       const std::vector<uint8_t> bytes = qv::test::ReadFile(context);
       if (scenario.name == "Http") {
         qv::test::WriteFile(context, WithValue(bytes, 1, 1, writers::CtxValue::Str(
                                                                 "http://other.example/a.zip")));
       } else if (scenario.name == "Emule") {
         qv::test::WriteFile(context,
                             WithValue(bytes, 1, 2, writers::CtxValue::Str(std::string(16, 'x'))));
       } else {
         qv::test::WriteFile(context, WithValue(bytes, 1, 1,
                                                writers::CtxValue::Str(std::string(40, 'A'))));
       }
       return true;
     }},
    // The same URL (or hash) of another size.
    {"AnotherTotalSize",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       if (scenario.name == "Bt") return false;  // the torrent fixes its size
       const fs::path& context = m.downloads[0].contextFile;
       qv::test::WriteFile(context, WithValue(qv::test::ReadFile(context), 2, 2,
                                              writers::CtxValue::Int(123456789)));
       return true;
     }},
    // Other bytes under the legacy name than under the new one: the file there does not
    // count as moved, and its bytes may be the only ones the configuration describes.
    {"OtherBytesUnderTheLegacyName",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       const auto& [legacy, current] = TaskData(scenario, m);
       std::vector<uint8_t> bytes = qv::test::ReadFile(current);
       bytes.at(0) ^= 0x5A;  // the eMule trailer at the end stays readable
       qv::test::WriteFile(legacy, bytes);
       return true;
     }},
    // The data's new name holds nothing: the context file is no proof that it was moved.
    {"NothingAtTheDataNewName",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       fs::remove(TaskData(scenario, m).second);
       return true;
     },
     true},
#if !defined(_WIN32)
    {"FifoAtTheDataNewName",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       const fs::path& current = TaskData(scenario, m).second;
       fs::remove(current);
       return qv::test::MakeFifo(current);
     },
     true},
    {"LinkAtTheDataNewName",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       const fs::path& current = TaskData(scenario, m).second;
       const fs::path elsewhere = current.parent_path() / "elsewhere.bin";
       fs::rename(current, elsewhere);
       fs::create_symlink(elsewhere, current);
       return true;
     }},
    // Planted by another user in a shared folder (only the superuser can make the layout).
    {"ContextFileOfAnotherUser",
     [](const MigrationScenario&, const MigrationSetup& m) {
       return ChownToNobody(m.downloads[0].contextFile);
     }},
    {"DataOfAnotherUser",
     [](const MigrationScenario& scenario, const MigrationSetup& m) {
       return ChownToNobody(TaskData(scenario, m).second);
     }},
#endif
};

void PrintTo(const Intruder& i, std::ostream* os) {
  *os << i.name;
}

class StaleLegacyIntruderTest
    : public testing::TestWithParam<std::tuple<MigrationScenario, Intruder>> {};

// What stands at the new names is not provably this download's moved data and context: the
// configuration is not stale. Nothing is deleted or overwritten, and the call gives 3.
TEST_P(StaleLegacyIntruderTest, NothingIsDeletedOrOverwritten) {
  const auto& [scenario, intruder] = GetParam();
  qv::test::TempDir dir;
  std::string context;
  const MigrationSetup m = LayStaleState(scenario, dir.path(), context);
  if (!intruder.apply(scenario, m)) GTEST_SKIP() << "does not apply here";
  const qv::test::FullTree before = qv::test::SnapshotAll(dir.path());
  const bool unreadable = intruder.emuleUnreadable && scenario.name == "Emule";
  EXPECT_EQ(Call(m.tempPath, m.configDir).code, unreadable ? kLoadFailed : kRenameFailed);
  EXPECT_TRUE(qv::test::SnapshotAll(dir.path()) == before);
  EXPECT_TRUE(qv::test::Exists(m.downloads[0].legacyConfig));
}

INSTANTIATE_TEST_SUITE_P(StaleLegacy, StaleLegacyIntruderTest,
                         testing::Combine(testing::ValuesIn(kScenarios),
                                          testing::ValuesIn(kIntruders)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + std::string("_") +
                                  std::get<1>(info.param).name;
                         });

// The engine re-added a torrent whose first file an earlier call had moved, while the
// others still wait under their legacy names: the context file is this download's, but
// the configuration is not stale. Whichever entry's path the call is given, the remaining
// entries are migrated and the configuration's progress written.
TEST(StaleLegacy, PartlyMovedTorrentIsMigratedWhicheverPathIsPassed) {
  const MigrationScenario& bt = kScenarios[2];
  ASSERT_EQ(bt.name, "Bt");
  for (size_t passed = 0;; ++passed) {
    qv::test::TempDir dir;
    std::string context;
    std::vector<uint8_t> migrated;
    const MigrationSetup m = LayStaleState(bt, dir.path(), context, &migrated);
    const qv::test::DownloadFiles& d = m.downloads[0];
    if (passed == d.dataFiles.size()) break;
    SCOPED_TRACE("called with entry " + std::to_string(passed));
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < d.dataFiles.size(); ++i) {
      data.push_back(qv::test::ReadFile(d.dataFiles[i].second));
      if (i != 0) fs::rename(d.dataFiles[i].second, d.dataFiles[i].first);
    }

    EXPECT_EQ(Call(qv::test::U16(d.dataFiles[passed].first), m.configDir).code, kOk);
    for (size_t i = 0; i < d.dataFiles.size(); ++i) {
      EXPECT_FALSE(qv::test::Exists(d.dataFiles[i].first)) << i;
      EXPECT_EQ(qv::test::ReadFile(d.dataFiles[i].second), data[i]) << i;
    }
    EXPECT_FALSE(qv::test::Exists(d.legacyConfig));
    EXPECT_EQ(qv::test::ReadFile(d.contextFile), migrated);
  }
}

// A context file that is there but cannot be opened may be complete: nothing is changed
// and the call fails with 2 until it can be read.
#if defined(_WIN32)
TEST(StaleLegacy, ContextFileHeldExclusivelyIsNotOverwritten) {
  qv::test::TempDir dir;
  std::string context;
  const MigrationSetup m = LayStaleState(kScenarios[0], dir.path(), context);
  const qv::test::Tree before = qv::test::Snapshot(dir.path());
  const std::wstring name = m.downloads[0].contextFile.wstring();
  HANDLE held = ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Call(m.tempPath, m.configDir).code, kLoadFailed);
  ::CloseHandle(held);
  EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(dir.path())), "");
  EXPECT_EQ(Call(m.tempPath, m.configDir).code, kOk);
  EXPECT_FALSE(qv::test::Exists(m.downloads[0].legacyConfig));
}
#endif

// A context file that opens but is not complete (cut short, wrong digest) is no
// migration's: the legacy configuration is migrated over it, as before.
TEST(StaleLegacy, BrokenContextFileIsReplacedFromTheConfiguration) {
  for (const char* how : {"cut", "digest", "empty"}) {
    SCOPED_TRACE(how);
    qv::test::TempDir clean, dir;
    MigrationSetup m0, m;
    kScenarios[0].layout(clean.path(), m0);
    ASSERT_EQ(Call(m0.tempPath, m0.configDir).code, kOk);
    const qv::test::Tree expected = qv::test::Snapshot(clean.path());

    std::string context;
    m = LayStaleState(kScenarios[0], dir.path(), context);
    if (std::string(how) == "cut") context.resize(context.size() - 3);
    if (std::string(how) == "digest") context[10] ^= 0x5A;
    if (std::string(how) == "empty") context.clear();
    qv::test::WriteFile(m.downloads[0].contextFile, context);
    EXPECT_EQ(Call(m.tempPath, m.configDir).code, kOk);
    EXPECT_EQ(qv::test::DescribeTreeDifference(expected, qv::test::Snapshot(dir.path())), "");
  }
}

}  // namespace
}  // namespace qv::test
