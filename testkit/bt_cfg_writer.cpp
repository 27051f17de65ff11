/*
 * Builds a legacy configuration from a description and lays out a sample download on disk around
 * it. BuildBtCfg assembles the four block bodies as separate strings, frames them with their
 * lengths and puts the total in front, so no length has to be patched afterwards. MakeBtSample
 * fills the descriptions in memory, and WriteBtSample writes them through WriteBtDownload. The
 * info-hash has to be computed before the configuration is written, because it is part of that
 * file's name.
 */
#include "testkit/bt_cfg_writer.h"

#include <fstream>
#include <system_error>

#include "crypto/sha1.h"
#include "testkit/torrent_writer.h"

namespace qv::testkit {

void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A xorshift generator gives one byte per step, so a seed yields the same hash on each run. The
// multiplier is odd, hence different seeds start from different states.
Hash20 SeedHash(uint32_t seed) {
  Hash20 h{};
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : h) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return h;
}

namespace {

void AppendRanges(std::string& out, const std::vector<BtCfgRange>& ranges) {
  for (const BtCfgRange& r : ranges) {
    AppendU64(out, r.offset);
    AppendU64(out, r.length);
  }
}

// An override changes the number alone: a 16-byte body declared as 20 is still written as 16
// bytes, and the next block follows at once.
void AppendBlock(std::string& out, const std::string& body, std::optional<uint32_t> declared) {
  AppendU32(out, declared.value_or(static_cast<uint32_t>(body.size())));
  out += body;
}

}  // namespace

std::string BuildBtCfg(const BtCfgRecipe& desc) {
  std::string version;
  if (desc.rawVersion) {
    version = *desc.rawVersion;
  } else {
    for (uint32_t w : desc.versionWords) AppendU32(version, w);
  }

  std::string task;
  if (desc.rawTask) {
    task = *desc.rawTask;
  } else {
    AppendU64(task, desc.totalSize);
    AppendU32(task, desc.taskWord);
    AppendU32(task, desc.bitCount);
    // The cast keeps the bit pattern, so an override of -1 goes out as FF FF FF FF.
    AppendU32(task, static_cast<uint32_t>(
                        desc.bitmapLength.value_or(static_cast<int32_t>(desc.bitmap.size()))));
    task += desc.bitmap;
    AppendU32(task, static_cast<uint32_t>(desc.firstList.size()));
    AppendRanges(task, desc.firstList);
    AppendU32(task, static_cast<uint32_t>(desc.secondList.size()));
    AppendRanges(task, desc.secondList);
  }

  std::string resource;
  // Raw bytes win over emptyResourceBlock. That flag leaves the body without a count, while an
  // empty sources list still gives a 4-byte body holding zero.
  if (desc.rawResource) {
    resource = *desc.rawResource;
  } else if (!desc.emptyResourceBlock) {
    AppendU32(resource, static_cast<uint32_t>(desc.sources.size()));
    for (const BtCfgSource& s : desc.sources) {
      // Built apart because its length goes first: a 16-byte key with two ranges makes 4 + 16 + 4
      // + 32 = 56 bytes. Overriding keyLength or rangeCount does not change that default.
      std::string entry;
      AppendU32(entry, s.keyLength.value_or(static_cast<uint32_t>(s.key.size())));
      entry += s.key;
      AppendU32(entry, s.rangeCount.value_or(static_cast<uint32_t>(s.ranges.size())));
      AppendRanges(entry, s.ranges);
      AppendU32(resource, s.entryLength.value_or(static_cast<uint32_t>(entry.size())));
      resource += entry;
    }
  }

  std::string cid;
  if (desc.rawCid) {
    cid = *desc.rawCid;
  } else if (!desc.emptyCidBlock) {
    AppendU32(cid, static_cast<uint32_t>(desc.blockHashes.size()));
    for (const BtCfgBlockHash& h : desc.blockHashes) {
      AppendU32(cid, h.file);
      AppendU32(cid, h.number);
      cid.append(reinterpret_cast<const char*>(h.hash.data()), h.hash.size());
    }
    AppendU32(cid, static_cast<uint32_t>(desc.fileHashes.size()));
    for (const BtCfgFileHash& h : desc.fileHashes) {
      AppendU32(cid, h.file);
      cid.append(reinterpret_cast<const char*>(h.hash.data()), h.hash.size());
    }
  }

  // The default recipe gives bodies of 16, 29, 4 and 8 bytes; with four length fields the total is
  // 73 and the file is 77 bytes long.
  std::string body;
  AppendBlock(body, version, desc.versionLength);
  AppendBlock(body, task, desc.taskLength);
  AppendBlock(body, resource, desc.resourceLength);
  AppendBlock(body, cid, desc.cidLength);

  std::string out;
  AppendU32(out, desc.totalLength.value_or(static_cast<uint32_t>(body.size())));
  out += body;
  return out;
}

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

