// Many different downloads migrated at once through the exported functions, as a host
// that imports a whole queue on a thread pool does: every call must give what the same
// call gives alone, and leave the same bytes on disk. The BitTorrent downloads carry
// undeclared non-ASCII file names, so the first calls race to create the shared charset
// detector; this test must stay clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace qv::writers;

constexpr size_t kDownloads = 256;
constexpr size_t kThreads = 16;

struct Call {
  std::u16string tempPath, configDir;
};

// "电影合集" in UTF-8, used for HTTP/FTP and eMule file names on disk.
const std::string kCjkUtf8 = "\xe7\x94\xb5\xe5\xbd\xb1\xe5\x90\x88\xe9\x9b\x86";
// GBK bytes of file names inside the torrents, with no "encoding" key: the reader has to
// detect their charset.
const std::string kGbkNames[] = {"\xb5\xe7\xd3\xb0\xba\xcf\xbc\xaf\xb5\xda\xd2\xbb\xb2\xbf.mkv",
                                 "\xd6\xd0\xce\xc4\xd7\xd6\xc4\xbb.srt",
                                 "\xce\xd2\xb5\xc4\xd2\xf4\xc0\xd6.mp3"};

Call LayHttp(const fs::path& dir, size_t i) {
  HttpConfig cfg = RealisticHttpConfig();
  cfg.url = "http://example.com/files/" + std::to_string(i) + ".zip";
  cfg.fileSize += i * 4096;
  HttpSample s;
  EXPECT_TRUE(WriteHttpSample(dir, kCjkUtf8 + std::to_string(i) + ".zip", cfg, s, 3000 + i));
  return {qv::test::U16(s.tempPath), qv::test::U16(dir)};
}

Call LayEmule(const fs::path& dir, size_t i) {
  EmuleConfig cfg;
  cfg.fileSize = 9000 + i;
  cfg.unverifiedRanges = {{0, 4096}, {8192, 100}};
  cfg.sources = {{"ed2k-peer-" + std::to_string(i), {{0, 4096}}, 0, {}}};
  cfg.name = kCjkUtf8 + std::to_string(i) + ".avi";
  std::array<uint8_t, 16> hash{};
  for (size_t k = 0; k < hash.size(); ++k) hash[k] = static_cast<uint8_t>(i * 31 + k);
  const fs::path temp =
      dir / fs::path(std::u8string(cfg.name.begin(), cfg.name.end()) + u8".emule.np");
  fs::create_directories(dir);
  EXPECT_TRUE(WriteEmuleTempFile(temp, EmuleSampleContent(cfg.fileSize), cfg.fileSize, hash));
  qv::test::WriteFile(fs::path(temp.native() + fs::path(".cfg").native()), WriteEmuleConfig(cfg));
  return {qv::test::U16(temp), qv::test::U16(dir)};
}

// A multi-file torrent "movie<i>" in its own folder: x.bin (its temporary file beside the
// .torrent) and two files with
// GBK names whose temporary files are missing, so the call converts names it never finds
// on disk. All BitTorrent configurations share one folder.
Call LayBt(const fs::path& dir, const fs::path& cfgDir, size_t i) {
  TorrentRecipe recipe;
  recipe.name = "movie" + std::to_string(i);
  recipe.pieceLength = 4096;
  const int64_t first = 5000 + static_cast<int64_t>(i);
  recipe.files = {{{"x.bin"}, first, {}, {}},
                  {{"sub", kGbkNames[i % 3]}, 3000, {}, {}},
                  {{kGbkNames[(i + 1) % 3]}, 200, {}, {}}};
  BuiltTorrent t = BuildTorrent(recipe);

  BtDownloadLayout l;
  l.torrentPath = dir / recipe.name / "m.torrent";
  l.torrentBytes = t.bytes;
  l.configDir = cfgDir;
  BtConfig cfg;
  cfg.totalSize = static_cast<uint64_t>(first) + 3200;
  cfg.bitCount = static_cast<uint32_t>((cfg.totalSize + 4095) / 4096);
  cfg.bitmap = std::string("\x01\x00", 2);
  cfg.verifiedRanges = {{0, 4096}};
  cfg.unverifiedRanges = {{4096, cfg.totalSize - 4096}};
  BtSource peer;
  peer.key = "203.0.113." + std::to_string(i % 250) + ":6881";
  peer.ranges = {{0, 4096}};
  cfg.sources = {peer};
  l.cfgBytes = WriteBtConfig(cfg);
  BtDownloadLayout::Temp x;
  x.stem = dir / recipe.name / "x.bin";
  x.content = std::string(1000 + i, 'x');
  l.temps.push_back(x);
  EXPECT_TRUE(WriteBtDownload(l, t.infoOffset, t.infoLength));
  return {qv::test::U16(x.Legacy()), qv::test::U16(cfgDir)};
}

