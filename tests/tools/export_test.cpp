// qvreimport export, run as a subprocess, on downloads migrated through the library from
// legacy state, its output fed to the real clients started on loopback. Every fixture
// holds a decoy piece (right data on disk, not claimed) and a corrupt claimed piece: a
// client that rechecked would show the decoy, an export that trusted claims would hand
// over the corrupt piece. The download's own files must come out of every export as
// they went in.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha1.h"
#include "support/run_tool.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "tools/tool_run.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kPiece = 32768;

// 8 pieces of 32 KiB over four files: a.bin [0, 100000), sub/b.bin [100000, 180000),
// c.bin [180000, 240000) never started (no temporary file), d.txt [240000, 260000).
// Claimed: pieces 0-2 and 4; piece 1 is corrupt on disk, piece 3 (across a.bin and
// sub/b.bin) is whole but not claimed. What may be exported is pieces 0, 2 and 4.
struct BtFixture {
  fs::path root, downloads, cfgDir, folder, torrent;
  std::string hash;  // lower-case hex
  std::string expected = "10101000";
  std::string onDisk = "10111000";  // what a full check finds
};

BtFixture MakeBt(const fs::path& root) {
  BtFixture fx;
  fx.root = root;
  fx.downloads = root / "dl";
  fx.folder = fx.downloads / "album";
  fx.cfgDir = root / "cfg";
  std::mt19937_64 rng(28);
  struct F {
    std::vector<std::string> path;
    size_t size;
    bool started;
  };
  const F files[] = {{{"a.bin"}, 100000, true},
                     {{"sub", "b.bin"}, 80000, true},
                     {{"c.bin"}, 60000, false},
                     {{"d.txt"}, 20000, true}};
  std::string content;
  qv::writers::TorrentRecipe recipe;
  recipe.name = "album";
  recipe.pieceLength = kPiece;
  recipe.announce = "http://127.0.0.1:1/announce";
  for (const F& f : files) {
    std::string bytes(f.size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    content += bytes;
    recipe.files.push_back({f.path, static_cast<int64_t>(f.size), {}, {}});
  }
  std::string pieces;
  for (uint64_t off = 0; off < content.size(); off += kPiece) {
    const auto d = qv::Sha1::Of(content.data() + off, std::min<uint64_t>(kPiece, content.size() - off));
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  recipe.pieces = pieces;
  const qv::writers::BuiltTorrent built = qv::writers::BuildTorrent(recipe);

  qv::writers::BtDownloadLayout layout;
  layout.torrentPath = fx.folder / "album.torrent";
  layout.torrentBytes = built.bytes;
  layout.configDir = fx.cfgDir;
  qv::writers::BtConfig cfg;
  cfg.totalSize = content.size();
  // The whole of sub/b.bin: its first piece of its own is 4 (3 starts in a.bin).
  cfg.verifiedRanges = {{0, 3 * kPiece}, {100000, 80000}};
  cfg.emptyResourceBlock = true;
  cfg.emptyCidBlock = true;
  layout.cfgBytes = qv::writers::WriteBtConfig(cfg);
  uint64_t off = 0;
  for (const F& f : files) {
    qv::writers::BtDownloadLayout::Temp t;
    t.stem = fx.folder;
    for (const std::string& c : f.path) t.stem /= c;
    t.content = content.substr(off, f.size);
    t.state = f.started ? qv::writers::BtDownloadLayout::TempState::kLegacy
                        : qv::writers::BtDownloadLayout::TempState::kMissing;
    // Piece 1 lies inside a.bin: one byte of it turned.
    if (off == 0) t.content[kPiece + 77] = static_cast<char>(t.content[kPiece + 77] ^ 0x20);
    layout.temps.push_back(t);
    off += f.size;
  }
  EXPECT_TRUE(qv::writers::WriteBtDownload(layout, built.infoOffset, built.infoLength));
  fx.torrent = layout.torrentPath;
  for (char c : layout.infoHashHex) fx.hash += static_cast<char>(std::tolower(c));
  const V2Result r = CallV2(U16(fx.folder / "a.bin.bt.np"), U16(fx.cfgDir));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Exists(layout.ContextFile()));
  return fx;
}

ToolRun Export(const BtFixture& fx, const std::string& client, const fs::path& into,
               std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"export", "--to", client, "--into", into.string(),
                                   "--config-dir", fx.cfgDir.string(), "--json"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(fx.downloads.string());
  return Tool(args);
}

json RunClient(const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(QV_SOURCE_DIR) + "/tests/tools/export_clients.py"};
  all.insert(all.end(), args.begin(), args.end());
  RunOptions o;
  o.deadlineSeconds = 240;
  const ToolRun r = RunProgram("/usr/bin/python3", all, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  try {
    return json::parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "no JSON from the client run: " << r.out << r.err;
    return json::object();
  }
}

// The report of one BitTorrent download: every claim accounted for, the corrupt one
// named.
void ExpectBtReport(const ToolRun& r) {
  EXPECT_EQ(r.status, 1) << "a claim was left out: " << r.out << r.err;
  const std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0]["status"], "partial");
  EXPECT_EQ(lines[0]["pieces"]["claimed"], 4);
  EXPECT_EQ(lines[0]["pieces"]["exported"], 3);
  EXPECT_EQ(lines[0]["pieces"]["failed"], 1);
}

