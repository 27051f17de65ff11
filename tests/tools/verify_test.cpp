// qvreimport verify, run as a subprocess, on downloads migrated through the library:
// BitTorrent downloads made by mktorrent over real files and judged piece by piece
// against libtorrent's own recheck of the same data, a truncated HTTP/FTP temporary
// file, eMule downloads claiming the whole file with a right and a wrong hash. Every
// run must leave the tree exactly as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/md4.h"
#include "crypto/sha1.h"
#include "support/run_tool.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "tools/tool_run.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A verify run with the tree's snapshot before and after: verify never changes a thing.
qv::test::ToolRun VerifyUnchanged(const fs::path& root, std::vector<std::string> args) {
  const auto before = qv::test::Snapshot(root);
  args.insert(args.begin(), "verify");
  qv::test::ToolRun r = Tool(args);
  EXPECT_EQ(qv::test::Snapshot(root), before) << "verify changed the tree";
  return r;
}

// ---- BitTorrent against libtorrent ------------------------------------------------------

struct ContentFile {
  const char* rel;
  size_t size;
};
// 32 KiB pieces over sizes that are multiples of nothing: most pieces span two files.
const ContentFile kContent[] = {{"cd1/a.flac", 300000},
                                {"cd1/b.flac", 170001},
                                {"cd2/deep/c.flac", 90000},
                                {"cover.jpg", 3000},
                                {"notes.txt", 131089}};
constexpr uint64_t kPiece = 32768;

struct BtDownload {
  fs::path root, tdir, cfgDir, torrent;
  qv::TorrentFileList files;  // in the torrent's order
  uint64_t total = 0;
  fs::path Data(const qv::TorrentFileEntry& e) const { return tdir / (e.Path() + ".bt.qvnp"); }
  qv::TorrentFileEntry Named(const std::string& rel) const {
    for (const auto& e : files) {
      if (e.Path() == rel) return e;
    }
    throw std::runtime_error("no file " + rel);
  }
};

// The legacy download of d.torrent as the older engine left it (a temporary file beside
// the torrent for each file but the pad files, copied from content; a configuration
// claiming ranges, each given as its offset and its length or, when that is 0, up to
// the end), migrated through the library by a call with callFile's temporary file.
void MigrateBesideTorrent(BtDownload& d, const fs::path& content,
                          const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                          const std::string& callFile) {
  qv::TorrentFile t;
  qv::TorrentInfo info;
  ASSERT_TRUE(t.Load(qv::test::U16(d.torrent)) && t.ReadAll(info));
  d.files = info.Files;
  d.total = info.TotalLength;
  for (const auto& e : d.files) {
    if (e.Pad) continue;
    qv::test::WriteFile(d.tdir / (e.Path() + ".bt.np"), qv::test::ReadFile(content / e.Path()));
  }
  qv::writers::BtConfig cfg;
  cfg.totalSize = d.total;
  for (const auto& [offset, length] : ranges) {
    cfg.verifiedRanges.push_back({offset, length ? length : d.total - offset});
  }
  cfg.emptyResourceBlock = true;
  cfg.emptyCidBlock = true;
  d.cfgDir = d.root / "cfg";
  const std::string hex = qv::HexUpper(info.InfoHash);
  qv::test::WriteFile(d.cfgDir / (hex + ".bt.cfg"), qv::writers::WriteBtConfig(cfg));
  const qv::test::V2Result r =
      qv::test::CallV2(qv::test::U16(d.tdir / (callFile + ".bt.np")), qv::test::U16(d.cfgDir));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(qv::test::Exists(d.cfgDir / (hex + ".qvbt.cfg")));
}

// mktorrent over real files, the legacy download beside the torrent as the older engine
// left it, migrated through the library. The legacy configuration claims two ranges with
// a gap of three pieces between them, so some whole pieces are there but not claimed.
BtDownload MakeMigratedBt(const fs::path& root) {
  BtDownload d;
  d.root = root;
  std::mt19937_64 rng(19);
  const fs::path content = root / "content" / "album";
  for (const ContentFile& f : kContent)
    qv::test::WriteFile(content / f.rel, RandomBytes(rng, f.size));
  d.torrent = root / "dl" / "album" / "album.torrent";
  d.tdir = d.torrent.parent_path();
  fs::create_directories(d.tdir);
  const std::string cmd = "mktorrent -l 15 -a http://t.example/announce -o '" + d.torrent.string() +
                          "' '" + content.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

  MigrateBesideTorrent(d, content, {{0, 10 * kPiece}, {13 * kPiece, 0}}, "cover.jpg");
  return d;
}

