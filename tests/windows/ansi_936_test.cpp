// Under the ANSI code page of a Chinese Windows (936): code page 0 is GBK, so a torrent
// name in GBK that declares no encoding still converts when detection gives no answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "text/text.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

const std::string kGbk = "\xD6\xD0\xCE\xC4\xB5\xE7\xD3\xB0";  // 中文电影
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE7\x94\xB5\xE5\xBD\xB1";

class Ansi936Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anything else means the locale was not set up, and every check below would pass or
    // fail for the wrong reason.
    ASSERT_EQ(::GetACP(), 936u);
  }
};

TEST_F(Ansi936Test, CodePageZeroIsGbk) {
  std::u16string wide;
  ASSERT_TRUE(qv::platform::MultiByteToWide(0, kGbk.data(), kGbk.size(), wide));
  EXPECT_EQ(wide, u"中文电影");
  std::string ansi;
  ASSERT_TRUE(qv::platform::WideToAnsi(wide.data(), wide.size(), ansi));
  EXPECT_EQ(ansi, kGbk);
}

// Declared GBK converts without detection; undeclared falls to the detector, and when it
// has no answer (Wine's MLang never has one) to code page 0, which is GBK here too.
TEST_F(Ansi936Test, GbkTorrentNamesConvert) {
  EXPECT_EQ(qv::NameToUtf8(kGbk, 936), kUtf8);
  EXPECT_EQ(qv::NameToUtf8(kGbk, -1), kUtf8);
  // Declared UTF-8 is taken as it is, whatever the ANSI code page.
  EXPECT_EQ(qv::NameToUtf8(kGbk, 65001), kGbk);
}

// Through the DLL: a torrent without "encoding" whose names are GBK. Its temporary files
// carry the Chinese names, so the torrent is found, and every file moved, only when the
// names convert to the same text.
TEST_F(Ansi936Test, MigratesTorrentWithUndeclaredGbkNames) {
  namespace fs = std::filesystem;
  using qv::test::U16;
  qv::test::TempDir root;
  const std::string first = "\xB5\xDA\xD2\xBB\xB2\xBF.mkv";  // 第一部.mkv
  const std::string second = "\xD7\xD6\xC4\xBB.srt";         // 字幕.srt
  qv::writers::TorrentRecipe desc;
  desc.name = kGbk;
  desc.pieceLength = 4096;
  desc.files = {{{first}, 5000, {}, {}}, {{"sub", second}, 3000, {}, {}}};
  const qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(desc);

  const fs::path folder = root.path() / fs::path(U16(kUtf8));
  qv::writers::BtDownloadLayout layout;
  layout.torrentPath = folder / "m.torrent";
  layout.torrentBytes = torrent.bytes;
  layout.configDir = root.path() / "cfg";
  qv::writers::BtConfig cfg;
  cfg.totalSize = 8000;
  cfg.bitCount = 2;
  cfg.bitmap = std::string(1, '\x01');
  cfg.unverifiedRanges = {{4096, 8000 - 4096}};
  layout.cfgBytes = qv::writers::WriteBtConfig(cfg);
  ASSERT_TRUE(qv::writers::WriteBtDownload(layout, torrent.infoOffset, torrent.infoLength));
  const fs::path firstTemp = folder / fs::path(u"第一部.mkv.bt.np");
  const fs::path secondTemp = folder / "sub" / fs::path(u"字幕.srt.bt.np");
  qv::test::WriteFile(firstTemp, "first");
  qv::test::WriteFile(secondTemp, "second");

  qv::test::V2Result r = qv::test::CallV2(U16(secondTemp), U16(layout.configDir));
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 3u);
  EXPECT_EQ(r.torrentPath, U16(layout.torrentPath));
  EXPECT_EQ(qv::test::ReadFile(folder / fs::path(u"第一部.mkv.bt.qvnp")),
            std::vector<uint8_t>({'f', 'i', 'r', 's', 't'}));
  EXPECT_TRUE(qv::test::Exists(folder / "sub" / fs::path(u"字幕.srt.bt.qvnp")));
  EXPECT_FALSE(qv::test::Exists(firstTemp));
  EXPECT_FALSE(qv::test::Exists(secondTemp));
  EXPECT_FALSE(qv::test::Exists(layout.LegacyConfig()));
  EXPECT_TRUE(qv::test::Exists(layout.ContextFile()));
}

}  // namespace

}  // namespace qv::test
