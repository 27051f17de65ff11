#include <cstdio>
#include <fstream>
#include <iostream>

#include "cli.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

bool WriteHttp(const fs::path& dir, const std::string& name, const std::string& url, uint64_t size,
               uint64_t receivedUpTo) {
  qv::writers::HttpConfig cfg = qv::writers::RealisticHttpConfig();
  cfg.url = url;
  cfg.fileSize = size;
  cfg.missing = {{receivedUpTo, size - receivedUpTo}};
  cfg.sources = {{url, {{0, receivedUpTo}}}};
  qv::writers::HttpSample out;
  return qv::writers::WriteHttpSample(dir, name, cfg, out, receivedUpTo);
}

bool WriteBytes(const fs::path& p, const void* data, size_t size, uint64_t at = 0) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // Data before the written bytes is left as a hole: the samples stay small on disk
  // whatever size the download claims.
  if (at) out.seekp(static_cast<std::streamoff>(at));
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// An eMule download part way through; its temporary file ends with the trailer that names
// the file's size and ed2k hash.
bool WriteEmule(const fs::path& dir, const std::string& name) {
  qv::writers::EmuleConfig cfg = qv::writers::RealisticEmuleConfig();
  std::array<uint8_t, 16> hash{};
  for (size_t i = 0; i < hash.size(); ++i)
    hash[i] = static_cast<uint8_t>(0x31 * (i + 1) + name.size());
  const std::string trailer = qv::writers::WriteEmuleTrailer(cfg.fileSize, hash);
  const std::string bytes = qv::writers::WriteEmuleConfig(cfg);
  return WriteBytes(dir / (name + ".emule.np"), trailer.data(), trailer.size(), cfg.fileSize) &&
         WriteBytes(dir / (name + ".emule.np.cfg"), bytes.data(), bytes.size());
}

// A multi-file BitTorrent download: the .torrent, a temporary file beside it for each file
// that received data (one in a subfolder; the cover has none yet), and the configuration
// named after the info-hash in the configuration folder.
bool WriteBt(const fs::path& dir, const fs::path& configDir, const std::string& name) {
  qv::writers::TorrentRecipe recipe;
  recipe.name = name;
  recipe.pieceLength = 262144;
  recipe.announce = "http://tracker.example.org/announce";
  recipe.files = {{{"01 intro.flac"}, 700000, {}, {}},
                  {{"cd2", "02 song.flac"}, 1200000, {}, {}},
                  {{"cover.jpg"}, 50000, {}, {}}};
  qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(recipe);
  fs::path folder = dir / name;
  std::error_code ec;
  fs::create_directories(folder / "cd2", ec);
  fs::path torrentPath = folder / (name + ".torrent");
  if (!WriteBytes(torrentPath, torrent.bytes.data(), torrent.bytes.size())) return false;
  qv::TorrentFile parsed;
  qv::TorrentInfo info;
  if (!parsed.Load(torrentPath.u16string()) || !parsed.ReadAll(info)) return false;

  qv::writers::BtConfig cfg;
  cfg.versionWords = {1, 0x00020003, 0, 0};
  cfg.totalSize = 1950000;
  cfg.afterTotalSize = 1;
  cfg.verifiedRanges = {{0, 524288}, {786432, 262144}};
  cfg.unverifiedRanges = {{1310720, 100000}};
  cfg.sources = {{"peer:198.51.100.7:6881", {{0, 262144}}, {}, {}, {}}};
  cfg.fileHashes = {{0, qv::writers::SeedHash(1)}};
  std::string bytes = qv::writers::WriteBtConfig(cfg);
  fs::create_directories(configDir, ec);
  std::string hex = qv::HexUpper(info.InfoHash);
  const char data = 0;
  return WriteBytes(folder / "01 intro.flac.bt.np", &data, 1, 699999) &&
         WriteBytes(folder / "cd2" / "02 song.flac.bt.np", &data, 1, 1199999) &&
         WriteBytes(configDir / (hex + ".bt.cfg"), bytes.data(), bytes.size());
}

// One set of downloads: HTTP, FTP, a realistic HTTP download with several sources and
// block hashes, an eMule download and a multi-file BitTorrent download.
bool WriteSet(const fs::path& dir, const fs::path& configDir, const std::string& tag) {
  qv::writers::HttpSample realistic;
  return WriteHttp(dir, "ubuntu.iso", "http://releases.example.com/ubuntu.iso", 4u << 20,
                   1u << 20) &&
         WriteHttp(dir, "notes.txt", "ftp://ftp.example.org/pub/notes.txt", 300000, 120000) &&
         qv::writers::WriteHttpSample(dir, "a.zip", qv::writers::RealisticHttpConfig(), realistic,
                                      1397152) &&
         WriteEmule(dir, "movie.avi") && WriteBt(dir, configDir, "album" + tag);
}

}  // namespace

int RunSample(const SampleOptions& options) {
  fs::path root = ArgumentPath(options.folder);
  std::error_code ec;
  // The sample's names are fixed: in a folder of real downloads they would replace the
  // user's files, and its configurations would sit among the real ones.
  for (const char* sub : {"downloads", "btconfig"}) {
    const fs::path p = root / sub;
    if (fs::exists(p, ec) && !(fs::is_directory(p, ec) && fs::is_empty(p, ec) && !ec)) {
      PrintError(p.string(),
                 "exists and is not empty; sample writes only into new or empty folders");
      return kExitUsage;
    }
  }
  fs::create_directories(root / "downloads", ec);
  if (ec) {
    PrintError(options.folder, "cannot create: " + ec.message());
    return kExitUsage;
  }
  fs::path config = root / "btconfig";
  fs::create_directories(config, ec);
  for (unsigned i = 0; i < options.copies; ++i) {
    fs::path dir = root / "downloads";
    std::string tag;
    if (options.copies > 1) {
      char name[32];
      std::snprintf(name, sizeof name, "set-%04u", i);
      dir /= name;
      // Each set's torrent differs (its name), so each has its own configuration file.
      tag = name + 3;
    }
    fs::create_directories(dir, ec);
    if (!WriteSet(dir, config, tag)) {
      PrintError(dir.string(), "cannot write the sample downloads");
      return kExitUsage;
    }
  }
  std::cout << "Sample downloads written to " << (root / "downloads").string() << "\n"
            << "Migrate them with:\n  qvreimport scan " << (root / "downloads").string()
            << " --config-dir " << config.string() << "\n";
  return 0;
}

}  // namespace qvtool
