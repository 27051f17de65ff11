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
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(ShareWalk, EndsAtTheShareRoot) {
  qv::test::TempDir dir;
  const std::string file = "qv-share-walk-" + std::to_string(::GetCurrentProcessId()) + ".bin";
  qv::writers::TorrentRecipe recipe;
  recipe.name = file;
  const qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(recipe);
  const std::string hash = qv::writers::Sha1HexOf(torrent.InfoBytes());

  // The current drive is C:, and its root holds a torrent that lists the download's file.
  wchar_t previous[MAX_PATH * 4];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.path().c_str()));
  const fs::path decoy = fs::path(L"C:\\") / fs::path(file + ".torrent");
  qv::test::WriteFile(decoy, torrent.bytes);
  const fs::path cfg = dir.path() / (hash + ".bt.cfg");
  qv::test::WriteFile(cfg, qv::writers::WriteBtConfig(qv::writers::BtConfig{}));

  const std::u16string config = U16(dir.path());
  for (const std::u16string share :
       {u"\\\\qv-no-such-server\\share\\dl\\", u"\\\\?\\UNC\\qv-no-such-server\\share\\dl\\"}) {
    SCOPED_TRACE(qv::test::U8(share));
    const qv::test::V2Result r = qv::test::CallV2(share + U16(file) + u".bt.np", config);
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(qv::test::Exists(cfg));
  }
  ::SetCurrentDirectoryW(previous);
  fs::remove(decoy);
}

}  // namespace

}  // namespace qv::test