TEST(Export, LibtorrentTakesExactlyTheProvenPiecesWithoutARecheck) {
  if (!Have("/usr/bin/python3 -c 'import libtorrent'")) GTEST_SKIP() << "no python3-libtorrent";
  // The data found through mapped_files, and with --link under the torrent's own names.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "--link" : "mapped");
    TempDir dir;
    const BtFixture fx = MakeBt(dir.path());
    const auto before = Snapshot(fx.downloads);
    const fs::path into = dir / "resume";
    const ToolRun r = Export(fx, "libtorrent", into,
                             link ? std::vector<std::string>{"--link"} : std::vector<std::string>{});
    ExpectBtReport(r);
    if (link) {
      EXPECT_TRUE(fs::equivalent(fx.folder / "album" / "sub" / "b.bin",
                                 fx.folder / "sub" / "b.bin.bt.qvnp"));
      EXPECT_FALSE(Exists(fx.folder / "album" / "c.bin")) << "a file never started was made";
    } else {
      EXPECT_EQ(Snapshot(fx.downloads), before) << "the export changed the download";
    }
    for (const auto& [name, bytes] : before) EXPECT_EQ(ReadFile(fx.downloads / name), bytes) << name;
    const fs::path resume = into / (fx.hash + ".resume");
    ASSERT_TRUE(Exists(resume)) << r.out;

    const json lt = RunClient({"libtorrent", resume.string()});
    EXPECT_EQ(lt["rejected"], json::array()) << lt.dump();
    EXPECT_EQ(lt["pieces"], fx.expected) << lt.dump();
    // Its own check finds the data where the export pointed it.
    EXPECT_EQ(lt["recheck"], fx.onDisk) << lt.dump();
  }
}