void FlipByte(const fs::path& p, uint64_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c = 0;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x40));
}

// libtorrent's verdict per piece ('1' it has the piece): the data copied under the
// torrent's own names into a scratch folder, added there and checked.
std::string LibtorrentPieces(const BtDownload& d) {
  const fs::path scratch = d.root / "libtorrent";
  for (const auto& e : d.files) {
    if (!qv::test::Exists(d.Data(e))) continue;
    const fs::path to = scratch / "album" / e.Path();
    fs::create_directories(to.parent_path());
    fs::copy_file(d.Data(e), to);
  }
  const fs::path out = d.root / "libtorrent.json";
  const std::string cmd = "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                          "/tests/tools/lt_recheck.py' '" + d.torrent.string() + "' '" +
                          scratch.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  std::string pieces = json::parse(in)["pieces"];
  fs::remove_all(scratch);
  fs::remove(out);
  return pieces;
}

// Our verdict per piece from a --all report: a claimed piece that is not bad, or a piece
// listed as present but not claimed.
std::string OurPieces(const json& report) {
  const json& p = report["pieces"];
  std::string have(p["count"].get<size_t>(), '0');
  for (const json& run : p["claimedRuns"]) {
    for (uint64_t i = run[0]; i <= run[1].get<uint64_t>(); ++i) have[i] = '1';
  }
  for (const json& run : p["badRuns"]) {
    for (uint64_t i = run["first"]; i <= run["last"].get<uint64_t>(); ++i) have[i] = '0';
  }
  for (const json& run : p["unclaimedPresent"]) {
    for (uint64_t i = run["first"]; i <= run["last"].get<uint64_t>(); ++i) have[i] = '1';
  }
  return have;
}

struct Damage {
  const char* name;
  std::vector<std::pair<const char*, uint64_t>> flips;  // file, offset in it
  std::vector<std::pair<const char*, uint64_t>> cuts;   // file, new size
  std::vector<const char*> removed;
  // Bad claimed pieces and their files, as the report must list them.
  std::vector<uint64_t> bad;
  std::set<std::string> badFiles;
};

