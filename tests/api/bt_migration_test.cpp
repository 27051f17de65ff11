// BitTorrent downloads migrated end to end through the shared library, as a host calls
// it: any temporary file of the torrent leads to the same migration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#if defined(QV_HAVE_OPENSSL)
#include <openssl/sha.h>
#endif

#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/context_image.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::writers::BtSample;
using State = qv::writers::BtDownloadLayout::TempState;

// The sample with file 3 (readme.txt) missing and the others in their legacy form.
const std::vector<State> kSomeMissing = {State::kLegacy, State::kLegacy, State::kLegacy,
                                         State::kMissing};

BtSample Lay(const fs::path& root, const std::vector<State>& states) {
  BtSample s = qv::writers::MakeBtSample(root, states);
  EXPECT_TRUE(qv::writers::WriteBtSample(s));
  return s;
}

TEST(BtMigration, InfoHashNamingAgreesWithAnIndependentDigest) {
#if defined(QV_HAVE_OPENSSL)
  qv::test::TempDir dir;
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
  std::vector<qv::test::Tree> trees;
  for (size_t pick = 0; pick < 3; ++pick) {
    SCOPED_TRACE(pick);
    qv::test::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    const qv::writers::BtDownloadLayout& l = s.layout;
    const std::u16string temp = qv::test::U16(l.temps[pick].Legacy());
    const std::u16string cfgDir = qv::test::U16(l.configDir);

    qv::test::V2Result r = qv::test::CallV2(temp, cfgDir);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.taskType, 3u);
    EXPECT_TRUE(r.link.empty());
    EXPECT_EQ(r.torrentPath, qv::test::U16(l.torrentPath));

    // Every present temporary file moved, the missing one skipped; the context file
    // replaces the legacy configuration.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(qv::test::Exists(l.temps[i].Legacy())) << i;
      EXPECT_EQ(qv::test::ReadFile(l.temps[i].Current()),
                std::vector<uint8_t>(l.temps[i].content.begin(), l.temps[i].content.end()));
    }
    EXPECT_FALSE(qv::test::Exists(l.temps[3].Current()));
    EXPECT_FALSE(qv::test::Exists(l.LegacyConfig()));
    std::string why;
    EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(l.ContextFile()), &why)) << why;
    const qv::test::Tree after = qv::test::Snapshot(dir.path());

    // Again with the legacy path: the configuration is gone.
    qv::test::V2Result again = qv::test::CallV2(temp, cfgDir);
    EXPECT_EQ(again.code, 1);
    // With the current-form path: read back, the same answers, nothing changed.
    qv::test::V2Result current = qv::test::CallV2(qv::test::U16(l.temps[pick].Current()), cfgDir);
    EXPECT_EQ(current.code, 0);
    EXPECT_EQ(current.taskType, 3u);
    EXPECT_TRUE(current.link.empty());
    EXPECT_EQ(current.torrentPath, r.torrentPath);
    EXPECT_EQ(qv::test::DescribeTreeDifference(after, qv::test::Snapshot(dir.path())), "");
    trees.push_back(after);
  }
  for (size_t i = 1; i < trees.size(); ++i) {
    EXPECT_EQ(qv::test::DescribeTreeDifference(trees[0], trees[i]), "") << "path " << i;
  }
}

TEST(BtMigration, FilesAlreadyMovedAreLeftAlone) {
  qv::test::TempDir dir;
  // y.bin already under its new name; z.bin under both names (the new one counts).
  BtSample s = Lay(dir.path(), {State::kLegacy, State::kMoved, State::kBoth, State::kMissing});
  const qv::writers::BtDownloadLayout& l = s.layout;
  qv::test::V2Result r =
      qv::test::CallV2(qv::test::U16(l.temps[0].Legacy()), qv::test::U16(l.configDir));
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(qv::test::Exists(l.temps[0].Current()));
  EXPECT_TRUE(qv::test::Exists(l.temps[1].Current()));
  EXPECT_TRUE(qv::test::Exists(l.temps[2].Legacy()));  // the old one stays on disk
  EXPECT_TRUE(qv::test::Exists(l.temps[2].Current()));
  EXPECT_TRUE(qv::test::Exists(l.ContextFile()));
}

TEST(BtMigration, MissingTorrentOrConfigurationIsReported) {
  {
    SCOPED_TRACE("no torrent lists the file");
    qv::test::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    fs::remove(s.layout.torrentPath);
    qv::test::V2Result r = qv::test::CallV2(qv::test::U16(s.layout.temps[0].Legacy()),
                                            qv::test::U16(s.layout.configDir));
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(qv::test::Exists(s.layout.temps[0].Legacy()));
  }
  {
    SCOPED_TRACE("configuration missing");
    qv::test::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    fs::remove(s.layout.LegacyConfig());
    const qv::test::Tree before = qv::test::Snapshot(dir.path());
    qv::test::V2Result r = qv::test::CallV2(qv::test::U16(s.layout.temps[1].Legacy()),
                                            qv::test::U16(s.layout.configDir));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(dir.path())), "");
  }
  {
    SCOPED_TRACE("configuration corrupt");
    qv::test::TempDir dir;
    BtSample s = Lay(dir.path(), kSomeMissing);
    qv::test::WriteFile(s.layout.LegacyConfig(), std::string("\x00\x00\x00\x00garbage", 11));
    const qv::test::Tree before = qv::test::Snapshot(dir.path());
    qv::test::V2Result r = qv::test::CallV2(qv::test::U16(s.layout.temps[1].Legacy()),
                                            qv::test::U16(s.layout.configDir));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(dir.path())), "");
  }
}