// qBittorrent 4.5 (its BT_backup in a fresh profile) and Transmission 3.00 (its
// configuration folder): the proven pieces shown at start, the data found in place under
// its temporary names by the client's own check, nothing moved.
TEST(Export, QBittorrentAndTransmissionShowTheProvenPiecesAndKeepTheDataInPlace) {
  const struct {
    const char* client;
    const char* program;
    const char* dest;  // the export's folder under the client's profile folder
  } cases[] = {{"qbittorrent", "qbittorrent-nox", "qBittorrent/data/BT_backup"},
               {"transmission", "transmission-daemon", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    if (!Have(std::string("command -v ") + c.program)) {
      std::cerr << c.program << " is not installed: not tested\n";
      continue;
    }
    TempDir dir;
    const BtFixture fx = MakeBt(dir.path());
    const auto before = Snapshot(fx.downloads);
    const fs::path profile = dir / "profile";
    ExpectBtReport(Export(fx, c.client, profile / c.dest));

    const json shown = RunClient({c.client, profile.string()});
    ASSERT_TRUE(shown["torrents"].contains(fx.hash)) << shown.dump();
    const json& t = shown["torrents"][fx.hash];
    EXPECT_EQ(t["pieces"], fx.expected) << shown.dump();
    EXPECT_EQ(t["recheck"], fx.onDisk) << shown.dump();
    EXPECT_EQ(fs::path(t["savePath"].get<std::string>()).lexically_normal(),
              fs::absolute(fx.folder).lexically_normal())
        << shown.dump();
    EXPECT_EQ(t["files"], json::array({"a.bin.bt.qvnp", "sub/b.bin.bt.qvnp", "c.bin.bt.qvnp",
                                       "d.txt.bt.qvnp"}))
        << shown.dump();
    EXPECT_EQ(Snapshot(fx.downloads), before) << "the data was changed or moved";
  }
}

// An HTTP/FTP download of 3 MiB + 5000 bytes (four of aria2's 1 MiB pieces) whose data
// on disk is right everywhere, received: [0, 1 MiB + 200000) and [2 MiB + 100000, 3 MiB).
// aria2 can keep piece 0 and the first 12 whole 16 KiB blocks of piece 1; it must fetch
// the rest (right bytes not kept: decoys) and nothing of what it was given. One claimed
// byte it cannot keep is wrong on disk: the finished file must not have it.
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kHttpTotal = 3 * kMiB + 5000;
constexpr uint64_t kHttpKept = kMiB + 12 * 16384;

struct HttpFixture {
  fs::path folder, data;
  std::string content;
};

HttpFixture MakeHttp(const fs::path& folder, const std::string& url) {
  HttpFixture fx;
  fx.folder = folder;
  std::mt19937_64 rng(280);
  fx.content.resize(kHttpTotal);
  for (char& c : fx.content) c = static_cast<char>(rng());
  qv::writers::HttpConfig cfg;
  cfg.fileSize = kHttpTotal;
  cfg.url = url;
  cfg.missing = {{kMiB + 200000, kMiB - 100000}, {3 * kMiB, 5000}};
  WriteFile(folder / "a.zip.np.cfg", qv::writers::WriteHttpConfig(cfg));
  std::string onDisk = fx.content;
  onDisk[2 * kMiB + 500000] = static_cast<char>(onDisk[2 * kMiB + 500000] ^ 1);
  WriteFile(folder / "a.zip.np", onDisk);
  EXPECT_EQ(CallV2(U16(folder / "a.zip.np"), u"").code, 0);
  fx.data = folder / "a.zip.qvnp";
  EXPECT_TRUE(Exists(fx.data));
  return fx;
}

TEST(Export, Aria2ResumesHttpAndFtpWithoutFetchingAnExportedByte) {
  if (!Have("command -v aria2c")) GTEST_SKIP() << "aria2 is not installed";
  const bool ftp = Have("/usr/bin/python3 -c 'import pyftpdlib'");
  for (const std::string scheme : {"http", "ftp"}) {
    if (scheme == "ftp" && !ftp) continue;
    SCOPED_TRACE(scheme);
    TempDir dir;
    const int port = RunClient({"free-port"})["port"];
    const HttpFixture fx =
        MakeHttp(dir / "dl", scheme + "://127.0.0.1:" + std::to_string(port) + "/a.zip");
    // The server's copy differs from the data in the bytes that are exported: a byte of
    // them fetched again and written would show in the finished file.
    std::string poisoned = fx.content;
    for (uint64_t at = 0; at < kHttpKept; at += 4096) poisoned[at] = static_cast<char>(~poisoned[at]);
    const fs::path served = dir / "srv" / "a.zip";
    WriteFile(served, poisoned);
    const auto before = Snapshot(dir / "dl");
    const ToolRun r = Tool({"export", "--to", "aria2", "--into", (dir / "in").string(), "--json",
                            (dir / "dl").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["bytes"]["exported"], kHttpKept) << r.out;
    // Only new files beside the data: the control file.
    auto after = Snapshot(dir / "dl");
    ASSERT_EQ(after.size(), before.size() + 1) << r.out;
    const fs::path input = dir / "in" / "a.zip.qvnp.input";
    ASSERT_TRUE(Exists(input)) << r.out;

    const json a = RunClient({"aria2-" + scheme, dir.path().string(), input.string(),
                              served.string(), std::to_string(port)});
    EXPECT_EQ(a["status"], 0) << a.dump();
    const std::vector<uint8_t> got = ReadFile(fx.data);
    EXPECT_TRUE(std::string(got.begin(), got.end()) == fx.content)
        << "not byte-identical to the download's data" << a.dump();
    // Every offset asked for lies past what was given; all after it was sent.
    for (const json& at : a["rest"]) EXPECT_GE(at.get<uint64_t>(), kHttpKept) << a.dump();
    EXPECT_FALSE(a["rest"].empty()) << a.dump();
    uint64_t reach = kHttpKept;
    for (const json& range : a["served"]) {
      if (range[0].get<uint64_t>() <= reach) reach = std::max(reach, range[1].get<uint64_t>());
    }
    EXPECT_EQ(reach, kHttpTotal) << a.dump();
  }
}

TEST(Export, Aria2TakesATorrentUnderLinkedNamesOnly) {
  if (!Have("command -v aria2c")) GTEST_SKIP() << "aria2 is not installed";
  TempDir dir;
  const BtFixture fx = MakeBt(dir.path());
  const fs::path into = dir / "in";
  // Without --link aria2 cannot be pointed at the data: refused, nothing written.
  const ToolRun refused = Export(fx, "aria2", into);
  EXPECT_EQ(refused.status, 1);
  ASSERT_EQ(JsonLines(refused.out).size(), 1u) << refused.out;
  EXPECT_EQ(JsonLines(refused.out)[0]["status"], "skipped") << refused.out;
  EXPECT_FALSE(Exists(into));

  const auto before = Snapshot(fx.downloads);
  const ToolRun r = Export(fx, "aria2", into, {"--link"});
  ExpectBtReport(r);
  // The data is the same file under a second name; nothing of the download changed.
  const fs::path linked = fx.folder / "album" / "a.bin";
  EXPECT_TRUE(fs::equivalent(linked, fx.folder / "a.bin.bt.qvnp")) << r.out;
  for (const auto& [name, bytes] : before) {
    EXPECT_EQ(ReadFile(fx.downloads / name), bytes) << name;
  }
  const json a = RunClient({"aria2-bt", dir.path().string(), (into / (fx.hash + ".input")).string()});
  ASSERT_TRUE(a["torrents"].contains(fx.hash)) << a.dump();
  EXPECT_EQ(a["torrents"][fx.hash]["pieces"], fx.expected) << a.dump();
}

// An eMule download of 3000000 bytes (one ed2k part) received in two ranges, the data on
// disk whole and right (the gaps hold decoys). aMule must keep exactly the exported gaps
// through a start and a stop.
TEST(Export, AmuleKeepsTheExportedGaps) {
  if (!Have("command -v amuled")) GTEST_SKIP() << "amule-daemon is not installed";
  TempDir dir;
  const uint64_t size = 3000000;
  std::mt19937_64 rng(2803);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  qv::writers::EmuleConfig cfg;
  cfg.fileSize = size;
  cfg.name = "movie.avi";
  cfg.verifiedRanges = {{0, 1048576}, {2097152, 409600}};
  WriteFile(dir / "dl" / "movie.avi.emule.np.cfg", qv::writers::WriteEmuleConfig(cfg));
  std::array<uint8_t, 16> hash{};
  for (size_t i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_TRUE(qv::writers::WriteEmuleTempFile(dir / "dl" / "movie.avi.emule.np", content, size, hash));
  ASSERT_EQ(CallV2(U16(dir / "dl" / "movie.avi.emule.np"), u"").code, 0);
  const auto before = Snapshot(dir / "dl");

  const fs::path config = dir / "amule";
  const ToolRun r = Tool({"export", "--to", "amule", "--into", config.string(), "--json",
                          (dir / "dl").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Snapshot(dir / "dl"), before);
  ASSERT_TRUE(Exists(config / "Temp" / "001.part.met")) << r.out;
  // A copy of the data without the engine's trailer, which aMule would cut off.
  const std::vector<uint8_t> part = ReadFile(config / "Temp" / "001.part");
  EXPECT_TRUE(std::string(part.begin(), part.end()) == content);
  const json a = RunClient({"amule", config.string()});
  ASSERT_TRUE(a["mets"].contains("001.part.met")) << a.dump();
  const json& met = a["mets"]["001.part.met"];
  // aMule took the file and wrote its own .part.met (more tags than the export's).
  EXPECT_GT(met["tags"], 6) << a.dump();
  EXPECT_EQ(met["name"], "movie.avi") << a.dump();
  EXPECT_EQ(met["size"], size);
  EXPECT_EQ(met["hash"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(met["gaps"], json::parse("[[1048576, 2097152], [2506752, 3000000]]")) << a.dump();
  EXPECT_FALSE(a["hashing"]) << a.dump();
  EXPECT_EQ(Snapshot(dir / "dl"), before) << "the client changed the download's files";
}

TEST(Export, SecondExportDryRunAndLegacyDownloadsWriteNothing) {
  TempDir dir;
  const BtFixture fx = MakeBt(dir.path());
  const fs::path into = dir / "resume";
  const ToolRun dry = Export(fx, "libtorrent", into, {"--dry-run"});
  EXPECT_FALSE(Exists(into)) << dry.out;
  ASSERT_EQ(JsonLines(dry.out).size(), 1u);
  EXPECT_EQ(JsonLines(dry.out)[0]["wouldWrite"].size(), 1u) << dry.out;

  ASSERT_EQ(Export(fx, "libtorrent", into).status, 1);
  const auto written = Snapshot(dir.path());
  const ToolRun again = Export(fx, "libtorrent", into);
  EXPECT_EQ(again.status, 1);
  std::vector<json> lines = JsonLines(again.out);
  ASSERT_EQ(lines.size(), 1u) << again.out;
  EXPECT_EQ(lines[0]["status"], "skipped");
  EXPECT_EQ(lines[0]["written"], json::array());
  EXPECT_EQ(lines[0]["alreadyThere"].size(), 1u);
  EXPECT_EQ(Snapshot(dir.path()), written);

  // A download still in legacy form is named and skipped, in text as in JSON.
  qv::writers::HttpConfig cfg;
  WriteFile(dir / "legacy" / "b.zip.np.cfg", qv::writers::WriteHttpConfig(cfg));
  WriteFile(dir / "legacy" / "b.zip.np", std::string(1000, 'x'));
  const auto legacy = Snapshot(dir / "legacy");
  const ToolRun text = Tool({"export", "--to", "aria2", "--into", (dir / "in").string(),
                             (dir / "legacy").string()});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("not migrated: run scan first"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("b.zip.np"), std::string::npos) << text.out;
  EXPECT_FALSE(Exists(dir / "in"));
  EXPECT_EQ(Snapshot(dir / "legacy"), legacy);

  const ToolRun usage = Tool({"export", "--to", "vuze", "--into", into.string(), dir.path().string()});
  EXPECT_EQ(usage.status, 2) << usage.err;
}

}  // namespace
}  // namespace qv::test