TEST(Verify, BitTorrentVerdictAgreesWithLibtorrentOnEveryPiece) {
  if (!Have("command -v mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
  if (!Have("/usr/bin/python3 -c 'import libtorrent'")) {
    GTEST_SKIP() << "python3-libtorrent is not installed";
  }
  // Offsets: a [0, 300000), b [300000, 470001), c [470001, 560001), cover.jpg
  // [560001, 563001), notes.txt [563001, 694090); piece 9 spans a and b.
  const Damage cases[] = {
      {"intact", {}, {}, {}, {}, {}},
      {"flipped bytes: a claimed piece, one across two files, an unclaimed one",
       {{"cd1/a.flac", 5 * kPiece + 100}, {"cd1/b.flac", 10}, {"cd1/b.flac", 11 * kPiece - 300000}},
       {},
       {},
       {5, 9},
       {"cd1/a.flac", "cd1/b.flac"}},
      {"a file cut short and one gone",
       {},
       {{"cd2/deep/c.flac", 20000}},
       {"cover.jpg"},
       {14, 15, 16, 17},
       {"cd1/b.flac", "cd2/deep/c.flac", "cover.jpg", "notes.txt"}},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir dir;
    const BtDownload d = MakeMigratedBt(dir.path());
    ASSERT_EQ(d.total, 694090u);
    for (const auto& [rel, at] : c.flips) FlipByte(d.Data(d.Named(rel)), at);
    for (const auto& [rel, size] : c.cuts) fs::resize_file(d.Data(d.Named(rel)), size);
    for (const char* rel : c.removed) fs::remove(d.Data(d.Named(rel)));

    const qv::test::ToolRun r = VerifyUnchanged(
        dir.path(), {(dir / "dl").string(), "--config-dir", d.cfgDir.string(), "--json", "--all"});
    ASSERT_EQ(r.status, c.bad.empty() ? 0 : 1) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const json& report = lines[0];
    EXPECT_EQ(report["typeName"], "bittorrent");
    EXPECT_EQ(report["sound"], c.bad.empty());

    std::vector<uint64_t> bad;
    std::set<std::string> badFiles;
    for (const json& run : report["pieces"]["badRuns"]) {
      for (uint64_t i = run["first"]; i <= run["last"].get<uint64_t>(); ++i) bad.push_back(i);
      for (const json& f : run["files"]) badFiles.insert(f.get<std::string>());
    }
    EXPECT_EQ(bad, c.bad);
    EXPECT_EQ(badFiles, c.badFiles);
    // The gap between the claimed ranges holds whole pieces that are there.
    EXPECT_FALSE(report["pieces"]["unclaimedPresent"].empty());

    const std::string ours = OurPieces(report);
    const std::string theirs = LibtorrentPieces(d);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "piece " << i;
  }
}

// libtorrent's own torrent (the hybrid form of libtorrent 2) over files that end inside
// a piece: a pad file follows each, zeros by definition and never on disk. The legacy
// download has temporary files for the real files only and is migrated through the
// library; verify must read the pads as zeros and agree with libtorrent's recheck.
TEST(Verify, PadFilesOfALibtorrentTorrentAreZerosNeverMissing) {
  if (!Have("/usr/bin/python3 -c 'import libtorrent'")) {
    GTEST_SKIP() << "python3-libtorrent is not installed";
  }
  const std::vector<std::pair<const char*, uint64_t>> flips[] = {{}, {{"cd/b.flac", 40000}}};
  for (const auto& flip : flips) {
    SCOPED_TRACE(flip.empty() ? "intact" : "a byte flipped in cd/b.flac");
    qv::test::TempDir dir;
    BtDownload d;
    d.root = dir.path();
    std::mt19937_64 rng(47);
    const fs::path content = d.root / "content" / "album";
    for (const auto& [rel, size] : {std::pair<const char*, size_t>{"a.flac", 70000},
                                    {"cd/b.flac", 50001}, {"notes.txt", 9000}}) {
      qv::test::WriteFile(content / rel, RandomBytes(rng, size));
    }
    d.torrent = d.root / "dl" / "album" / "album.torrent";
    d.tdir = d.torrent.parent_path();
    fs::create_directories(d.tdir);
    const std::string cmd = "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                            "/tests/tools/lt_pad_torrent.py' '" + content.string() + "' " +
                            std::to_string(kPiece) + " '" + d.torrent.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    MigrateBesideTorrent(d, content, {{0, 0}}, "a.flac");
    size_t pads = 0;
    for (const auto& e : d.files) {
      if (!e.Pad) continue;
      ++pads;
      EXPECT_EQ(std::string(e.DirPath), ".pad/") << e.Path();
    }
    ASSERT_GE(pads, 2u);
    // Every real file moved; nothing made for a pad, nothing left behind.
    EXPECT_FALSE(qv::test::Exists(d.tdir / ".pad"));
    for (const auto& e : d.files) {
      if (e.Pad) continue;
      EXPECT_TRUE(qv::test::Exists(d.Data(e))) << e.Path();
      EXPECT_FALSE(qv::test::Exists(d.tdir / (e.Path() + ".bt.np"))) << e.Path();
    }
    for (const auto& [rel, at] : flip) FlipByte(d.Data(d.Named(rel)), at);

    const qv::test::ToolRun r = VerifyUnchanged(
        d.root, {(d.root / "dl").string(), "--config-dir", d.cfgDir.string(), "--json", "--all"});
    ASSERT_EQ(r.status, flip.empty() ? 0 : 1) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    for (const json& p : lines[0]["problems"]) {
      EXPECT_EQ(p["kind"], "bad-pieces") << p.dump();
      EXPECT_EQ(p["message"].get<std::string>().find(".pad"), std::string::npos) << p.dump();
    }
    size_t padStates = 0;
    for (const json& f : lines[0]["files"]) padStates += f["state"] == "pad";
    EXPECT_EQ(padStates, pads);
    const std::string ours = OurPieces(lines[0]);
    const std::string theirs = LibtorrentPieces(d);
    EXPECT_NE(ours.find('1'), std::string::npos);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "piece " << i;

    // A scan reads it back whole: no pad file is taken for one left behind.
    const qv::test::ToolRun scan =
        Tool({"scan", (d.root / "dl").string(), "--config-dir", d.cfgDir.string(), "--json"});
    EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
    const std::vector<json> scanned = JsonLines(scan.out);
    ASSERT_EQ(scanned.size(), 1u) << scan.out;
    EXPECT_EQ(scanned[0]["action"], "already-migrated");
    EXPECT_TRUE(scanned[0]["leftBehind"].empty());
  }
}

// A download is found by its context file: a folder whose BitTorrent data is all gone, or
// stands as something that is no file, still holds that download, and it has problems.
TEST(Verify, AFolderWhoseBitTorrentDataIsGoneHoldsADownloadWithProblems) {
  if (!Have("command -v mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
  struct Case {
    const char* what;
    std::function<void(const BtDownload&)> damage;
    const char* kind;  // of the problem every claimed file must have
  };
  const Case cases[] = {
      {"every data file deleted",
       [](const BtDownload& d) {
         for (const auto& e : d.files) fs::remove(d.Data(e));
       },
       "missing-file"},
#if !defined(_WIN32)
      {"a FIFO in place of every data file",
       [](const BtDownload& d) {
         for (const auto& e : d.files) {
           fs::remove(d.Data(e));
           EXPECT_EQ(qv::test::RunProgram("mkfifo", {d.Data(e).string()}).status, 0);
         }
       },
       "not-a-file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    const BtDownload d = MakeMigratedBt(dir.path());
    c.damage(d);
    qv::test::ToolRun r = VerifyUnchanged(
        dir.path(), {(dir / "dl").string(), "--config-dir", d.cfgDir.string(), "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0]["typeName"], "bittorrent");
    EXPECT_FALSE(lines[0]["sound"].get<bool>());
    size_t files = 0;
    for (const json& p : lines[0]["problems"]) files += p["kind"] == c.kind;
    EXPECT_EQ(files, d.files.size()) << lines[0].dump();
    EXPECT_NE(r.err.find("1 download(s) checked: 0 sound, 1 with problems"), std::string::npos)
        << r.err;
  }
  // A folder with nothing migrated in it: no verdict, and it says so.
  qv::test::TempDir empty;
  const qv::test::ToolRun r = Tool({"verify", empty.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing migrated to check"), std::string::npos) << r.err;
}

TEST(Verify, BitTorrentFileProblemsAndTextReport) {
  if (!Have("command -v mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
  qv::test::TempDir dir;
  const BtDownload d = MakeMigratedBt(dir.path());
  fs::resize_file(d.Data(d.Named("notes.txt")), 1000);
  // Under its legacy name only: as if its move had been undone.
  fs::rename(d.Data(d.Named("cover.jpg")), d.tdir / "cover.jpg.bt.np");

  // Named by one of its temporary files: the whole download is checked.
  const qv::test::ToolRun r = VerifyUnchanged(
      dir.path(),
      {d.Data(d.Named("cd1/a.flac")).string(), "--config-dir", d.cfgDir.string(), "--jobs", "3"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("PROBLEM  bittorrent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("short-file: notes.txt: 1000 bytes on disk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("missing-file: cover.jpg: only under its legacy name"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 download(s) checked: 0 sound, 1 with problems"), std::string::npos)
      << r.out;
}

// The same judgement without outside tools (so also under Wine): a torrent from the test
// kit with real piece hashes, one byte changed in a piece that spans two files, and the
// report the same on one worker and on several.
TEST(Verify, BitTorrentPieceAcrossTwoFilesOnAnyNumberOfWorkers) {
  qv::test::TempDir dir;
  const fs::path tdir = dir / "dl" / "t";
  const std::vector<std::pair<std::string, size_t>> parts = {
      {"x.bin", 40000}, {"sub/y.bin", 30001}, {"sub/deep/z.bin", 20000}};
  std::mt19937_64 rng(5);
  std::string all;
  qv::writers::TorrentRecipe recipe;
  recipe.name = "t";
  recipe.pieceLength = 16384;
  for (const auto& [rel, size] : parts) {
    const std::string bytes = RandomBytes(rng, size);
    all += bytes;
    qv::test::WriteFile(tdir / (rel + ".bt.np"), bytes);
    qv::writers::TorrentFileRecipe f;
    for (const fs::path& c : fs::path(rel)) f.path.push_back(c.string());
    f.length = static_cast<int64_t>(size);
    recipe.files.push_back(f);
  }
  std::string pieces;
  for (size_t at = 0; at < all.size(); at += 16384) {
    const auto d = qv::Sha1::Of(all.data() + at, std::min<size_t>(16384, all.size() - at));
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  recipe.pieces = pieces;
  const qv::writers::BuiltTorrent t = qv::writers::BuildTorrent(recipe);
  qv::test::WriteFile(tdir / "t.torrent", t.bytes);
  qv::writers::BtConfig cfg;
  cfg.totalSize = all.size();
  cfg.verifiedRanges = {{0, all.size()}};
  cfg.emptyResourceBlock = true;
  cfg.emptyCidBlock = true;
  qv::test::WriteFile(dir / "cfg" / (qv::writers::Sha1HexOf(t.InfoBytes()) + ".bt.cfg"),
                      qv::writers::WriteBtConfig(cfg));
  ASSERT_EQ(qv::test::CallV2(qv::test::U16(tdir / "x.bin.bt.np"), qv::test::U16(dir / "cfg")).code,
            0);
  FlipByte(tdir / "sub" / "y.bin.bt.qvnp", 100);  // content byte 40100: piece 2

  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    const qv::test::ToolRun r =
        VerifyUnchanged(dir.path(), {(dir / "dl").string(), "--config-dir", (dir / "cfg").string(),
                                     "--json", "--all", "--jobs", jobs});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    const json& p = lines[0]["pieces"];
    EXPECT_EQ(p["count"], 6);
    // The claim, trimmed to 4 KiB, ends before the last (short) piece.
    EXPECT_EQ(p["claimedRuns"], json::parse("[[0, 4]]"));
    EXPECT_EQ(p["badRuns"],
              json::parse(R"([{"first": 2, "last": 2, "files": ["x.bin", "sub/y.bin"]}])"));
    EXPECT_EQ(p["unclaimedPresent"],
              json::parse(R"([{"first": 5, "last": 5, "files": ["sub/deep/z.bin"]}])"));
    EXPECT_EQ(lines[0]["bytesRead"], all.size());  // every piece, each byte once
  }
}

// ---- HTTP/FTP and eMule -----------------------------------------------------------------

// A plain download of 1 MiB with its first half received, migrated through the library:
// dir/a.zip.qvnp (the half) and dir/a.zip.qvnp.cfg.
void MakeMigratedHttp(const fs::path& dir) {
  qv::writers::HttpConfig cfg;
  cfg.fileSize = 1048576;
  cfg.missing = {{524288, 524288}};
  qv::test::WriteFile(dir / "a.zip.np.cfg", qv::writers::WriteHttpConfig(cfg));
  std::mt19937_64 rng(1);
  qv::test::WriteFile(dir / "a.zip.np", RandomBytes(rng, 524288));
  ASSERT_EQ(qv::test::CallV2(qv::test::U16(dir / "a.zip.np"), u"").code, 0);
}

TEST(Verify, HttpTemporaryFileCutBelowItsReceivedBytes) {
  const struct {
    const char* name;
    uint64_t cutTo;  // 0: left whole
    int status;
  } cases[] = {{"whole", 0, 0}, {"cut to 1000 bytes", 1000, 1}, {"cut one byte short", 524287, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir dir;
    MakeMigratedHttp(dir.path());
    if (c.cutTo) fs::resize_file(dir / "a.zip.qvnp", c.cutTo);

    const qv::test::ToolRun r = VerifyUnchanged(dir.path(), {dir.path().string(), "--json"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["typeName"], "http");
    EXPECT_EQ(lines[0]["files"][0]["claimedEnd"], 524288);
    if (c.status) {
      EXPECT_EQ(lines[0]["problems"][0]["kind"], "short-file");
      EXPECT_EQ(lines[0]["files"][0]["size"], c.cutTo);
    }
  }
}

// What stands under the temporary file's name instead of the data, with the download
// named by its folder and by that name. A special file is never opened (a FIFO would
// block the read); a link is read through.
TEST(Verify, HostileThingsUnderTheDataFilesName) {
  const struct {
    const char* name;
    const char* make;  // shell command in the folder, or null for a folder
    const char* state;
    int status;
  } cases[] = {
      {"a folder", nullptr, "not-regular", 1},
      {"nothing", "rm a.zip.qvnp", "missing", 1},
      {"a FIFO", "rm a.zip.qvnp && mkfifo a.zip.qvnp", "not-regular", 1},
      {"a link to the data", "mv a.zip.qvnp data && ln -s data a.zip.qvnp", "present", 0},
      {"a dangling link", "rm a.zip.qvnp && ln -s nowhere a.zip.qvnp", "missing", 1},
      {"only the legacy name", "mv a.zip.qvnp a.zip.np", "legacy-name-only", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    if (c.make) continue;  // the shell commands are POSIX ones
#endif
    qv::test::TempDir dir;
    MakeMigratedHttp(dir.path());
    if (c.make) {
      ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && " + c.make).c_str()), 0);
    } else {
      fs::remove(dir / "a.zip.qvnp");
      fs::create_directory(dir / "a.zip.qvnp");
    }
    std::vector<std::string> named = {dir.path().string()};
    if (c.make) named.push_back((dir / "a.zip.qvnp").string());
    for (const std::string& arg : named) {
      const qv::test::ToolRun r = VerifyUnchanged(dir.path(), {arg, "--json"});
      EXPECT_EQ(r.status, c.status) << arg << "\n" << r.out << r.err;
      const std::vector<json> lines = JsonLines(r.out);
      ASSERT_EQ(lines.size(), 1u) << arg << "\n" << r.out << r.err;
      EXPECT_EQ(lines[0]["files"][0]["state"], c.state) << arg;
      EXPECT_EQ(r.err.find("not migrated"), std::string::npos) << r.err;
    }
  }
}

std::string Ed2kHex(const std::string& data) {
  qv::Ed2kHasher h;
  h.Update(data.data(), data.size());
  const qv::Md4::Digest d = h.Final();
  std::string s;
  for (uint8_t b : d) {
    static const char* kDigits = "0123456789abcdef";
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// rhash's ed2k hash of the bytes when rhash is there, else our own.
std::string Ed2kOracle(const std::string& content) {
  if (!Have("command -v rhash")) return Ed2kHex(content);
  qv::test::TempDir scratch;
  qv::test::WriteFile(scratch / "f", content);
  const fs::path out = scratch / "out";
  EXPECT_EQ(std::system(("rhash --ed2k --printf='%x{ed2k}' '" + (scratch / "f").string() + "' > '" +
                         out.string() + "'")
                            .c_str()),
            0);
  std::ifstream in(out);
  std::string hex;
  std::getline(in, hex);
  return hex;
}

TEST(Verify, EmuleWholeFileAgainstItsStoredHash) {
  // Exactly one ed2k chunk: the size where the rule for the trailing empty chunk shows,
  // and a multiple of 4 KiB, so the migration keeps the claim whole. 100 bytes more: the
  // migration's 4 KiB trimming leaves the claim short of the end, so no hash is judged.
  const struct {
    const char* name;
    uint64_t size;
    bool rightHash;
    bool checked;
    int status;
  } cases[] = {{"right hash", qv::kEd2kChunkSize, true, true, 0},
               {"wrong hash", qv::kEd2kChunkSize, false, true, 1},
               {"claim trimmed short of the end", qv::kEd2kChunkSize + 100, false, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(2);
    const std::string content = RandomBytes(rng, c.size);
    const std::string right = Ed2kOracle(content);
    ASSERT_EQ(right.size(), 32u);
    qv::test::TempDir dir;
    qv::writers::EmuleConfig cfg;
    cfg.fileSize = c.size;
    cfg.name = "movie.avi";
    cfg.unverifiedRanges = {{0, c.size}};
    qv::test::WriteFile(dir / "movie.avi.emule.np.cfg", qv::writers::WriteEmuleConfig(cfg));
    std::array<uint8_t, 16> hash{};
    for (size_t i = 0; i < 16; ++i) {
      hash[i] = static_cast<uint8_t>(std::stoi(right.substr(2 * i, 2), nullptr, 16));
    }
    if (!c.rightHash) hash[15] ^= 1;
    ASSERT_TRUE(qv::writers::WriteEmuleTempFile(dir / "movie.avi.emule.np", content, c.size, hash));
    ASSERT_EQ(qv::test::CallV2(qv::test::U16(dir / "movie.avi.emule.np"), u"").code, 0);

    const qv::test::ToolRun r =
        VerifyUnchanged(dir.path(), {(dir / "movie.avi.emule.qvnp").string(), "--json"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    const json& e = lines[0]["ed2k"];
    EXPECT_EQ(e["checked"], c.checked);
    if (c.checked) {
      EXPECT_EQ(e["computed"], right);
      EXPECT_EQ(e["stored"] == right, c.rightHash);
    } else {
      EXPECT_EQ(lines[0]["notes"].dump().find("all but the last 100 bytes") != std::string::npos,
                true)
          << lines[0].dump();
    }
    if (c.status) {
      EXPECT_EQ(lines[0]["problems"][0]["kind"], "hash-mismatch");
    }
  }
}

// Entries that cannot be checked are named, and the run does not pass as all sound: the
// downloads around them are still checked.
TEST(Verify, NamesThatDoNotConvertAndUnreadableFoldersAreWarnedAndFailTheRun) {
  const struct {
    const char* name;
    bool asNobody;
    std::function<void(const fs::path&)> setup;
    const char* warning;
  } cases[] = {
      {"a file name not valid UTF-8", false,
       [](const fs::path& d) {
         qv::test::WriteFile(d / std::string("bad\xff.zip.qvnp"), std::string("x"));
       },
       "bad\\xff.zip.qvnp: name not valid UTF-8"},
      {"a migrated download in a folder whose name is not valid UTF-8", false,
       [](const fs::path& d) {
         fs::create_directory(d / "dir");
         MakeMigratedHttp(d / "dir");
         fs::rename(d / "dir", d / std::string("dir\xc3"));
       },
       "dir\\xc3: name not valid UTF-8"},
      {"an unreadable folder", true,
       [](const fs::path& d) {
         fs::create_directory(d / "locked");
         MakeMigratedHttp(d / "locked");
         fs::permissions(d, fs::perms::all, fs::perm_options::add);
         fs::permissions(d / "locked", fs::perms::none);
       },
       "locked: cannot read the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    continue;  // POSIX names and permissions
#endif
    std::string why;
    if (c.asNobody && !qv::test::CanRunAsNobody(why)) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    qv::test::TempDir dir;
    MakeMigratedHttp(dir.path());
    c.setup(dir.path());
    qv::test::RunOptions options;
    options.asNobody = c.asNobody;
    const auto before = qv::test::Snapshot(dir.path());
    const qv::test::ToolRun r =
        qv::test::RunProgram(QV_TOOL, {"verify", dir.path().string(), "--json"}, options);
    std::error_code ec;
    fs::permissions(dir / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
    EXPECT_EQ(qv::test::Snapshot(dir.path()), before) << "verify changed the tree";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("filesystem error"), std::string::npos) << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
    EXPECT_EQ(lines[0]["sound"], true) << lines[0].dump();
  }
}

TEST(Verify, ArgumentsThatNameNoMigratedDownloadExitWithTwo) {
  qv::test::TempDir dir;
  qv::test::WriteFile(dir / "a.zip.np", std::string("legacy"));
  qv::test::WriteFile(dir / "plain.txt", std::string("x"));
  const std::vector<std::vector<std::string>> cases = {
      {"verify"},
      {"verify", (dir / "missing").string()},
      {"verify", (dir / "plain.txt").string()},
      {"verify", (dir / "a.zip.np").string()},
      {"verify", dir.path().string(), "--jobs", "0"},
      {"verify", dir.path().string(), "--config-dir", (dir / "nowhere").string()},
  };
  for (const auto& args : cases) {
    const qv::test::ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 2) << args.back() << "\n" << r.err;
  }
  // A folder of legacy downloads only: nothing checked is no verdict of soundness.
  const qv::test::ToolRun r = Tool({"verify", dir.path().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("1 not migrated, not checked"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("nothing migrated to check"), std::string::npos) << r.err;
  EXPECT_NE(Tool({"--help"}).out.find("verify"), std::string::npos);
}

}  // namespace

}  // namespace qv::test
