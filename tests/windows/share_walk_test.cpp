// The .torrent search from a download on a network share, through QVReImport.dll. Wine
// cannot reach a share (a UNC name fails at once), so the walk's folders below the share
// are all empty here; what shows is where it ends: above the share's root lie "\\server\",
// "\\" and then "\", the root of the current drive, where a matching torrent would be
// taken for the download. The folder sequence itself is checked in the task-file tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "testkit/bt_cfg_writer.h"
#include "testkit/torrent_writer.h"

namespace {

namespace fs = std::filesystem;
using qvtest::U16;

TEST(ShareWalk, EndsAtTheShareRoot) {
  qvtest::TempDir dir;
  const std::string file = "qv-share-walk-" + std::to_string(::GetCurrentProcessId()) + ".bin";
  qv::testkit::TorrentRecipe recipe;
  recipe.name = file;
  const qv::testkit::BuiltTorrent torrent = qv::testkit::BuildTorrent(recipe);
  const std::string hash = qv::testkit::Sha1HexOf(torrent.InfoBytes());

  // The current drive is C:, and its root holds a torrent that lists the download's file.
  wchar_t previous[MAX_PATH * 4];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
  const fs::path decoy = fs::path(L"C:\\") / fs::path(file + ".torrent");
  qvtest::WriteFile(decoy, torrent.bytes);
  const fs::path cfg = dir.path() / (hash + ".bt.cfg");
  qvtest::WriteFile(cfg, qv::testkit::BuildBtCfg(qv::testkit::BtCfgRecipe{}));

  const std::u16string config = U16(dir.path());
  for (const std::u16string share :
       {u"\\\\qv-no-such-server\\share\\dl\\", u"\\\\?\\UNC\\qv-no-such-server\\share\\dl\\"}) {
    SCOPED_TRACE(qvtest::U8(share));
    const qvtest::V2Result r = qvtest::CallV2(share + U16(file) + u".bt.np", config);
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(qvtest::Exists(cfg));
  }
  ::SetCurrentDirectoryW(previous);
  fs::remove(decoy);
}

}  // namespace
