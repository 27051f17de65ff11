// BitTorrent downloads migrated end to end through the shared library, as a host calls
// it: any temporary file of the torrent leads to the same migration.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#if defined(QV_HAVE_OPENSSL)
#include <openssl/sha.h>
#endif

#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "testkit/bt_cfg_writer.h"

namespace {

namespace fs = std::filesystem;
using qv::testkit::BtSample;
using State = qv::testkit::BtDownloadLayout::TempState;

// The sample with file 3 (readme.txt) missing and the others in their legacy form.
const std::vector<State> kSomeMissing = {State::kLegacy, State::kLegacy, State::kLegacy,
                                         State::kMissing};

BtSample Lay(const fs::path& root, const std::vector<State>& states) {
  BtSample s = qv::testkit::MakeBtSample(root, states);
  EXPECT_TRUE(qv::testkit::WriteBtSample(s));
  return s;
}

TEST(BtMigration, InfoHashNamingAgreesWithAnIndependentDigest) {
#if defined(QV_HAVE_OPENSSL)
  qvtest::TempDir dir;
  BtSample s = Lay(dir.path(), kSomeMissing);
  const std::string info = s.layout.torrentBytes.substr(s.infoOffset, s.infoLength);
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), d);
  std::string hex;
  for (unsigned char b : d) {
    static const char* kDigits = "0123456789ABCDEF";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  EXPECT_EQ(s.layout.infoHashHex, hex);
#else
  GTEST_SKIP() << "no independent SHA-1 in this build";
#endif
}

TEST(BtMigration, EveryTemporaryPathGivesTheSameFinalTree) {
  std::vector<qvtest::Tree> trees;
  for (size_t pick = 0; pick < 3; ++pick) {
    SCOPED_TRACE(pick);
    qvtest::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    const qv::testkit::BtDownloadLayout& l = s.layout;
    const std::u16string temp = qvtest::U16(l.temps[pick].Legacy());
    const std::u16string cfgDir = qvtest::U16(l.configDir);

    qvtest::V2Result r = qvtest::CallV2(temp, cfgDir);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.taskType, 3u);
    EXPECT_TRUE(r.link.empty());
    EXPECT_EQ(r.torrentPath, qvtest::U16(l.torrentPath));

    // Every present temporary file moved, the missing one skipped; the context file
    // replaces the legacy configuration.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(qvtest::Exists(l.temps[i].Legacy())) << i;
      EXPECT_EQ(qvtest::ReadFile(l.temps[i].Current()),
                std::vector<uint8_t>(l.temps[i].content.begin(), l.temps[i].content.end()));
    }
    EXPECT_FALSE(qvtest::Exists(l.temps[3].Current()));
    EXPECT_FALSE(qvtest::Exists(l.LegacyConfig()));
    std::string why;
    EXPECT_TRUE(qvtest::IsCompleteContextFile(qvtest::ReadFile(l.ContextFile()), &why)) << why;
    const qvtest::Tree after = qvtest::SnapshotTree(dir.path());

    // Again with the legacy path: the configuration is gone.
    qvtest::V2Result again = qvtest::CallV2(temp, cfgDir);
    EXPECT_EQ(again.code, 1);
    // With the current-form path: read back, the same answers, nothing changed.
    qvtest::V2Result current = qvtest::CallV2(qvtest::U16(l.temps[pick].Current()), cfgDir);
    EXPECT_EQ(current.code, 0);
    EXPECT_EQ(current.taskType, 3u);
    EXPECT_TRUE(current.link.empty());
    EXPECT_EQ(current.torrentPath, r.torrentPath);
    EXPECT_EQ(qvtest::DescribeTreeDifference(after, qvtest::SnapshotTree(dir.path())), "");
    trees.push_back(after);
  }
  for (size_t i = 1; i < trees.size(); ++i) {
    EXPECT_EQ(qvtest::DescribeTreeDifference(trees[0], trees[i]), "") << "path " << i;
  }
}

TEST(BtMigration, FilesAlreadyMovedAreLeftAlone) {
  qvtest::TempDir dir;
  // y.bin already under its new name; z.bin under both names (the new one counts).
  BtSample s = Lay(dir.path(), {State::kLegacy, State::kMoved, State::kBoth, State::kMissing});
  const qv::testkit::BtDownloadLayout& l = s.layout;
  qvtest::V2Result r = qvtest::CallV2(qvtest::U16(l.temps[0].Legacy()), qvtest::U16(l.configDir));
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(qvtest::Exists(l.temps[0].Current()));
  EXPECT_TRUE(qvtest::Exists(l.temps[1].Current()));
  EXPECT_TRUE(qvtest::Exists(l.temps[2].Legacy()));  // the old one stays on disk
  EXPECT_TRUE(qvtest::Exists(l.temps[2].Current()));
  EXPECT_TRUE(qvtest::Exists(l.ContextFile()));
}

TEST(BtMigration, MissingTorrentOrConfigurationIsReported) {
  {
    SCOPED_TRACE("no torrent lists the file");
    qvtest::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    fs::remove(s.layout.torrentPath);
    qvtest::V2Result r =
        qvtest::CallV2(qvtest::U16(s.layout.temps[0].Legacy()), qvtest::U16(s.layout.configDir));
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(qvtest::Exists(s.layout.temps[0].Legacy()));
  }
  {
    SCOPED_TRACE("configuration missing");
    qvtest::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    fs::remove(s.layout.LegacyConfig());
    const qvtest::Tree before = qvtest::SnapshotTree(dir.path());
    qvtest::V2Result r =
        qvtest::CallV2(qvtest::U16(s.layout.temps[1].Legacy()), qvtest::U16(s.layout.configDir));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(qvtest::DescribeTreeDifference(before, qvtest::SnapshotTree(dir.path())), "");
  }
  {
    SCOPED_TRACE("configuration corrupt");
    qvtest::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    qvtest::WriteFile(s.layout.LegacyConfig(), std::string("\x00\x00\x00\x00garbage", 11));
    const qvtest::Tree before = qvtest::SnapshotTree(dir.path());
    qvtest::V2Result r =
        qvtest::CallV2(qvtest::U16(s.layout.temps[1].Legacy()), qvtest::U16(s.layout.configDir));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(qvtest::DescribeTreeDifference(before, qvtest::SnapshotTree(dir.path())), "");
  }
}

}  // namespace