// A folder that cannot be made is not reported here: the open then fails and the stream's state
// turns the result false.
bool WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool WriteBtDownload(BtDownloadLayout& layout, size_t infoOffset, size_t infoLength) {
  if (infoOffset + infoLength > layout.torrentBytes.size()) return false;
  layout.infoHashHex = Sha1HexOf(layout.torrentBytes.substr(infoOffset, infoLength));
  bool ok = WriteAll(layout.torrentPath, layout.torrentBytes);
  // LegacyConfig builds its name from infoHashHex, so this has to follow the hashing. The write
  // stands left of && so that it still runs after an earlier failure.
  ok = WriteAll(layout.LegacyConfig(), layout.cfgBytes) && ok;
  using State = BtDownloadLayout::TempState;
  for (const BtDownloadLayout::Temp& t : layout.temps) {
    if (t.state == State::kLegacy || t.state == State::kBoth)
      ok = WriteAll(t.Legacy(), t.content) && ok;
    if (t.state == State::kMoved || t.state == State::kBoth)
      ok = WriteAll(t.Current(), t.content) && ok;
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
    t.stem = stems[i];
    // Length and fill letter differ per file (100 times 'a', then 137 times 'b'), so mixed-up
    // contents show.
    t.content = "temporary data of file " + std::to_string(i) +
                std::string(100 + 37 * i, 'a' + static_cast<char>(i));
    t.state = i < states.size() ? states[i] : BtDownloadLayout::TempState::kLegacy;
    l.temps.push_back(t);
  }

  BtCfgRecipe cfg;
  cfg.versionWords = {3, 0x00C0FFEE, 7, 9};
  // The sum 9000 + 5000 + 20000 + 300. In pieces of 4096 that makes 9, hence nine bits in two
  // bitmap bytes; a change to the file list has to be carried over here.
  cfg.totalSize = 34300;
  cfg.taskWord = 1;
  cfg.bitCount = 9;
  cfg.bitmap = std::string("\xFF\x01", 2);
  // In torrent order x.bin ends at 9000, y.bin at 14000 and z.bin at 34000. The two lists do not
  // overlap, [26288, 30000) is in neither, and the last range of list B crosses from z.bin into
  // readme.txt, ending at 34300.
  cfg.secondList = {{0, 9000}, {14000, 12288}};   // list A
  cfg.firstList = {{9000, 5000}, {30000, 4300}};  // list B
  BtCfgSource peer;
  peer.key = "203.0.113.5:6881";
  peer.ranges = {{0, 9000}, {14000, 4096}};
  BtCfgSource web;
  web.key = "http://seed.example/movie/";
  web.ranges = {{100, 50}};
  cfg.sources = {peer, web};
  cfg.blockHashes = {{0, 0, SeedHash(1)}, {2, 1, SeedHash(2)}};
  cfg.fileHashes = {{0, SeedHash(3)}, {2, SeedHash(4)}};
  l.cfgBytes = BuildBtCfg(cfg);

  TorrentRecipe other;
  other.name = "other.bin";
  other.length = 777;
  out.extraFiles.push_back({movie / "sub" / "other.torrent", BuildTorrent(other).bytes});
  TorrentRecipe decoy;
  decoy.name = "decoy";
  // The name begins with x.bin, so a comparison of prefixes would take this torrent for the right
  // one.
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
    // create_directories also returns false for a folder that already exists, so the error code
    // decides.
    ok = !ec && ok;
  }
  return ok;
}

}  // namespace qv::testkit
