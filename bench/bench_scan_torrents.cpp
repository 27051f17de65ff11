// scan_5000_torrents_vs_1000: `scan --dry-run` of one folder of 5,000 BitTorrent
// downloads, each its own .torrent and temporary file side by side, against the same scan
// of a folder of 1,000. Five times the downloads is five times the work when each torrent
// is read once; a search that reads the torrents above the one it wants for every
// download makes it twenty-five times. Each side is timed 3 times, alternating, and the
// medians are compared; the trees are written once, outside the timing (a dry run
// changes nothing).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "crypto/sha1.h"
#include "writers/bt_config_writer.h"
#include "tool_timing.h"
#include "writers/torrent_writer.h"

namespace {

namespace fs = std::filesystem;

using qv::test::Quote;

bool WriteAll(const fs::path& p, const std::string& bytes) {
  std::FILE* f = std::fopen(p.string().c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// n torrents of one file each in root/downloads, their legacy configurations in
// root/btconfig.
bool MakeTree(const fs::path& root, unsigned n) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "downloads", ec);
  fs::create_directories(root / "btconfig", ec);
  if (ec) return false;
  static const char* kDigits = "0123456789ABCDEF";
  for (unsigned i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%05u", i);
    qv::writers::TorrentRecipe recipe;
    recipe.name = std::string("album-") + name;
    recipe.pieceLength = 16384;
    recipe.files = {{{std::string("track-") + name + ".flac"}, 40000, {}, {}},
                    {{"cover.jpg"}, 3000, {}, {}}};
    const qv::writers::BuiltTorrent t = qv::writers::BuildTorrent(recipe);
    const std::string info = t.InfoBytes();
    const qv::Sha1::Digest d = qv::Sha1::Of(info.data(), info.size());
    std::string hex;
    for (uint8_t b : d) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    qv::writers::BtConfig cfg;
    cfg.totalSize = 43000;
    cfg.verifiedRanges = {{0, 16384}};
    cfg.emptyResourceBlock = true;
    cfg.emptyCidBlock = true;
    if (!WriteAll(root / "downloads" / (recipe.name + ".torrent"), t.bytes) ||
        !WriteAll(root / "downloads" / (std::string("track-") + name + ".flac.bt.np"),
                  std::string(16384, 'd')) ||
        !WriteAll(root / "btconfig" / (hex + ".bt.cfg"), qv::writers::WriteBtConfig(cfg))) {
      return false;
    }
  }
  return std::system("sync") == 0;
}

// Milliseconds of one dry run over root, or a negative value when it did not report
// every download as one it would migrate.
double TimedDryRun(const std::string& tool, const fs::path& root, unsigned n) {
  const fs::path out = root / "out.txt";
  const std::string cmd = Quote(tool) + " scan " + Quote(root / "downloads") + " --config-dir " +
                          Quote(root / "btconfig") + " --dry-run --jobs 1 --json >" + Quote(out) +
                          " 2>/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  const auto end = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(out.string().c_str(), "rb");
  unsigned lines = 0, would = 0;
  if (f) {
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      ++lines;
      would += line.find("\"action\":\"would-migrate\"") != std::string::npos;
      line.clear();
    }
    std::fclose(f);
  }
  if (status != 0 || lines != n || would != n) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main() {
#ifndef QV_TOOL
  std::printf("scan_5000_torrents_vs_1000: the qvreimport tool is not built\n");
  return 0;
#else
  const fs::path work =
      fs::temp_directory_path() / ("qvbench-torrents-" + std::to_string(std::random_device{}()));
  const fs::path small = work / "1000", large = work / "5000";
  if (!MakeTree(small, 1000) || !MakeTree(large, 5000)) {
    std::printf("scan_5000_torrents_vs_1000: the trees could not be written\n");
    return 1;
  }
  double sm = 0, lm = 0;
  const bool ok = qv::test::AlternatingMedians(
      [&](bool big) {
        return big ? TimedDryRun(QV_TOOL, large, 5000) : TimedDryRun(QV_TOOL, small, 1000);
      },
      sm, lm);
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!ok) {
    std::printf("scan_5000_torrents_vs_1000: a scan failed\n");
    return 1;
  }
  std::printf("scan --dry-run of one folder of torrents: 1000 in %.0f ms, 5000 in %.0f ms "
              "(medians of 3)\n",
              sm, lm);
  std::printf("ratio scan_5000_torrents_vs_1000: %.3f\n", lm / sm);
  return 0;
#endif
}
