#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/download_names.h"
#include "cli.h"
#include "crypto/sha1.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

// name with one of a download's suffixes, as the engine names its files.
std::string Suffixed(const std::string& name, std::u16string_view suffix) {
  return name + ToU8(qv::Dotted(u"", suffix));
}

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
  return WriteBytes(dir / Suffixed(name, qv::SuffixesOf(qv::kKindEmule).legacyTemp), trailer.data(),
                    trailer.size(), cfg.fileSize) &&
         WriteBytes(dir / Suffixed(name, qv::SuffixesOf(qv::kKindEmule).legacyConfig), bytes.data(),
                    bytes.size());
}

// A multi-file BitTorrent download: the .torrent, a temporary file beside it for each file
// that received data (one in a subfolder; the cover has none yet), and the configuration
// named after the info-hash in the configuration folder. The content is synthetic but
// the torrent's piece hashes are those of it, and every byte the configuration says was
// received is written: verify finds the download sound. The rest are holes.
bool WriteBt(const fs::path& dir, const fs::path& configDir, const std::string& name) {
  constexpr uint64_t kPiece = 65536;
  const std::vector<std::pair<fs::path, uint64_t>> layout = {
      {"01 intro.flac", 700000}, {fs::path("cd2") / "02 song.flac", 1200000}, {"cover.jpg", 50000}};
  const uint64_t total = 1950000;
  // Received: pieces 0-1 and 12 checked, and 20,000 bytes not checked yet.
  const std::vector<std::pair<uint64_t, uint64_t>> verified = {{0, 2 * kPiece},
                                                               {12 * kPiece, kPiece}};
  const std::pair<uint64_t, uint64_t> unverified = {1310720, 20000};
  const std::string content = qv::writers::SampleTempContent(total);
  std::string pieces;
  for (uint64_t at = 0; at < total; at += kPiece) {
    const qv::Sha1::Digest d =
        qv::Sha1::Of(content.data() + at, static_cast<size_t>(std::min(kPiece, total - at)));
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  qv::writers::TorrentRecipe recipe;
  recipe.name = name;
  recipe.pieceLength = static_cast<int64_t>(kPiece);
  recipe.pieces = pieces;
  recipe.announce = "http://tracker.example.org/announce";
  recipe.files = {{{"01 intro.flac"}, 700000, {}, {}},
                  {{"cd2", "02 song.flac"}, 1200000, {}, {}},
                  {{"cover.jpg"}, 50000, {}, {}}};
  qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(recipe);
  fs::path folder = dir / name;
  std::error_code ec;
  fs::create_directories(folder / "cd2", ec);
  fs::path torrentPath = folder / (name + ToU8(std::u16string(qv::kTorrentSuffix)));
  if (!WriteBytes(torrentPath, torrent.bytes.data(), torrent.bytes.size())) return false;
  qv::TorrentFile parsed;
  qv::TorrentInfo info;
  if (!parsed.Load(torrentPath.u16string()) || !parsed.ReadAll(info)) return false;

  qv::writers::BtConfig cfg;
  cfg.versionWords = {1, 0x00020003, 0, 0};
  cfg.totalSize = total;
  cfg.afterTotalSize = 1;
  for (const auto& [off, len] : verified) cfg.verifiedRanges.push_back({off, len});
  cfg.unverifiedRanges = {{unverified.first, unverified.second}};
  cfg.sources = {{"peer:198.51.100.7:6881", {{0, kPiece}}, {}, {}, {}}};
  cfg.fileHashes = {{0, qv::writers::SeedHash(1)}};
  std::string bytes = qv::writers::WriteBtConfig(cfg);
  fs::create_directories(configDir, ec);
  std::string hex = qv::HexUpper(info.InfoHash);
  // The two files that received data, at their full length, holding what was received.
  std::vector<std::pair<uint64_t, uint64_t>> received = verified;
  received.push_back(unverified);
  uint64_t offset = 0;
  for (size_t i = 0; i < 2; ++i) {
    const auto& [rel, length] = layout[i];
    const fs::path temp = folder / Suffixed(rel.string(), qv::SuffixesOf(qv::kKindBt).legacyTemp);
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      for (const auto& [off, len] : received) {
        const uint64_t from = std::max(off, offset), to = std::min(off + len, offset + length);
        if (from >= to) continue;
        out.seekp(static_cast<std::streamoff>(from - offset));
        out.write(content.data() + from, static_cast<std::streamsize>(to - from));
      }
      if (!out) return false;
    }
    fs::resize_file(temp, length, ec);
    if (ec) return false;
    offset += length;
  }
  return WriteBytes(configDir / Suffixed(hex, qv::SuffixesOf(qv::kKindBt).legacyConfig),
                    bytes.data(), bytes.size());
}

// One set of downloads: HTTP, FTP, a realistic HTTP download with several sources and
// block hashes, an eMule download and a multi-file BitTorrent download.
bool WriteSet(const fs::path& dir, const fs::path& configDir, const std::string& tag) {
  qv::writers::HttpSample realistic;
  const qv::writers::HttpConfig a = qv::writers::RealisticHttpConfig();
  std::error_code ec;
  // Its received ranges run to the end of the file: the file is that long, the part
  // past the bytes written a hole.
  return WriteHttp(dir, "ubuntu.iso", "http://releases.example.com/ubuntu.iso", 4u << 20,
                   1u << 20) &&
         WriteHttp(dir, "notes.txt", "ftp://ftp.example.org/pub/notes.txt", 300000, 120000) &&
         qv::writers::WriteHttpSample(dir, "a.zip", a, realistic, 1397152) &&
         (fs::resize_file(realistic.tempPath, a.fileSize, ec), !ec) &&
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
  const std::string scan =
      "qvreimport scan " + (root / "downloads").string() + " --config-dir " + config.string();
  std::cout << "Sample downloads written to " << (root / "downloads").string() << "\n"
            << "Their content is synthetic (holes where nothing was received); what their\n"
            << "configurations claim is true of it, so verify finds them sound once migrated.\n"
            << "See what a migration would do (nothing is changed):\n  " << scan
            << " --dry-run\n"
            << "Migrate them, keeping a way back (qvreimport rollback undoes the run):\n  " << scan
            << " --backup " << (root / "backup").string() << "\n"
            << "Then check the result:\n  qvreimport verify " << (root / "downloads").string()
            << " --config-dir " << config.string() << "\n";
  return 0;
}

}  // namespace qvtool