std::vector<Call> LayAll(const fs::path& root) {
  std::vector<Call> calls;
  for (size_t i = 0; i < kDownloads; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i));
    switch (i % 3) {
      case 0:
        calls.push_back(LayHttp(dir, i));
        break;
      case 1:
        calls.push_back(LayEmule(dir, i));
        break;
      default:
        calls.push_back(LayBt(dir, root / "cfg", i));
        break;
    }
  }
  return calls;
}

void Wipe(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
}

bool Same(const qv::test::V2Result& a, const qv::test::V2Result& b) {
  return a.code == b.code && a.recordGiven == b.recordGiven && a.taskType == b.taskType &&
         a.linkNull == b.linkNull && a.torrentNull == b.torrentNull && a.textNull == b.textNull &&
         a.link == b.link && a.torrentPath == b.torrentPath && a.httpText == b.httpText &&
         a.httpFlag == b.httpFlag;
}

TEST(Concurrency, ParallelMigrationsMatchOneByOne) {
  qv::test::TempDir root;

  // In parallel first, while the charset detector does not exist yet in this process.
  std::vector<Call> calls = LayAll(root.path());
  const qv::test::Tree before = qv::test::Snapshot(root.path());
  std::vector<qv::test::V2Result> parallel(kDownloads);
  std::atomic<size_t> next{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < kThreads; ++t) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (size_t i; (i = next.fetch_add(1)) < kDownloads;) {
        parallel[i] = qv::test::CallV2(calls[i].tempPath, calls[i].configDir);
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& t : pool) t.join();
  const qv::test::Tree afterParallel = qv::test::Snapshot(root.path());

  // The same downloads at the same paths, one by one.
  Wipe(root.path());
  calls = LayAll(root.path());
  ASSERT_EQ(qv::test::DescribeTreeDifference(before, qv::test::Snapshot(root.path())), "");
  size_t migrated[4] = {};
  for (size_t i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE(qv::test::U8(calls[i].tempPath));
    qv::test::V2Result alone = qv::test::CallV2(calls[i].tempPath, calls[i].configDir);
    ASSERT_EQ(alone.code, 0);
    ASSERT_LT(alone.taskType, 4u);
    ++migrated[alone.taskType];
    EXPECT_TRUE(Same(alone, parallel[i])) << "parallel call gave code " << parallel[i].code;
  }
  EXPECT_EQ(migrated[1] + migrated[2] + migrated[3], kDownloads);
  EXPECT_GT(migrated[1], 0u);
  EXPECT_GT(migrated[2], 0u);
  EXPECT_GT(migrated[3], 0u);
  const qv::test::Tree afterSequential = qv::test::Snapshot(root.path());
  EXPECT_EQ(qv::test::DescribeTreeDifference(afterSequential, afterParallel), "");
  // Every download moved: no legacy configuration is left anywhere.
  for (const auto& [path, bytes] : afterSequential) {
    EXPECT_FALSE(path.ends_with(".np.cfg") || path.ends_with(".bt.cfg")) << path;
  }
}

}  // namespace

}  // namespace qv::test
