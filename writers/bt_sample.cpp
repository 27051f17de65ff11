/*
 * Builds a sample download in memory and lays it out on disk. MakeBtSample touches no files;
 * WriteBtSample hands the layout to WriteBtDownload, which computes the info-hash that names the
 * configuration file, and then adds the extra torrents and folders. A failed file write makes the
 * result false, but the remaining writes are still tried.
 */
#include "writers/bt_sample.h"

#include <fstream>
#include <system_error>

#include "crypto/sha1.h"
#include "writers/bt_config_writer.h"
#include "writers/torrent_writer.h"

namespace qv::writers {

std::string Sha1HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const Sha1::Digest d = Sha1::Of(bytes.data(), bytes.size());
  std::string hex;
  for (uint8_t b : d) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

namespace {

// Replaces an existing file. An error creating the folders is not checked here, since opening the
// file then fails and the stream state reports it.
bool WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool WriteBtDownload(BtDownloadLayout& layout, size_t infoOffset, size_t infoLength) {
  // Checked before anything is written: substr would throw on an offset past the end and silently
  // shorten a length that runs over it.
  if (infoOffset + infoLength > layout.torrentBytes.size()) return false;
  // Must come before LegacyConfig(), which builds the file name from infoHashHex.
  layout.infoHashHex = Sha1HexOf(layout.torrentBytes.substr(infoOffset, infoLength));
  bool ok = WriteAll(layout.torrentPath, layout.torrentBytes);
  // The write stands left of && so that it runs even when an earlier one failed.
  ok = WriteAll(layout.LegacyConfig(), layout.cfgBytes) && ok;
  using State = BtDownloadLayout::TempState;
  for (const BtDownloadLayout::Temp& t : layout.temps) {
    if (t.state == State::kLegacy || t.state == State::kBoth)
      ok = WriteAll(t.Legacy(), t.content) && ok;
    if (t.state == State::kMoved || t.state == State::kBoth)
      ok = WriteAll(t.Current(), t.content) && ok;
    // Only the folder is created, so the temporary file alone is absent.
    if (t.state == State::kMissing) {
      std::error_code ec;
      std::filesystem::create_directories(t.stem.parent_path(), ec);
    }
  }
  return ok;
}

BtSample MakeBtSample(const std::filesystem::path& root,
                      std::vector<BtDownloadLayout::TempState> states) {
  namespace fs = std::filesystem;
  BtSample out;
  out.root = root;
  const fs::path movie = root / "dl" / "movie";

  TorrentRecipe desc;
  desc.name = "movie";
  desc.pieceLength = 4096;
  desc.announce = "http://tracker.example/announce";
  // In content order the files begin at 0, 9000, 14000 and 34000 and end at 34300, which makes
  // nine pieces of 4096 bytes, the last one partial.
  desc.files = {{{"x.bin"}, 9000, {}, {}},
                {{"sub", "y.bin"}, 5000, {}, {}},
                {{"sub", "deep", "z.bin"}, 20000, {}, {}},
                {{"readme.txt"}, 300, {}, {}}};
  const BuiltTorrent built = BuildTorrent(desc);
  out.infoOffset = built.infoOffset;
  out.infoLength = built.infoLength;

  BtDownloadLayout& l = out.layout;
  l.torrentPath = movie / "m.torrent";
  l.torrentBytes = built.bytes;
  l.configDir = root / "cfg";
  const fs::path stems[] = {movie / "x.bin", movie / "sub" / "y.bin",
                            movie / "sub" / "deep" / "z.bin", movie / "readme.txt"};
  for (size_t i = 0; i < 4; ++i) {
    BtDownloadLayout::Temp t;
    // Text, filler letter and length differ per file, so a mix-up shows: file 2 gets 24 bytes of
    // text and 174 times 'c'. The contents are far shorter than the torrent's lengths for the
    // larger files.
    t.stem = stems[i];
    t.content = "temporary data of file " + std::to_string(i) +
                std::string(100 + 37 * i, 'a' + static_cast<char>(i));
    t.state = i < states.size() ? states[i] : BtDownloadLayout::TempState::kLegacy;
    l.temps.push_back(t);
  }

  BtConfig cfg;
  cfg.versionWords = {3, 0x00C0FFEE, 7, 9};
  cfg.totalSize = 34300;
  cfg.afterTotalSize = 1;
  cfg.bitCount = 9;
  // Nine set bits, one for each piece.
  cfg.bitmap = std::string("\xFF\x01", 2);
  // All of x.bin, then three pieces' worth of bytes from the start of z.bin.
  cfg.verifiedRanges = {{0, 9000}, {14000, 12288}};      // list A
  // All of y.bin, then the tail of z.bin with readme.txt. Bytes 26288 to 30000 are in neither
  // list.
  cfg.unverifiedRanges = {{9000, 5000}, {30000, 4300}};  // list B
  BtSource peer;
  peer.key = "203.0.113.5:6881";
  peer.ranges = {{0, 9000}, {14000, 4096}};
  BtSource web;
  web.key = "http://seed.example/movie/";
  web.ranges = {{100, 50}};
  cfg.sources = {peer, web};
  cfg.blockHashes = {{0, 0, SeedHash(1)}, {2, 1, SeedHash(2)}};
  cfg.fileHashes = {{0, SeedHash(3)}, {2, SeedHash(4)}};
  l.cfgBytes = WriteBtConfig(cfg);

  TorrentRecipe other;
  other.name = "other.bin";
  other.length = 777;
  out.extraFiles.push_back({movie / "sub" / "other.torrent", BuildTorrent(other).bytes});
  TorrentRecipe decoy;
  decoy.name = "decoy";
  // Shares the prefix "x.bin" with a real file, so only a comparison of whole names tells them
  // apart.
  decoy.files = {{{"x.bin.txt"}, 10, {}, {}}};
  out.extraFiles.push_back({root / "dl" / "decoy.torrent", BuildTorrent(decoy).bytes});
  out.extraDirs.push_back(movie / "sub" / "dir.torrent");
  return out;
}

bool WriteBtSample(BtSample& sample) {
  bool ok = WriteBtDownload(sample.layout, sample.infoOffset, sample.infoLength);
  for (const auto& [path, bytes] : sample.extraFiles) ok = WriteAll(path, bytes) && ok;
  for (const auto& dir : sample.extraDirs) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Tests ec because create_directories also returns false, without an error, when the folder
    // already exists.
    ok = !ec && ok;
  }
  return ok;
}

}  // namespace qv::writers