// Torrents made by real tools over real files in nested folders, with the info-hash
// taken from transmission-show: the library must find, name and convert them exactly.
struct ToolCase {
  const char* name;
  const char* tool;
  std::string command;  // %IN% content folder, %OUT% torrent path
};

std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t p; (p = s.find(what)) != std::string::npos;) s.replace(p, what.size(), with);
  return s;
}

bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string HashOf(const fs::path& torrent, const fs::path& scratch) {
  const fs::path out = scratch / "show.txt";
  std::system(("transmission-show '" + torrent.string() + "' > '" + out.string() + "' 2>/dev/null")
                  .c_str());
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t p = line.find("Hash: ");
    if (p == std::string::npos) continue;
    std::string hex = line.substr(p + 6, 40);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }
  return {};
}

TEST(BtMigration, TorrentsMadeByRealTools) {
  const ToolCase cases[] = {
      {"mktorrent", "mktorrent", "mktorrent -l 15 -a http://t.example/announce -o '%OUT%' '%IN%'"},
      {"transmission-create", "transmission-create",
       "transmission-create -s 32 -t http://t.example/announce -o '%OUT%' '%IN%'"},
  };
  if (!HaveTool("transmission-show")) GTEST_SKIP() << "transmission-show is not installed";
  int ran = 0;
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!HaveTool(c.tool)) continue;
    ++ran;
    qv::test::TempDir dir;
    const fs::path content = dir / "content" / "album";
    const struct {
      const char* rel;
      size_t size;
    } files[] = {{"cd1/a.flac", 50000},
                 {"cd1/b.flac", 70000},
                 {"cd2/deep/c.flac", 10000},
                 {"cover.jpg", 3000}};
    for (const auto& f : files) {
      std::string bytes(f.size, '\0');
      for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + f.size) & 0xFF);
      qv::test::WriteFile(content / f.rel, bytes);
    }
    const fs::path made = dir / "made.torrent";
    const std::string cmd =
        Replace(Replace(c.command, "%IN%", content.string()), "%OUT%", made.string());
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    const std::string hex = HashOf(made, dir.path());
    ASSERT_EQ(hex.size(), 40u);

    // The download as the older engine left it: the .torrent in dl/album/, temporary
    // files beside it in the torrent's folders (cover.jpg's missing), the configuration
    // named after the hash. The verified ranges hold a.flac's bytes, the unverified b.flac's.
    const fs::path tdir = dir / "dl" / "album";
    fs::create_directories(tdir);
    fs::copy_file(made, tdir / "album.torrent");
    for (size_t i = 0; i < 3; ++i) {
      qv::test::WriteFile(tdir / (std::string(files[i].rel) + ".bt.np"),
                          std::string(1000 + i, 'x'));
    }
    // Content offsets by the tool's file order, read back from the migration's own
    // FileList below; here the ranges are placed by the order both tools use (sorted
    // paths): a.flac, b.flac, c.flac, cover.jpg.
    qv::writers::BtConfig cfg;
    cfg.totalSize = 133000;
    cfg.verifiedRanges = {{0, 50000}};
    cfg.unverifiedRanges = {{50000, 70000}};
    cfg.emptyResourceBlock = true;
    cfg.emptyCidBlock = true;
    qv::test::WriteFile(dir / "cfg" / (hex + ".bt.cfg"), qv::writers::WriteBtConfig(cfg));

    qv::test::V2Result r = qv::test::CallV2(qv::test::U16(tdir / "cd2" / "deep" / "c.flac.bt.np"),
                                            qv::test::U16(dir / "cfg"));
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.taskType, 3u);
    EXPECT_EQ(r.torrentPath, qv::test::U16(tdir / "album.torrent"));
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(qv::test::Exists(tdir / (std::string(files[i].rel) + ".bt.qvnp")))
          << files[i].rel;
    }

    qv::writers::ContextImage image;
    std::string why;
    ASSERT_TRUE(qv::writers::DecodeContextImage(
        qv::test::ReadFile(dir / "cfg" / (hex + ".qvbt.cfg")), image, &why))
        << why;
    ASSERT_TRUE(image.sections[1] && image.sections[2]);
    const auto* hexValue = image.sections[1]->Find(1);
    ASSERT_NE(hexValue, nullptr);
    EXPECT_EQ(hexValue->bytes, hex);
    const auto* fileList = image.sections[2]->Find(3);
    ASSERT_NE(fileList, nullptr);
    std::vector<std::string> names;
    for (const auto& item : fileList->items) names.push_back(item.items.at(0).bytes);
    EXPECT_EQ(names, (std::vector<std::string>{"a.flac", "b.flac", "c.flac", "cover.jpg"}));
    const auto* doneFiles = image.sections[1]->Find(3);
    ASSERT_NE(doneFiles, nullptr);
    ASSERT_EQ(doneFiles->items.size(), 1u);
    EXPECT_EQ(doneFiles->items[0].integer, 0);
    // Each whole-file range trimmed from its file's start: 12 and 17 blocks of 4 KiB.
    EXPECT_EQ(image.sections[2]->Find(5)->integer, 49152 + 69632);
  }
  if (ran == 0) GTEST_SKIP() << "neither mktorrent nor transmission-create is installed";
}

}  // namespace

}  // namespace qv::test
