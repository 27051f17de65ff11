// The qvreimport tool, run as a subprocess the way its users run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "tools/tool_run.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/context_image.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::writers::CtxSection;
using qv::writers::CtxValue;

// Encodes a small HTTP download's context image from three sections. The first is empty, the
// second holds seven values with the link at index 0, and the third holds ten. The inspect test
// finds these values by position and count, so adding, removing or moving one here means changing
// its expected indexes and sizes too.
std::string HttpContext(const std::string& url) {
  CtxSection s1 = CtxSection::Numbered({CtxValue::Str(url), CtxValue::Str(""), CtxValue::Str(""),
                                        CtxValue::Int(0), CtxValue::Str(""), CtxValue::Str(""),
                                        CtxValue::List()});
  // The size 5000 and the one received range, from 0 to 100 at index 5, are read back by the
  // inspect test. The tests pair this image with a temporary file of the four bytes "data", which
  // is enough for migrate to read the download back, but verify reports it.
  CtxSection s2 = CtxSection::Numbered(
      {CtxValue::Int(1), CtxValue::Int(5000),
       CtxValue::List({CtxValue::List({CtxValue::Str("a.zip"), CtxValue::Int(5000)})}),
       CtxValue::Int(0), CtxValue::Int(100),
       CtxValue::List({CtxValue::List({CtxValue::Int(0), CtxValue::Int(100)})}), CtxValue::Int(100),
       CtxValue::Int(0), CtxValue::Int(0), CtxValue::List()});
  return qv::writers::EncodeContextImage(CtxSection{}, s1, s2);
}

// Both options must succeed without a command. The help text is searched for the names of commands
// and not compared whole, so its wording can change without breaking this test.
TEST(Tool, VersionAndHelp) {
  qv::test::ToolRun v = Tool({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("qvreimport "), std::string::npos) << v.out;
  qv::test::ToolRun h = Tool({"--help"});
  EXPECT_EQ(h.status, 0);
  for (const char* command : {"migrate", "scan", "inspect", "sample", "rollback"}) {
    EXPECT_NE(h.out.find(command), std::string::npos) << command;
  }
}

// One command line that must be refused with status 2. An empty mentions matches whatever is
// printed, because finding an empty string succeeds at position 0; the row without arguments uses
// that to check the status alone.
struct UsageCase {
  std::vector<std::string> args;
  const char* mentions;  // expected in the one error line
};

TEST(Tool, BadArgumentsAndMissingInputsExitWithTwo) {
  qv::test::TempDir dir;
  qv::test::WriteFile(dir / "plain.txt", std::string("x"));
  const std::string missing = (dir / "missing.qvnp.cfg").string();
  // The table keeps the pointer from missing.c_str(), so missing must be declared before it and
  // stay unchanged while the rows are in use.
  const UsageCase cases[] = {
      {{}, ""},
      {{"frobnicate"}, "frobnicate"},
      {{"migrate"}, "TEMP_PATH"},
      {{"scan", "--jobs", "0", dir.path().string()}, "jobs"},
      {{"inspect", missing}, missing.c_str()},
      {{"inspect", (dir / "plain.txt").string()}, "unknown kind"},
      {{"scan", (dir / "plain.txt").string()}, "not a folder"},
      // A path that names nothing: one message from every command.
      {{"scan", (dir / "nothing").string()}, "nothing: not found"},
      {{"verify", (dir / "nothing").string()}, "nothing: not found"},
      {{"migrate", (dir / "nothing.zip.np").string()}, "nothing.zip.np: not found"},
      {{"inspect", (dir / "nothing.cfg").string()}, "nothing.cfg: not found"},
      {{"scan", dir.path().string(), "--config-dir", (dir / "nothing").string()},
       "nothing: --config-dir: not found"},
      {{"rollback", dir.path().string()}, "manifest"},
  };
  for (const UsageCase& c : cases) {
    qv::test::ToolRun r = Tool(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined << "\n" << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << joined << "\n" << r.err;
    // The C++ runtime's message for an uncaught exception contains "terminate". Bad input must end
    // in the tool's own error line, not in an exception that escapes from main.
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  }
}

// The status is 10 plus the result code: NoTask is code 1, so the process ends with 11, and a
// failed load, code 2, gives 12 in later tests. The temporary file here has no configuration
// beside it, so there is no task to load.
TEST(Tool, MigrateExitStatusCarriesTheResultCode) {
  qv::test::TempDir dir;
  qv::test::WriteFile(dir / "nothing.zip.np", std::string("data"));
  qv::test::ToolRun r = Tool({"migrate", (dir / "nothing.zip.np").string(), "--json"});
  EXPECT_EQ(r.status, 11);
  json j = json::parse(r.out);
  EXPECT_EQ(j["result"], "NoTask");
  EXPECT_EQ(j["code"], 1);
  // The unsigned suffix matters: the JSON number must be 4294967295, not -1. A download that was
  // read back reports 0 in this field instead.
  EXPECT_EQ(j["httpFlag"], 0xFFFFFFFFu);
}

// A name in no ANSI code page reaches the tool whole (on Windows it reads the wide command
// line), and a folder is taken with or without a separator at its end by every command.
TEST(Tool, ArgumentsReachTheToolWhole) {
  qv::test::TempDir dir;
  // The name mixes Chinese, accented Latin and Cyrillic letters. It is built from a UTF-16
  // literal, so the path class converts it to the platform's own form, whatever encoding the
  // compiler assumes for narrow strings.
  const fs::path folder = dir.path() / fs::path(u"\u6587\u4EF6 \u00E9\u0436");
  qv::test::WriteFile(folder / "a.zip.qvnp", std::string("data"));
  qv::test::WriteFile(folder / "a.zip.qvnp.cfg", HttpContext("http://example.com/a.zip"));
  // The path goes through U16 and U8 instead of string(), because on Windows string() converts to
  // the narrow code page, which cannot hold this mix of letters. The JSON path is compared with
  // this same text further down.
  const std::string file = U8(U16(folder / "a.zip.qvnp"));
  // The separator is added to the finished text so that the argument really ends with it. On
  // Windows the path's separator is a wide character, hence the cast. The folder has to exist
  // before the tool runs, since a missing --config-dir is refused with status 2.
  const std::string config = U8(U16(dir / "cfg")) + char(fs::path::preferred_separator);
  fs::create_directories(dir / "cfg");
  // The rows share one download. It is already in current form, so migrate only reads it back and
  // the later rows meet the same files as the first; a row that changed them would make the order
  // matter.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"MigrateNonAsciiPath", {"migrate", file, "--json"}, 0},
      {"MigrateConfigDirWithSeparator", {"migrate", file, "--config-dir", config}, 0},
      {"ScanNonAsciiFolderConfigDirWithSeparator",
       {"scan", U8(U16(folder)), "--config-dir", config, "--dry-run"}, 0},
      // Checked, and the sample's claims exceed its four bytes of data.
      {"VerifyConfigDirWithSeparator", {"verify", file, "--config-dir", config}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qv::test::ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no such file"), std::string::npos) << r.err;
  }
  const json j = json::parse(Tool({"migrate", file, "--json"}).out);
  EXPECT_EQ(j["link"], "http://example.com/a.zip");
  // The reported path must equal the argument itself, which shows that the name survived the way
  // in through the command line and the way out through JSON.
  EXPECT_EQ(j["path"], file);
}

TEST(Tool, MigrateReadsBackACurrentFormDownload) {
  qv::test::TempDir dir;
  qv::test::WriteFile(dir / "a.zip.qvnp", std::string("data"));
  qv::test::WriteFile(dir / "a.zip.qvnp.cfg", HttpContext("http://example.com/a.zip"));
  // The snapshot is taken before the tool runs and compared after it. Migrating a download already
  // in current form has to be a pure read that leaves the folder as it was.
  auto before = qv::test::Snapshot(dir.path());
  qv::test::ToolRun r = Tool({"migrate", (dir / "a.zip.qvnp").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["type"], 1);
  EXPECT_EQ(j["typeName"], "http");
  EXPECT_EQ(j["link"], "http://example.com/a.zip");
  EXPECT_EQ(j["httpFlag"], 0);
  EXPECT_EQ(qv::test::Snapshot(dir.path()), before);
}

TEST(Tool, InspectContextFileNamesProperties) {
  qv::test::TempDir dir;
  qv::test::WriteFile(dir / "a.zip.qvnp.cfg", HttpContext("http://example.com/a.zip"));
  qv::test::ToolRun r = Tool({"inspect", (dir / "a.zip.qvnp.cfg").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["kind"], "context");
  EXPECT_EQ(j["taskType"], 1);
  // The maps follow the three sections of HttpContext in order, so index 1 is the section with the
  // link and index 2 the one with sizes and ranges. Index 0 is the empty section.
  const json& map1 = j["maps"][1]["properties"];
  ASSERT_EQ(map1.size(), 7u);
  EXPECT_EQ(map1[0]["name"], "Url");
  EXPECT_EQ(map1[0]["value"], "http://example.com/a.zip");
  const json& map2 = j["maps"][2]["properties"];
  ASSERT_EQ(map2.size(), 10u);
  EXPECT_EQ(map2[5]["name"], "ReceivedRanges");
  // The range was written as the pair 0 and 100. JSON names its second number "end", and the text
  // form below spells out that this end is exclusive, so the range covers 100 bytes.
  EXPECT_EQ(map2[5]["value"][0]["end"], 100);

  qv::test::ToolRun text = Tool({"inspect", (dir / "a.zip.qvnp.cfg").string()});
  ASSERT_EQ(text.status, 0);
  // The text form adds a rounded size to the exact one: 5000 / 1024 is 4.88, shown as 4.9 KiB.
  EXPECT_NE(text.out.find("TotalSize: 5000 (4.9 KiB)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("bytes 0 to 100 (exclusive"), std::string::npos) << text.out;
}

// Takes one good image and breaks it in four ways, by a changed magic, a changed digest, a cut
// inside the header and a cut at the end. The message must name the field that stopped the reader,
// not just say that the file is bad.
TEST(Tool, InspectSaysWhereAContextFileBreaks) {
  qv::test::TempDir dir;
  std::string good = HttpContext("http://example.com/a.zip");
  struct Broken {
    const char* name;
    std::string bytes;
    const char* field;
  };
  std::string badMagic = good, badDigest = good;
  badMagic[1] = 'X';
  // Flipping one bit is certain to change the byte, whatever the digest of this image happens to
  // be. Assigning a fixed value could by chance leave it as it was.
  badDigest[23] ^= 1;
  // Thirty bytes are too few for the reader to get past its length check, so it reports "too
  // short". Dropping just the last three bytes keeps the header whole but leaves the body shorter
  // than BodyLength declares, so that field is blamed instead.
  const Broken cases[] = {
      {"magic.qvnp.cfg", badMagic, "offset 1: Magic"},
      {"digest.qvnp.cfg", badDigest, "Digest"},
      {"short.qvnp.cfg", good.substr(0, 30), "too short"},
      {"cut.qvnp.cfg", good.substr(0, good.size() - 3), "BodyLength"},
  };
  for (const Broken& b : cases) {
    qv::test::WriteFile(dir / b.name, b.bytes);
    qv::test::ToolRun r = Tool({"inspect", (dir / b.name).string()});
    EXPECT_EQ(r.status, 2) << b.name;
    EXPECT_NE(r.err.find(b.field), std::string::npos) << b.name << ": " << r.err;
  }
}

TEST(Tool, InspectSaysWhereALegacyFileOrTorrentBreaks) {
  qv::test::TempDir dir;
  // The version is a four-byte field at offset 13, after 13 bytes that are zero here. The explicit
  // length 4 is needed because the literal starts with a NUL, and without a length the string
  // would come out empty.
  const std::string version5 = std::string(13, '\0') + std::string("\0\0\5\0", 4);
  // Each row gives the exact offset and cause. The first file has 15 bytes and its version starts
  // at 13, so 2 of the 4 bytes needed are left. In "d4:infod" the reported offset 7 is the "d"
  // that opens the inner dictionary, not the end of the text at 8. In "di1ei2ee" a number stands
  // at offset 1, where a string key is required.
  const struct {
    const char* name;
    std::string bytes;
    const char* where;
  } cases[] = {
      {"cut.np.cfg", std::string(15, '\0'), "offset 13: version (needs 4 bytes, 2 left)"},
      {"new.np.cfg", version5, "offset 13: version (above 4)"},
      {"cut.emule.np.cfg", std::string(3, '\1'), "offset 0: total length (needs 4 bytes, 3 left)"},
      {"zero.bt.cfg", std::string(4, '\0'), "offset 0: total length (is 0)"},
      {"cut.torrent", "d4:infod", "offset 7: unexpected end of input"},
      {"key.torrent", "di1ei2ee", "offset 1: dictionary key is not a string"},
  };
  for (const auto& c : cases) {
    qv::test::WriteFile(dir / c.name, c.bytes);
    qv::test::ToolRun r = Tool({"inspect", (dir / c.name).string()});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_NE(r.err.find(c.where), std::string::npos) << c.name << ": " << r.err;
  }
  // The older engine's own text for a failure still shows, as the library's output.
  qv::test::ToolRun r = Tool({"inspect", (dir / "new.np.cfg").string()});
  EXPECT_NE(r.err.find("library output: verno error"), std::string::npos) << r.err;
}

// Builds a torrent with two files and checks what inspect derives from it: the total is 9000 +
// 5000 = 14000, and the second file starts where the first one ends, at 9000.
TEST(Tool, InspectTorrent) {
  qv::test::TempDir dir;
  qv::writers::TorrentRecipe recipe;
  recipe.name = "movie";
  recipe.files = {{{"x.bin"}, 9000, {}, {}}, {{"sub", "y.bin"}, 5000, {}, {}}};
  qv::writers::BuiltTorrent t = qv::writers::BuildTorrent(recipe);
  qv::test::WriteFile(dir / "m.torrent", t.bytes);
  qv::test::ToolRun r = Tool({"inspect", (dir / "m.torrent").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["name"], "movie");
  EXPECT_EQ(j["totalLength"], 14000);
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][1]["offset"], 9000);
  // An info-hash is a SHA-1 digest of 20 bytes, so its hexadecimal form has 40 characters. The
  // length alone is checked, as the hash follows from the whole recipe.
  EXPECT_EQ(j["infoHash"].get<std::string>().size(), 40u);
}

// A fresh sample set: HTTP, FTP, realistic HTTP, eMule and a two-temporary-file torrent.
struct Sample {
  // The folder belongs to the object, so the paths below are good for as long as the Sample lives.
  // Tests that compare two runs on untouched files create two of them.
  qv::test::TempDir dir;
  std::string downloads, config;
  // Runs the tool's own sample command to fill the folder. One copy gives five downloads directly
  // under downloads; more copies lie in folders set-0000, set-0001 and so on, five downloads in
  // each. A failure is recorded with EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit Sample(unsigned copies = 1) {
    std::vector<std::string> args = {"sample", dir.path().string()};
    if (copies > 1) args.insert(args.end(), {"--copies", std::to_string(copies)});
    qv::test::ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    downloads = (dir / "downloads").string();
    config = (dir / "btconfig").string();
  }
};

// Lines come as their downloads finish, in no fixed order when several run at once.
std::vector<json> ByLink(std::vector<json> lines) {
  // Sorting gives two scans the same order so that they can be compared index by index. The
  // records must all have a link, since indexing a const JSON object by a missing key is not
  // allowed, and the links should differ, because std::sort fixes no order between equal ones. The
  // vector is taken by value, so the caller's order is kept.
  std::sort(lines.begin(), lines.end(),
            [](const json& a, const json& b) { return a["link"] < b["link"]; });
  return lines;
}

// Scans a fresh sample twice. The first run has to migrate the five downloads and rename their
// files, and the second must recognise the new names and report the same links and types under
// another action.
TEST(Tool, ScanMigratesEveryKindOfTheSample) {
  Sample s;
  qv::test::ToolRun r = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  std::map<std::string, int> types;
  for (const json& j : lines) {
    EXPECT_EQ(j["code"], 0) << j.dump();
    ++types[j["typeName"]];
    if (j["typeName"] == "bittorrent") {
      // One download for both temporary files of the torrent.
      EXPECT_EQ(j["files"].size(), 2u);
      EXPECT_NE(j["torrentPath"].get<std::string>().find("album.torrent"), std::string::npos);
    }
    if (j["typeName"] == "emule") {
      // Asking rfind to look no further than position 0 makes this a "starts with" test. The rest
      // of the link is left open.
      EXPECT_EQ(j["link"].get<std::string>().rfind("ed2k://|file|movie.avi|", 0), 0u);
    }
  }
  // The three plain downloads, FTP included, carry the type name "http". The torrent counts once
  // although it has two temporary files, which makes five records in total.
  EXPECT_EQ(types, (std::map<std::string, int>{{"bittorrent", 1}, {"emule", 1}, {"http", 3}}));
  EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/album/cd2/02 song.flac.bt.qvnp"));
  EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/movie.avi.qvemule.cfg"));
  EXPECT_FALSE(qv::test::Exists(s.dir / "downloads/ubuntu.iso.np.cfg"));
  // The summary stays off standard output in JSON mode.
  EXPECT_NE(r.err.find("5 download(s)"), std::string::npos);

  // A second scan finds the same downloads in current form and reads them back.
  qv::test::ToolRun again = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  ASSERT_EQ(again.status, 0) << again.out;
  std::vector<json> back = ByLink(JsonLines(again.out));
  lines = ByLink(lines);
  ASSERT_EQ(back.size(), 5u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i]["link"], lines[i]["link"]);
    EXPECT_EQ(back[i]["type"], lines[i]["type"]);
    EXPECT_EQ(lines[i]["action"], "migrated");
    EXPECT_EQ(back[i]["action"], "already-migrated");
  }
}

// The dry run has to come first: it must leave the sample untouched, so the real scan that follows
// starts from the same files and its records can be compared with the predicted ones.
TEST(Tool, DryRunChangesNothingAndReportsWhatAScanWould) {
  Sample s;
  auto before = qv::test::Snapshot(s.dir.path());
  qv::test::ToolRun dry =
      Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(qv::test::Snapshot(s.dir.path()), before);
  qv::test::ToolRun real = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  std::vector<json> a = ByLink(JsonLines(dry.out)), b = ByLink(JsonLines(real.out));
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]["action"], "would-migrate");
    EXPECT_EQ(b[i]["action"], "migrated");
    // These fields must match between prediction and result, while the action differs by design.
    // Indexing a non-const JSON object by a missing key yields null, so a field that both records
    // lack compares as equal.
    for (const char* field :
         {"path", "code", "type", "link", "torrentPath", "httpFlag", "httpText"}) {
      EXPECT_EQ(a[i][field], b[i][field]) << field << " of " << a[i]["path"];
    }
  }
}

TEST(Tool, RollbackPutsTheFolderBackExactly) {
  Sample s;
  auto before = qv::test::Snapshot(s.dir.path());
  // The backup gets a temporary folder of its own. Inside the sample its files would show up in
  // the snapshots, and the comparison with the state before the scan could not succeed.
  qv::test::TempDir backup;
  const std::string bk = (backup / "bk").string();
  qv::test::ToolRun scan = Tool({"scan", s.downloads, "--config-dir", s.config, "--backup", bk});
  ASSERT_EQ(scan.status, 0) << scan.err;
  // Proves that the scan did change the folder. Without this, a scan that did nothing would make
  // the equality after the rollback pass without testing anything.
  EXPECT_NE(qv::test::Snapshot(s.dir.path()), before);
  qv::test::ToolRun back = Tool({"rollback", bk});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(qv::test::Snapshot(s.dir.path()), before);
  // The same backup cannot be applied twice.
  EXPECT_EQ(Tool({"rollback", bk}).status, 2);
}

// A BitTorrent download whose files lie deeper than 260 units below a folder that a scan
// reaches is migrated with a backup and rolled back exactly: the moves, the backup and
// the rollback reach such paths (on Windows through the "\\?\" form).
TEST(Tool, RollbackReachesPathsOfLongPathLength) {
  qv::test::TempDir dir;
  const fs::path movie = dir.path() / "downloads" / "movie";
  std::vector<std::string> deep;
  // Adds folder names of 40 letters until the path reaches 300 units, counting 41 for each name
  // with its separator. From a start of 60 that takes six names and ends at 306. The length is
  // spread over many names because common file systems limit a single name to 255.
  for (size_t length = movie.native().size(); length < 300; length += 41) {
    deep.push_back(std::string(40, 'd'));
  }
  qv::writers::TorrentRecipe recipe;
  recipe.name = "movie";
  recipe.encoding = "UTF-8";
  recipe.pieceLength = 4096;
  // The same list of names is used twice: as the file's path inside the torrent and, further down,
  // as its path on disk. The two must agree, or the tool could not match the temporary file to the
  // torrent's entry.
  std::vector<std::string> far = deep;
  far.push_back("y.bin");
  recipe.files = {{{"x.bin"}, 1000, {}, {}}, {far, 1000, {}, {}}};
  const qv::writers::BuiltTorrent built = qv::writers::BuildTorrent(recipe);
  qv::writers::BtDownloadLayout b;
  b.torrentPath = movie / "m.torrent";
  b.torrentBytes = built.bytes;
  b.configDir = dir.path() / "cfg";
  b.cfgBytes = qv::writers::WriteBtConfig(qv::writers::BtConfig{});
  fs::path farStem = movie;
  for (const std::string& c : far) farStem /= c;
  // The contents are as long as the torrent declares, 1000 bytes each. The paths are those of the
  // finished files; Legacy() derives the temporary file's name from them.
  b.temps = {{movie / "x.bin", std::string(1000, 'x')}, {farStem, std::string(1000, 'y')}};
  ASSERT_TRUE(qv::writers::WriteBtDownload(b, built.infoOffset, built.infoLength));
  // Checks the test's own premise. If the path were shorter than 300 units, the rest would pass
  // without reaching the long-path case.
  ASSERT_GE(U16(b.temps[1].Legacy()).size(), 300u);
  const auto before = qv::test::Snapshot(dir.path());
  qv::test::TempDir backup;
  const std::string bk = U8(U16(backup / "bk"));
  const qv::test::ToolRun scan = Tool({"scan", U8(U16(dir / "downloads")), "--config-dir",
                                       U8(U16(dir / "cfg")), "--backup", bk});
#if defined(_WIN32)
  // The scan's walk of folders (the standard library's) cannot list a folder past 260
  // units under MinGW: it says so (status 1) and migrates the download it found.
  ASSERT_EQ(scan.status, 1) << scan.err;
#else
  ASSERT_EQ(scan.status, 0) << scan.err;
#endif
  const auto migrated = qv::test::Snapshot(dir.path());
  // Looks for the new name of the deep file in particular. A successful status alone would not
  // show that the move reached that depth.
  EXPECT_TRUE(std::any_of(migrated.begin(), migrated.end(), [](const auto& f) {
    return f.first.ends_with("y.bin.bt.qvnp");
  }));
  const qv::test::ToolRun back = Tool({"rollback", bk});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(qv::test::Snapshot(dir.path()), before);
}

// A rollback checks the files against what the scan left behind. When one of them was altered
// afterwards, the whole rollback is refused with status 2, so that newer content is not replaced
// by the backup's.
TEST(Tool, RollbackRefusesWhenAFileChangedSince) {
  Sample s;
  qv::test::TempDir backup;
  const std::string bk = (backup / "bk").string();
  ASSERT_EQ(Tool({"scan", s.downloads, "--config-dir", s.config, "--backup", bk}).status, 0);
  qv::test::WriteFile(s.dir / "downloads/notes.txt.qvnp.cfg", std::string("changed by the engine"));
  // This snapshot is taken after the outside change and before the rollback. Comparing with it
  // shows that the refusal came before any file was put back, not halfway through.
  auto changed = qv::test::Snapshot(s.dir.path());
  qv::test::ToolRun back = Tool({"rollback", bk});
  EXPECT_EQ(back.status, 2);
  EXPECT_NE(back.err.find("notes.txt.qvnp.cfg"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("changed"), std::string::npos) << back.err;
  EXPECT_EQ(qv::test::Snapshot(s.dir.path()), changed) << "a refused rollback changed files";
}

// Damages three of the five downloads in different ways and leaves two intact. The scan must go on
// past the failures, migrate the good ones and end with status 1.
TEST(Tool, BrokenDownloadsFailAloneWithTheirCodes) {
  Sample s;
  // A truncated configuration, an eMule file without its trailer, a torrent gone.
  std::vector<uint8_t> cfg = qv::test::ReadFile(s.dir / "downloads/notes.txt.np.cfg");
  // Half of the configuration keeps its beginning, so the reader starts normally and runs out of
  // data further in. That is why the inspect call at the end can name an offset.
  cfg.resize(cfg.size() / 2);
  qv::test::WriteFile(s.dir / "downloads/notes.txt.np.cfg", cfg);
  qv::test::WriteFile(s.dir / "downloads/movie.avi.emule.np", std::string("short"));
  std::filesystem::remove(s.dir / "downloads/album/album.torrent");

  qv::test::ToolRun r = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  EXPECT_EQ(r.status, 1);
  std::map<std::string, int> codes;
  for (const json& j : JsonLines(r.out)) {
    std::string path = j["path"];
    codes[std::filesystem::path(path).filename().string()] = j["code"];
  }
  // The keys are the called files' names. The torrent's two temporary files make one record, which
  // goes under the first of them, "01 intro.flac.bt.np".
  EXPECT_EQ(codes["notes.txt.np"], 2);
  EXPECT_EQ(codes["movie.avi.emule.np"], 2);
  EXPECT_EQ(codes["01 intro.flac.bt.np"], 5);
  EXPECT_EQ(codes["ubuntu.iso.np"], 0);
  EXPECT_EQ(codes["a.zip.np"], 0);
  // The broken ones keep every file they had.
  EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/notes.txt.np.cfg"));
  EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/movie.avi.emule.np.cfg"));
  EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/album/cd2/02 song.flac.bt.np"));

  qv::test::ToolRun m = Tool({"migrate", (s.dir / "downloads/notes.txt.np").string()});
  // The single-download command turns the result code into its status: code 2 for a failed load
  // plus 10 gives 12. The scan above ends with 1 instead, since it covers several downloads.
  EXPECT_EQ(m.status, 12);
  qv::test::ToolRun i = Tool({"inspect", (s.dir / "downloads/notes.txt.np.cfg").string()});
  EXPECT_EQ(i.status, 2);
  EXPECT_NE(i.err.find("offset"), std::string::npos) << i.err;
}

// A load that fails says where, in every command: scan's line and migrate's reason name the
// file at fault, the offset and the field as its reader found them, and inspect says the
// same of the file it is given, without reading it twice.
TEST(Tool, EveryCommandSaysWhereALoadStops) {
  // One kind of damage and the text the three commands must print for it. The texts are kept apart
  // because scan and migrate put the faulty file's path before the message, while inspect may word
  // the same finding differently.
  struct Row {
    const char* what;
    // Damages one file of the sample; returns the path of the file at fault.
    std::function<fs::path(const Sample&)> damage;
    const char* temp;     // the download, under downloads/
    std::string where;    // what scan and migrate say after "<file at fault>: "
    const char* inspect;  // the file given to inspect, under the sample; nullptr: the one at fault
    std::string said;     // what inspect says of it
  };
  // Takes the first entry of the configuration folder, which is enough because a sample of one
  // copy has one torrent and so one configuration. The path is returned by value, as the iterator
  // it comes from ends with the call.
  auto btConfig = [](const Sample& s) { return fs::directory_iterator(s.config)->path(); };
  // Changes one bit of the trailer's length word, the last four bytes of the temporary file. Any
  // such change makes the length differ from the 24 that the reader requires, and the file keeps
  // its size.
  auto flipLengthWord = [](const fs::path& temp) {
    std::vector<uint8_t> bytes = qv::test::ReadFile(temp);
    bytes[bytes.size() - 4] ^= 1;
    qv::test::WriteFile(temp, bytes);
    return bytes.size() - 4;
  };
  const std::string cutInfo = "d4:infod";
  // This torrent has the sample album's name, files and lengths, so the tool still finds the
  // wanted file in it. Just the piece length is wrong: 6 is no multiple of 4, and the load fails
  // on that and not on a missing entry.
  qv::writers::TorrentRecipe oddPieces;
  oddPieces.name = "album";
  oddPieces.pieceLength = 6;
  oddPieces.files = {{{"01 intro.flac"}, 700000, {}, {}},
                     {{"cd2", "02 song.flac"}, 1200000, {}, {}}};
  const std::string oddTorrent = qv::writers::BuildTorrent(oddPieces).bytes;
  const Row rows[] = {
      {"HTTP configuration cut inside its version",
       [](const Sample& s) {
         const fs::path cfg = fs::path(s.downloads) / "a.zip.np.cfg";
         qv::test::WriteFile(cfg, std::string(15, '\0'));
         return cfg;
       },
       "a.zip.np", "offset 13: version (needs 4 bytes, 2 left)", nullptr,
       "legacy configuration of 15 bytes: offset 13: version (needs 4 bytes, 2 left)"},
      {"eMule configuration cut in its first field",
       [](const Sample& s) {
         const fs::path cfg = fs::path(s.downloads) / "movie.avi.emule.np.cfg";
         qv::test::WriteFile(cfg, std::string(3, '\1'));
         return cfg;
       },
       "movie.avi.emule.np", "offset 0: total length (needs 4 bytes, 3 left)", nullptr,
       "offset 0: total length (needs 4 bytes, 3 left)"},
      {"eMule temporary file whose trailer has a wrong length word",
       [&](const Sample& s) {
         const fs::path temp = fs::path(s.downloads) / "movie.avi.emule.np";
         // The two expected texts of this row stay empty because the offset depends on the size of
         // the temporary file, which is known only once the sample exists. The loop below fills
         // them in. Inspect is given the configuration here, and still has to name the temporary
         // file at fault.
         flipLengthWord(temp);
         return temp;
       },
       "movie.avi.emule.np", "", "downloads/movie.avi.emule.np.cfg", ""},
      {"BitTorrent configuration that declares length 0",
       [&](const Sample& s) {
         const fs::path cfg = btConfig(s);
         qv::test::WriteFile(cfg, std::string(4, '\0'));
         return cfg;
       },
       "album/01 intro.flac.bt.np", "offset 0: total length (is 0)", nullptr,
       "cannot decode legacy configuration of 4 bytes: offset 0: total length (is 0)"},
      {"torrent cut inside its info dictionary",
       [&](const Sample& s) {
         const fs::path torrent = fs::path(s.downloads) / "album/album.torrent";
         qv::test::WriteFile(torrent, cutInfo);
         return torrent;
       },
       "album/01 intro.flac.bt.np", "offset 7: unexpected end of input", nullptr,
       "cannot decode torrent: offset 7: unexpected end of input"},
      {"torrent that lists the file but is not valid",
       [&](const Sample& s) {
         const fs::path torrent = fs::path(s.downloads) / "album/album.torrent";
         qv::test::WriteFile(torrent, oddTorrent);
         return torrent;
       },
       "album/01 intro.flac.bt.np", "info (piece length is no multiple of 4)", nullptr,
       "(not valid: piece length is no multiple of 4)"},
      {"context file whose magic is broken",
       [](const Sample& s) {
         // The sample is written in the legacy form, so this row migrates the download first to
         // get a context file it can damage. The lambda returns a path, which rules out ASSERT:
         // that macro returns nothing.
         EXPECT_EQ(Tool({"migrate", s.downloads + "/a.zip.np"}).status, 0);
         const fs::path cfg = fs::path(s.downloads) / "a.zip.qvnp.cfg";
         std::vector<uint8_t> bytes = qv::test::ReadFile(cfg);
         bytes[1] = 'X';
         qv::test::WriteFile(cfg, bytes);
         return cfg;
       },
       "a.zip.qvnp", "offset 1: Magic (magic)", nullptr, "bytes: offset 1: Magic (magic)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new sample for each row, as the damage stays in the files and one row must not affect the
    // next.
    Sample s;
    // In the platform's spelling, as the tool names files: the rows write '/'.
    fs::path fault = row.damage(s);
    fault.make_preferred();
    std::string where = row.where, said = row.said;
    // Empty expectations mean that the message depends on the file. For a temporary file of 1000
    // bytes the text would become "offset 996: trailer length (is not 24)".
    if (where.empty()) {
      // The trailer's length word is the last 4 bytes of the temporary file.
      where = "offset " + std::to_string(fs::file_size(fault) - 4) + ": trailer length (is not 24)";
      said = fault.string() + ": " + where;
    }
    const std::string expected = fault.string() + ": " + where;

    // The dry run leaves the damaged files as they are, so migrate and inspect below meet the same
    // damage. A single job keeps the run simple to follow when it fails.
    qv::test::ToolRun scan =
        Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--jobs", "1"});
    EXPECT_EQ(scan.status, 1) << scan.err;
    const std::string download = (fs::path(s.downloads) / row.temp).make_preferred().string();
    std::string line;
    std::istringstream lines(scan.out);
    for (std::string l; std::getline(lines, l);) {
      // Picks the record whose path field is exactly this download. The tabs on both sides keep
      // out longer paths that merely contain it and lines that mention it in a message.
      if (l.find("\t" + download + "\t") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find(expected), std::string::npos) << scan.out;

    qv::test::ToolRun migrate = Tool({"migrate", download, "--config-dir", s.config});
    // The exact status varies with the result code of the row, so it is enough here that it is not
    // 0. The reason printed below is what the row is about.
    EXPECT_NE(migrate.status, 0);
    EXPECT_NE(migrate.out.find("reason:  "), std::string::npos) << migrate.out;
    EXPECT_NE(migrate.out.find(expected), std::string::npos) << migrate.out;

    const fs::path inspected = row.inspect ? (s.dir / row.inspect).make_preferred() : fault;
    qv::test::ToolRun inspect = Tool({"inspect", inspected.string()});
    EXPECT_EQ(inspect.status, 2);
    // Both streams are joined because the rows do not fix which of them carries the finding; what
    // matters is that the file and the fault are named.
    const std::string shown = inspect.err + inspect.out;
    EXPECT_NE(shown.find(inspected.string()), std::string::npos) << shown;
    EXPECT_NE(shown.find(said), std::string::npos) << shown;
  }
}

// Inspecting a legacy configuration shows it already converted: the kind is "legacy", but the maps
// have the layout of a current context file, with the link as the first property of map 1.
TEST(Tool, InspectLegacyConfigurationShowsItsConversion) {
  Sample s;
  qv::test::ToolRun r =
      Tool({"inspect", (s.dir / "downloads/ubuntu.iso.np.cfg").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["kind"], "legacy");
  EXPECT_EQ(j["taskType"], 1);
  EXPECT_EQ(j["maps"][1]["properties"][0]["value"], "http://releases.example.com/ubuntu.iso");
}

TEST(Tool, ParallelJobsGiveTheSameResults) {
  // Two samples are needed because a scan changes its folder: a second run on the same one would
  // report the downloads as already migrated. Forty copies of five downloads make the 200 records
  // expected below.
  Sample one(40), eight(40);
  qv::test::ToolRun a =
      Tool({"scan", one.downloads, "--config-dir", one.config, "--json", "--jobs", "1"});
  qv::test::ToolRun b =
      Tool({"scan", eight.downloads, "--config-dir", eight.config, "--json", "--jobs", "8"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  // Lines come as downloads finish: in parallel, in any order.
  std::vector<json> la = JsonLines(a.out), lb = JsonLines(b.out);
  auto byPath = [](const json& x, const json& y) {
    return x["path"].get<std::string>() < y["path"].get<std::string>();
  };
  std::sort(la.begin(), la.end(), byPath);
  std::sort(lb.begin(), lb.end(), byPath);
  ASSERT_EQ(la.size(), 200u);
  ASSERT_EQ(lb.size(), la.size());
  // Makes records from different temporary folders comparable. It cuts the root off both path
  // fields, so root/downloads/x becomes /downloads/x on either side, and drops the list of files.
  // Both path fields must hold strings, as the conversion throws otherwise. The record is a copy,
  // so the vectors stay unchanged.
  auto strip = [](json j, const std::string& root) {
    for (const char* field : {"path", "torrentPath"}) {
      std::string v = j[field];
      if (v.rfind(root, 0) == 0) j[field] = v.substr(root.size());
    }
    j.erase("files");
    return j;
  };
  for (size_t i = 0; i < la.size(); ++i) {
    EXPECT_EQ(strip(la[i], one.dir.path().string()), strip(lb[i], eight.dir.path().string()));
  }
  // Every torrent migrated once: all 40 configurations are in current form.
  size_t current = 0;
  for (const auto& e : std::filesystem::directory_iterator(eight.config)) {
    // The comparison yields true or false, which adds 1 or 0. With one torrent in each of the 40
    // copies the total must be 40, even though eight jobs ran at once.
    current += e.path().string().ends_with(".qvbt.cfg");
  }
  EXPECT_EQ(current, 40u);
}

// --- output, exit statuses, hostile trees --------------------------------------------

namespace fs = std::filesystem;

// A file that does not exist reads as empty text. The stop test relies on this, as it polls the
// captured output possibly before the file is there. The attribute is for Windows, where that
// test's body is compiled out and nothing calls this.
[[maybe_unused]] std::string ReadText(const fs::path& p) {
  std::vector<uint8_t> bytes = qv::test::Exists(p) ? qv::test::ReadFile(p) : std::vector<uint8_t>();
  return std::string(bytes.begin(), bytes.end());
}

// An empty part is found in any text, including an empty one. The tables use "" for "nothing
// particular expected", so such a row does not check that the stream is empty.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string FileName(const json& record) {
  return fs::path(record["path"].get<std::string>()).filename().string();
}

// Results by the called file's name.
std::map<std::string, std::string> Results(const std::string& out) {
  std::map<std::string, std::string> results;
  // Records whose files have the same name in different folders share one key, and the last one
  // read wins. Where two such downloads matter, as in the conflict cases, the case's own check
  // goes through the records themselves.
  for (const json& j : JsonLines(out)) results[FileName(j)] = j["result"];
  return results;
}

// Returns a pointer into the given vector, or null when no record has the name. The vector must
// outlive the pointer and must not grow meanwhile. With several records of the same name the first
// is returned.
const json* Record(const std::vector<json>& lines, const std::string& name) {
  for (const json& j : lines) {
    if (FileName(j) == name) return &j;
  }
  return nullptr;
}

// A configuration version beyond what the HTTP/FTP reader knows: the reader prints
// "verno error" to standard output and the download fails to load.
void DamageVersion(const fs::path& cfg) {
  std::vector<uint8_t> bytes = qv::test::ReadFile(cfg);
  // The version occupies offsets 13 to 16, so these are its last two bytes, and setting them puts
  // the number far above the highest known version. The file must be at least 17 bytes long.
  bytes[15] = bytes[16] = 0xFF;
  qv::test::WriteFile(cfg, bytes);
}

// Every entry under root readable and writable by anyone, for runs as nobody.
void OpenToEveryone(const fs::path& root) {
  // Permissions are added, not replaced, so existing bits stay. Cases that lock a folder must call
  // this before they do so, because it would open the folder again.
  fs::permissions(root, fs::perms::all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  }
}

// What a scan of an undamaged sample reports, by file name. The hostile cases copy it and change
// or add the few entries they affect, so each states just its difference. The torrent appears
// under its first file.
const std::map<std::string, std::string> kSampleOk = {{"01 intro.flac.bt.np", "Ok"},
                                                      {"a.zip.np", "Ok"},
                                                      {"movie.avi.emule.np", "Ok"},
                                                      {"notes.txt.np", "Ok"},
                                                      {"ubuntu.iso.np", "Ok"}};

// One command line and what may appear on each output stream. The arguments come from a function
// because the paths are known only when the case's own sample exists. A null record means that no
// single record is examined.
struct OutputCase {
  const char* what;
  std::function<std::vector<std::string>(const Sample&)> args;
  int status;
  bool jsonLines;        // every line of standard output is one JSON object
  const char* errHas;    // expected on standard error ("" for nothing)
  const char* outHas;    // expected on standard output
  const char* record;    // a record that must carry...
  const char* field;     // ...this field...
  const char* fieldHas;  // ...holding this text
};

// sample writes fixed names: pointed at a folder of real downloads it must not write over
// them, nor add made-up configurations beside real ones.
TEST(Tool, SampleWritesOnlyIntoEmptyFolders) {
  const struct {
    const char* what;
    const char* existing;  // a file already there, or null: the folders exist, empty
    int status;
  } cases[] = {
      {"a download of the same name", "downloads/a.zip.np", 2},
      {"another file among the downloads", "downloads/mine.txt", 2},
      {"a configuration in the configuration folder", "btconfig/mine.bt.cfg", 2},
      {"empty folders", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    fs::create_directories(dir / "downloads");
    fs::create_directories(dir / "btconfig");
    // The last row names no file and leaves both folders empty, which shows that it is content and
    // not the mere existence of the folders that makes sample refuse.
    if (c.existing) qv::test::WriteFile(dir / c.existing, std::string("precious"));
    const auto before = qv::test::Snapshot(dir.path());
    const qv::test::ToolRun r = Tool({"sample", dir.path().string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(qv::test::Snapshot(dir.path()), before) << "sample changed the folder";
      EXPECT_TRUE(Contains(r.err, "not empty")) << r.err;
    } else {
      EXPECT_TRUE(qv::test::Exists(dir / "downloads/a.zip.np"));
    }
  }
}

TEST(Tool, OutputAndExitStatusRules) {
  // Makes a function that makes scan arguments: the outer call fixes the extra options and the
  // inner one adds the sample's paths. The options are captured by value, since the parameter is
  // gone by the time the inner function runs.
  auto scan = [](std::vector<std::string> extra) {
    return [extra](const Sample& s) {
      std::vector<std::string> a = {"scan", s.downloads, "--config-dir", s.config};
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
  };
  const OutputCase cases[] = {
      {"scan --json, one job", scan({"--json", "--jobs", "1"}), 1, true, "verno error", "",
       "notes.txt.np", "libraryOutput", "verno error"},
      {"scan --json, four jobs", scan({"--json", "--jobs", "4"}), 1, true, "verno error", "",
       "notes.txt.np", "result", "LoadFailed"},
      {"scan --dry-run --json", scan({"--json", "--dry-run", "--jobs", "1"}), 1, true,
       "verno error", "",
       "notes.txt.np", "libraryOutput", "verno error"},
      {"scan, text", scan({}), 1, false, "verno error", "LoadFailed\thttp\t", nullptr, nullptr,
       nullptr},
      {"migrate --json",
       [](const Sample& s) {
         return std::vector<std::string>{"migrate", s.downloads + "/notes.txt.np", "--json"};
       },
       12, true, "verno error", "", "notes.txt.np", "reason", "cannot read or decode"},
      {"BitTorrent without --config-dir",
       [](const Sample& s) {
         return std::vector<std::string>{"scan", s.downloads, "--json"};
       },
       1, true, "", "", "01 intro.flac.bt.np", "reason", "--config-dir"},
      {"migrate of a missing file",
       [](const Sample& s) {
         return std::vector<std::string>{"migrate", s.downloads + "/gone.zip.np"};
       },
       2, false, "not found", "", nullptr, nullptr, nullptr},
      {"migrate of a folder",
       [](const Sample& s) {
         return std::vector<std::string>{"migrate", s.downloads + "/album"};
       },
       2, false, "is a folder", "", nullptr, nullptr, nullptr},
      {"--jobs that is not a number", scan({"--jobs", "abc"}), 2, false, "whole number", "",
       nullptr, nullptr, nullptr},
      {"--help lists the exit statuses",
       [](const Sample&) { return std::vector<std::string>{"--help"}; }, 0, false, "",
       "130  scan: stopped by Ctrl-C", nullptr, nullptr, nullptr},
      {"scan --help gives its own exit statuses and the default of --jobs",
       [](const Sample&) { return std::vector<std::string>{"scan", "--help"}; }, 0, false, "",
       "or was migrated only", nullptr, nullptr, nullptr},
      {"scan --help: --jobs defaults as verify's does",
       [](const Sample&) { return std::vector<std::string>{"scan", "--help"}; }, 0, false, "",
       "(default: cores, at most 8)", nullptr, nullptr, nullptr},
      {"verify --help gives its own exit statuses",
       [](const Sample&) { return std::vector<std::string>{"verify", "--help"}; }, 0, false, "",
       "nothing migrated to check", nullptr, nullptr, nullptr},
      {"--help gives verify's status for a problem",
       [](const Sample&) { return std::vector<std::string>{"--help"}; }, 0, false, "",
       "verify: a download has a problem", nullptr, nullptr, nullptr},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s;
    // The damage applies to all rows, including those about something else. This is why the scans
    // in the table expect status 1 even where the row is about another message, and why migrate of
    // this file expects 12, which is 10 plus code 2.
    DamageVersion(s.dir / "downloads/notes.txt.np.cfg");
    qv::test::ToolRun r = Tool(c.args(s));
    EXPECT_EQ(r.status, c.status) << r.err;
    // Standard output holds the tool's records only (JSON Lines are checked below).
    if (!c.jsonLines) {
      // The legacy reader prints its complaint to standard output by itself. The tool has to move
      // that text to standard error, or it would end up between the records that scripts read.
      EXPECT_FALSE(Contains(r.out, "verno")) << r.out;
    }
    EXPECT_TRUE(Contains(r.err, c.errHas)) << r.err;
    EXPECT_TRUE(Contains(r.out, c.outHas)) << r.out;
    if (c.jsonLines) {
      std::istringstream in(r.out);
      size_t lines = 0;
      for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(json::accept(line)) << line;
      }
      // Guards against an empty output, for which the loop above would check nothing and pass.
      EXPECT_GT(lines, 0u);
    }
    if (c.record) {
      std::vector<json> lines = JsonLines(r.out);
      // migrate prints one record, which is taken as it is; a scan prints several, and the right
      // one is picked by file name.
      const json* j = lines.size() == 1 ? &lines[0] : Record(lines, c.record);
      ASSERT_NE(j, nullptr) << r.out;
      // The presence of the field is checked first because the record is const, and indexing a
      // const JSON object by a key it lacks is not allowed.
      ASSERT_TRUE(j->contains(c.field)) << j->dump();
      EXPECT_TRUE(Contains((*j)[c.field].get<std::string>(), c.fieldHas)) << j->dump();
    }
  }
}

TEST(Tool, SummaryLabelsAreWholeColumnsAlignedAndTypesNamedAsInJson) {
  Sample s(12);
  // Failures of two kinds, so that counts of several widths meet labels of several.
  for (int i = 0; i < 12; ++i) {
    char set[16];
    std::snprintf(set, sizeof set, "set-%04d", i);
    const fs::path dir = s.dir / "downloads" / set;
    if (i < 11) DamageVersion(dir / "ubuntu.iso.np.cfg");
    if (i < 3)
      fs::remove(dir / ("album-" + std::string(set + 4)) /
                 ("album-" + std::string(set + 4) + ".torrent"));
  }
  qv::test::ToolRun asJson =
      Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--json"});
  // The same tree is scanned again for the text form. Both runs are dry, so the second one finds
  // what the first one did and the two outputs can be compared.
  qv::test::ToolRun text = Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run"});
  EXPECT_EQ(text.status, 1) << text.err;
  std::map<std::string, std::string> jsonTypes;
  for (const json& j : JsonLines(asJson.out)) jsonTypes[j["path"]] = j["typeName"];
  std::vector<std::string> table;
  std::istringstream in(text.out);
  std::map<std::string, std::string> textTypes;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    // A text record is a line of tab-separated fields with the state first, the type second and
    // the path third. Summary lines have no tabs and so never reach three cells.
    if (cells.size() >= 3) textTypes[cells[2]] = cells[1];
    // The summary table starts at the line beginning with "type " and goes on with the non-empty
    // lines that have no tab and no "download(s)" in them. Four lines are expected: the header and
    // one row for each of the three types.
    if (line.rfind("type ", 0) == 0 ||
        (!table.empty() && !Contains(line, "download(s)") && !line.empty() && cells.size() == 1)) {
      table.push_back(line);
    }
  }
  EXPECT_EQ(textTypes, jsonTypes);
  ASSERT_EQ(table.size(), 4u) << text.out;
  for (const char* label : {"LoadFailed", "RenameFailed", "CommitFailed", "TorrentNotFound"}) {
    EXPECT_TRUE(Contains(table[0], " " + std::string(label))) << table[0];
  }
  // Right-aligned counts: every cell of every row ends where its label ends.
  auto ends = [](const std::string& line) {
    std::vector<size_t> out;
    // Collects the position just after each word's last letter. For "ab  c" this gives 2 and 5.
    // Equal lists for a row and the header mean that every number ends under the end of its label.
    // It counts words, so a label with a space in it would break the comparison.
    for (size_t i = 1; i <= line.size(); ++i) {
      if (line[i - 1] != ' ' && (i == line.size() || line[i] == ' ')) out.push_back(i);
    }
    out.erase(out.begin());  // the type name is left-aligned
    return out;
  };
  for (size_t row = 1; row < table.size(); ++row) {
    EXPECT_EQ(ends(table[row]), ends(table[0])) << table[0] << "\n" << table[row];
  }
  EXPECT_TRUE(Contains(text.out, "LoadFailed\thttp\t")) << text.out;
}

// One awkward folder tree and the result of scanning it. The setup function changes a fresh sample
// before the runs, and the optional check looks at the records and the files after them. Cases
// about permissions run as nobody, since root is not held back by permission bits.
struct HostileCase {
  const char* what;
  bool posixOnly;
  bool asNobody;
  std::function<void(const Sample&)> setup;
  int status;
  std::vector<std::string> errHas;
  std::map<std::string, std::string> results;  // by the called file's name
  // False for the read-only folders: a dry run does not try the rename or the write, so it cannot
  // meet the failure that the real run reports.
  bool predicted;                              // a dry run reports the same results
  std::function<void(const Sample&, const std::vector<json>&)> check;
};

// A legacy BitTorrent download: the torrent at torrent, listing files (raw name bytes and
// length), and its configuration in config, named by the info-hash. The temporary files
// are the caller's to write.
void WriteLegacyTorrent(const fs::path& torrent, const fs::path& config,
                        const std::vector<std::pair<std::string, int64_t>>& files,
                        std::optional<std::string> encoding = std::nullopt) {
  qv::writers::TorrentRecipe recipe;
  // The torrent takes its name from its file, without the ending. Each listed file is a single
  // name directly below it, not a path with folders.
  recipe.name = torrent.stem().string();
  recipe.encoding = encoding;
  for (const auto& [name, length] : files) recipe.files.push_back({{name}, length, {}, {}});
  qv::test::WriteFile(torrent, qv::writers::BuildTorrent(recipe).bytes);
  qv::TorrentFile t;
  qv::TorrentInfo info;
  // The torrent just written is read back through the library to obtain its info-hash and total
  // length, so it must be on disk by now. A failed ASSERT leaves this helper only; the calling
  // test carries on.
  ASSERT_TRUE(t.Load(torrent.u16string()) && t.ReadAll(info));
  qv::writers::BtConfig cfg;
  cfg.totalSize = info.TotalLength;
  cfg.emptyResourceBlock = true;
  cfg.emptyCidBlock = true;
  // The info-hash in the file name is what ties a configuration to its torrent. Two copies of one
  // torrent therefore lead to the same configuration, while a torrent with other contents gets its
  // own.
  qv::test::WriteFile(config / (qv::HexUpper(info.InfoHash) + ".bt.cfg"),
                      qv::writers::WriteBtConfig(cfg));
}

TEST(Tool, HostileTrees) {
  auto albumCopy = [](const Sample& s) {
    // A second album with the same file names but without its own torrent, below a copy
    // of the first album's torrent: its files resolve to the first album's configuration.
    fs::create_directories(s.dir / "downloads/other/cd2");
    qv::test::WriteFile(s.dir / "downloads/other/01 intro.flac.bt.np", std::string("other"));
    qv::test::WriteFile(s.dir / "downloads/other/cd2/02 song.flac.bt.np", std::string("other"));
    fs::copy_file(s.dir / "downloads/album/album.torrent", s.dir / "downloads/copy.torrent");
  };
  // The maps below start as copies of the good result and override or add entries. Both files of
  // the second album have no record in an undamaged sample under the name "02 song.flac.bt.np", so
  // that entry is new, while "01 intro.flac.bt.np" replaces an Ok.
  std::map<std::string, std::string> conflicts = kSampleOk;
  conflicts["01 intro.flac.bt.np"] = "Conflict";
  conflicts["02 song.flac.bt.np"] = "Conflict";
  std::map<std::string, std::string> readOnly = kSampleOk;
  readOnly["ro.zip.np"] = "RenameFailed";
  std::map<std::string, std::string> fifoReads = kSampleOk;
  fifoReads["fifo.zip.np"] = "LoadFailed";
  fifoReads["orphan.bin.bt.np"] = "TorrentNotFound";
  std::map<std::string, std::string> sameFile = kSampleOk;
  sameFile["01 intro.flac.bt.np"] = "Conflict";
  std::map<std::string, std::string> readOnlyConfig = kSampleOk;
  readOnlyConfig["01 intro.flac.bt.np"] = "CommitFailed";

  const HostileCase cases[] = {
      {"a copy of the album's torrent beside it: one info-hash, one download",
       false,
       false,
       [](const Sample& s) {
         // The copy has the same contents and so the same info-hash. The tool must see one
         // download with two torrent files and not two downloads that compete for the temporary
         // files.
         fs::copy_file(s.dir / "downloads/album/album.torrent",
                       s.dir / "downloads/album/album copy.torrent");
       },
       0,
       {},
       kSampleOk,
       true,
       nullptr},
      {"a second torrent beside the album lists one of its files and nothing else",
       false,
       false,
       [](const Sample& s) {
         // The second torrent lists a file with the name and length of the album's first one, but
         // its contents differ as a whole, so it has another info-hash and a configuration of its
         // own. Both downloads now claim one temporary file, and the tool may not choose between
         // them.
         WriteLegacyTorrent(s.dir / "downloads/album/single.torrent", s.dir / "btconfig",
                            {{"01 intro.flac", 700000}});
       },
       1,
       {},
       sameFile,
       true,
       [](const Sample& s, const std::vector<json>& lines) {
         // Both are reported, each naming its own torrent; neither was migrated.
         std::set<std::string> torrents;
         for (const json& j : lines) {
           if (j["result"] != "Conflict") continue;
           torrents.insert(fs::path(j["torrentPath"].get<std::string>()).filename().string());
           EXPECT_TRUE(Contains(j["conflict"], "both list")) << j.dump();
         }
         EXPECT_EQ(torrents, (std::set<std::string>{"album.torrent", "single.torrent"}));
         EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/album/01 intro.flac.bt.np"));
         size_t configs = 0;
         for (const auto& e : fs::directory_iterator(s.dir / "btconfig")) {
           // This counts legacy configurations alone: a migrated name ends in ".qvbt.cfg", where
           // the letter before "bt" is a "v" and not a dot, so it does not match. Two must be
           // left, the album's and the single torrent's.
           configs += e.path().string().ends_with(".bt.cfg");
         }
         EXPECT_EQ(configs, 2u);
       }},
      {"names that are not valid UTF-8",
       true,
       false,
       [](const Sample& s) {
         // The bytes ff and fe cannot occur in UTF-8, and c3 opens a two-byte character that is
         // cut short by the end of the name. The summary counts two names, the file and the
         // folder; the file inside that folder is not counted separately.
         qv::test::WriteFile(s.dir / "downloads" / std::string("bad\xff\xfe.zip.np"),
                             std::string("x"));
         fs::create_directories(s.dir / "downloads" / std::string("dir\xc3"));
         qv::test::WriteFile(s.dir / "downloads" / std::string("dir\xc3") / "x.zip.np",
                             std::string("x"));
       },
       1,
       {"bad\\xff\\xfe.zip.np: name not valid UTF-8", "dir\\xc3: name not valid UTF-8",
        "2 name(s)"},
       kSampleOk,
       true,
       nullptr},
      {"an unreadable folder",
       true,
       true,
       [](const Sample& s) {
         fs::create_directories(s.dir / "downloads/locked");
         fs::copy_file(s.dir / "downloads/a.zip.np", s.dir / "downloads/locked/a.zip.np");
         fs::copy_file(s.dir / "downloads/a.zip.np.cfg", s.dir / "downloads/locked/a.zip.np.cfg");
         OpenToEveryone(s.dir.path());
         // Has to be the last step: the files must be copied in while the folder can still be
         // written, and OpenToEveryone would add the permissions back. The folder then cannot be
         // listed, which costs the run its success but not the other five downloads.
         fs::permissions(s.dir / "downloads/locked", fs::perms::none);
       },
       1,
       {"locked: cannot read the folder", "1 folder(s)"},
       kSampleOk,
       true,
       [](const Sample& s, const std::vector<json>&) {
         // Access is restored first, as the test itself could not look inside the locked folder
         // otherwise. The files must still have their legacy names.
         fs::permissions(s.dir / "downloads/locked", fs::perms::owner_all);
         EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/locked/a.zip.np.cfg"));
         EXPECT_FALSE(qv::test::Exists(s.dir / "downloads/locked/a.zip.qvnp"));
       }},
      {"FIFOs named as temporary files",
       true,
       false,
       [](const Sample& s) {
         // Opening a FIFO for reading waits until someone writes to it, and nobody does here. The
         // tool must pass over such entries by their kind instead of opening them, and they count
         // neither as downloads nor as failures.
         EXPECT_EQ(qv::test::RunProgram("mkfifo", {(s.dir / "downloads/fifo.zip.np").string(),
                                                   (s.dir / "downloads/album/fifo.bt.np").string()})
                       .status,
                   0);
       },
       0,
       {},
       kSampleOk,
       true,
       nullptr},
      {"FIFOs where a configuration and a torrent are read",
       true,
       false,
       [](const Sample& s) {
         // Here the temporary files are ordinary ones and the files they depend on are FIFOs.
         // These downloads do exist, so they are reported as failed, one for its configuration and
         // one for its torrent, and the run must not wait for data.
         qv::test::WriteFile(s.dir / "downloads/fifo.zip.np", std::string("x"));
         qv::test::WriteFile(s.dir / "downloads/orphan.bin.bt.np", std::string("x"));
         EXPECT_EQ(qv::test::RunProgram("mkfifo", {(s.dir / "downloads/fifo.zip.np.cfg").string(),
                                                   (s.dir / "downloads/x.torrent").string()})
                       .status,
                   0);
       },
       1,
       {},
       fifoReads,
       true,
       nullptr},
      {"two downloads resolve to one configuration",
       false,
       false,
       albumCopy,
       1,
       {},
       conflicts,
       true,
       [](const Sample& s, const std::vector<json>& lines) {
         const json* album = Record(lines, "01 intro.flac.bt.np");
         ASSERT_NE(album, nullptr);
         // Neither is migrated, and each names the other.
         for (const json& j : lines) {
           if (j["result"] != "Conflict") continue;
           // The two downloads have the same file names, so the folder tells them apart: the
           // record from the "other" folder must mention the album, and the album's record must
           // mention "other".
           const bool inOther = Contains(j["path"], "other");
           EXPECT_TRUE(Contains(j["conflict"], inOther ? "album" : "other")) << j.dump();
           EXPECT_TRUE(Contains(j["conflict"], "both resolve to the configuration")) << j.dump();
         }
         EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/album/01 intro.flac.bt.np"));
         EXPECT_TRUE(qv::test::Exists(s.dir / "downloads/other/01 intro.flac.bt.np"));
         size_t legacy = 0;
         for (const auto& e : fs::directory_iterator(s.config)) {
           legacy += e.path().string().ends_with(".bt.cfg");
         }
         // The one configuration that both downloads lead to must still be there in its legacy
         // form, because migrating either download would have taken it from the other.
         EXPECT_EQ(legacy, 1u);
       }},
      {"a read-only folder: the failed rename names the file and the reason",
       true,
       true,
       [](const Sample& s) {
         fs::create_directories(s.dir / "downloads/ro");
         fs::copy_file(s.dir / "downloads/a.zip.np", s.dir / "downloads/ro/ro.zip.np");
         fs::copy_file(s.dir / "downloads/a.zip.np.cfg", s.dir / "downloads/ro/ro.zip.np.cfg");
         OpenToEveryone(s.dir.path());
         // Replaces the folder's permissions with read and search for everyone. The files can
         // still be found and read, so loading works, but a rename changes the folder itself and
         // fails without write permission.
         fs::permissions(s.dir / "downloads/ro", fs::perms::owner_read | fs::perms::owner_exec |
                                                     fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read |
                                                     fs::perms::others_exec);
       },
       1,
       {},
       readOnly,
       false,
       [](const Sample&, const std::vector<json>& lines) {
         const json* ro = Record(lines, "ro.zip.np");
         ASSERT_NE(ro, nullptr);
         EXPECT_TRUE(Contains(ro->value("reason", ""), "ro/ro.zip.np")) << ro->dump();
         EXPECT_TRUE(Contains(ro->value("reason", ""), "Permission denied")) << ro->dump();
       }},
      {"a read-only configuration folder: the failed write names the file and the reason",
       true,
       true,
       [](const Sample& s) {
         // Opening everything first and then closing the configuration folder leaves the temporary
         // files free to move. The failure then comes from writing the new configuration, which is
         // why the result is CommitFailed and the reason names a ".qvbt.cfg" file.
         OpenToEveryone(s.dir.path());
         fs::permissions(s.config, fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
       },
       1,
       {},
       readOnlyConfig,
       false,
       [](const Sample&, const std::vector<json>& lines) {
         const json* bt = Record(lines, "01 intro.flac.bt.np");
         ASSERT_NE(bt, nullptr);
         EXPECT_TRUE(Contains(bt->value("reason", ""), ".qvbt.cfg")) << bt->dump();
         EXPECT_TRUE(Contains(bt->value("reason", ""), "Permission denied")) << bt->dump();
       }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(_WIN32)
    if (c.posixOnly) {
      std::printf("[ SKIPPED  ] %s: needs POSIX names, permissions or FIFOs\n", c.what);
      continue;
    }
#endif
    std::string why;
    // Dropping to another user may be impossible where the tests run. The case is then skipped
    // with a printed reason, and the loop goes on with the next one instead of failing the whole
    // test.
    if (c.asNobody && !qv::test::CanRunAsNobody(why)) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.what, why.c_str());
      continue;
    }
    Sample s;
    c.setup(s);
    qv::test::RunOptions options;
    options.asNobody = c.asNobody;
    // A tool that opened one of the FIFOs would wait for ever. The deadline turns that into a
    // failed case.
    options.deadlineSeconds = 60;
    const std::vector<std::string> args = {"scan", s.downloads, "--config-dir", s.config, "--json"};
    std::vector<std::string> dryArgs = args;
    dryArgs.push_back("--dry-run");
    // The dry run goes before the real one on the same sample. In the other order it would see
    // files already migrated and could predict nothing.
    qv::test::ToolRun dry = qv::test::RunProgram(QV_TOOL, dryArgs, options);
    qv::test::ToolRun r = qv::test::RunProgram(QV_TOOL, args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& part : c.errHas) EXPECT_TRUE(Contains(r.err, part)) << r.err;
    EXPECT_EQ(Results(r.out), c.results) << r.out;
    if (c.predicted) {
      // The prediction has to agree in the results as well as in the exit status, so a user can
      // rely on a dry run to learn whether the real one would succeed.
      EXPECT_EQ(Results(dry.out), Results(r.out)) << dry.out;
      EXPECT_EQ(dry.status, r.status) << dry.err;
    }
    if (c.check) c.check(s, JsonLines(r.out));
  }
}

// A torrent whose one file name is not valid UTF-8 as it stands on disk: the library
// leaves that temporary file as it is. The download's own line says so, in the text and
// in JSON, the summary counts it and the run fails; a dry run says the same beforehand.
TEST(Tool, APartialMigrationIsNamedOnItsLineAndFailsTheRun) {
#if defined(_WIN32)
  GTEST_SKIP() << "a name that is not valid UTF-8 cannot be made here";
#else
  // Goes through the four combinations of dry or real run and JSON or text output. Each gets a new
  // folder, as a real run moves files.
  for (const bool dryRun : {true, false}) {
    for (const bool asJson : {true, false}) {
      SCOPED_TRACE(std::string(dryRun ? "dry run" : "real run") + (asJson ? ", JSON" : ", text"));
      qv::test::TempDir dir;
      const std::string bad = "\xff\xfe.bin";
      WriteLegacyTorrent(dir / "dl/pack/pack.torrent", dir / "cfg", {{"ok.bin", 100}, {bad, 100}},
                         "UTF-8");
      qv::test::WriteFile(dir / "dl/pack/ok.bin.bt.np", std::string(100, 'a'));
      qv::test::WriteFile(dir / "dl/pack" / (bad + ".bt.np"), std::string(100, 'b'));
      std::vector<std::string> args = {"scan", (dir / "dl").string(), "--config-dir",
                                        (dir / "cfg").string(), "--jobs", "1"};
      if (dryRun) args.push_back("--dry-run");
      if (asJson) args.push_back("--json");
      const qv::test::ToolRun r = Tool(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      // In JSON mode standard output is reserved for records, so the summary is found on standard
      // error; in text mode it follows the records on standard output.
      const std::string summary = asJson ? r.err : r.out;
      EXPECT_TRUE(Contains(summary, dryRun ? "1 download(s) would be migrated in part: 1 temporary"
                                           : "1 download(s) were migrated in part: 1 temporary"))
          << summary;
      if (asJson) {
        const std::vector<json> lines = JsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        // The result stays Ok because the migration itself succeeded. What marks the download as
        // partial is the leftBehind list together with the run's exit status of 1, so a script
        // must not judge by the result alone.
        EXPECT_EQ(lines[0]["result"], "Ok");
        EXPECT_EQ(lines[0]["action"], dryRun ? "would-migrate" : "migrated");
        ASSERT_EQ(lines[0]["leftBehind"].size(), 1u) << lines[0].dump();
        EXPECT_TRUE(Contains(lines[0]["leftBehind"][0], "\\xff\\xfe.bin.bt.np")) << lines[0].dump();
      } else {
        EXPECT_TRUE(Contains(r.out, dryRun ? "would leave 1 temporary file(s)"
                                           : "left 1 temporary file(s)"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "\\xff\\xfe.bin.bt.np")) << r.out;
      }
      EXPECT_TRUE(qv::test::Exists(dir / "dl/pack" / (bad + ".bt.np")));
      // The file with the valid name moves in a real run and stays in a dry one. The other
      // temporary file keeps its name in both.
      EXPECT_EQ(qv::test::Exists(dir / "dl/pack/ok.bin.bt.qvnp"), !dryRun);
    }
  }
#endif
}

// Names with a line end and a tab: each download is still one line of its fields, in the
// text form as in JSON.
TEST(Tool, TextRecordsEscapeControlCharactersAndTheSeparator) {
#if defined(_WIN32)
  GTEST_SKIP() << "such names cannot be made here";
#else
  Sample s;
  // Each new download needs the temporary file and the configuration, so both are copied under the
  // new name. In the literals "\t" and "\a" are single control characters: the second name is
  // "tab", a tab and "here.txt".
  for (const std::string name : {"two\nlines.txt", "tab\there.txt", "bell\a.txt"}) {
    fs::copy_file(s.dir / "downloads/notes.txt.np", s.dir / "downloads" / (name + ".np"));
    fs::copy_file(s.dir / "downloads/notes.txt.np.cfg", s.dir / "downloads" / (name + ".np.cfg"));
  }
  const qv::test::ToolRun r =
      Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--jobs", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream in(r.out);
  std::vector<std::vector<std::string>> records;
  // Reads records up to the first empty line, which separates them from the summary. An unescaped
  // line end in a name would add a line here, and an unescaped tab would add a field and cut the
  // path short.
  for (std::string line; std::getline(in, line) && !line.empty();) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    records.push_back(fields);
  }
  // The sample's five downloads plus the three copies. One name broken over two lines would
  // already give nine.
  ASSERT_EQ(records.size(), 8u) << r.out;
  std::set<std::string> names;
  for (const auto& fields : records) {
    ASSERT_GE(fields.size(), 3u) << r.out;
    EXPECT_TRUE(fields[0] == "would migrate") << fields[0];
    names.insert(fs::path(fields[2]).filename().string());
  }
  for (const char* escaped : {"two\\x0alines.txt.np", "tab\\x09here.txt.np", "bell\\x07.txt.np"}) {
    EXPECT_TRUE(names.count(escaped)) << escaped << "\n" << r.out;
  }
#endif
}

// The reader of the output gone and SIGPIPE ignored: every write fails, and the run must
// say so and fail rather than end as a success.
TEST(Tool, AWriteErrorOnTheStandardOutputFailsTheRun) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs POSIX pipes and signals";
#else
  Sample s;
  // A small Python program that starts the tool with a pipe as its standard output whose reading
  // end is closed. Python ignores SIGPIPE and would by default restore it for the child;
  // restore_signals=False keeps it ignored, so the tool gets a write error instead of being killed
  // by the signal. The tool's status is passed on.
  const std::string closed =
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "sys.exit(subprocess.call(sys.argv[1:], stdout=w, restore_signals=False))\n";
  const std::vector<std::vector<std::string>> cases = {
      {"scan", s.downloads, "--config-dir", s.config, "--dry-run"},
      {"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--json"},
      {"inspect", s.downloads + "/a.zip.np.cfg"},
  };
  for (const auto& c : cases) {
    // With "-c" Python puts that option at argv[0], so the script's argv[1:] is the tool's path
    // followed by the arguments of the case.
    std::vector<std::string> args = {"-c", closed, QV_TOOL};
    args.insert(args.end(), c.begin(), c.end());
    const qv::test::ToolRun r = qv::test::RunProgram("/usr/bin/python3", args);
    EXPECT_EQ(r.status, 1) << c.back() << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, "writing the standard output failed")) << r.err;
  }
#endif
}

// The BitTorrent reader's messages are GBK: shown as escapes, never as mojibake mixed
// with escapes.
TEST(Tool, LibraryMessagesThatAreNotUtf8AreShownAsEscapesAlone) {
  Sample s;
  fs::path cfg;
  for (const auto& e : fs::directory_iterator(s.dir / "btconfig")) cfg = e.path();
  // A version block longer than the whole: the reader rejects it with its GBK message.
  std::vector<uint8_t> bytes = qv::test::ReadFile(cfg);
  ASSERT_GT(bytes.size(), 8u);
  // The four bytes after the total length give the length of the version block. Filled with ff
  // they declare far more than the file holds. The size check above makes sure that these bytes
  // exist.
  std::fill(bytes.begin() + 4, bytes.begin() + 8, uint8_t{0xFF});
  qv::test::WriteFile(cfg, bytes);
  const qv::test::ToolRun r =
      Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--jobs", "1"});
  EXPECT_EQ(r.status, 1) << r.err;
  const size_t at = r.err.find("library output: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Cuts out the rest of the line after the label, so that other messages on standard error do not
  // take part in the check.
  const std::string shown = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_TRUE(Contains(shown, "\\x")) << shown;
  // The cast is needed because char may be signed: a byte such as 0xC4 would then be negative and
  // pass as smaller than 0x80.
  for (const char c : shown) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << shown;
}

// What a new user tries first, in order: each step must say what it did and what to do
// next, and the migrated sample must hold what it claims.
TEST(Tool, ANewUsersFirstRunOnTheSample) {
  qv::test::TempDir dir;
  // The folder s1 does not exist yet, so sample has to create it. Three copies of five downloads
  // give the 15 that verify counts near the end.
  const std::string root = (dir / "s1").string();
  const qv::test::ToolRun made = Tool({"sample", root, "--copies", "3"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(Contains(made.out, "--dry-run")) << made.out;
  EXPECT_TRUE(Contains(made.out, "--backup")) << made.out;
  EXPECT_TRUE(Contains(made.out, "synthetic")) << made.out;
  const std::string downloads = root + "/downloads", config = root + "/btconfig";

  const qv::test::ToolRun dry = Tool({"scan", downloads, "--config-dir", config, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // There are 15 records, one on each line, so more than 15 line ends mean that a summary follows
  // them.
  EXPECT_GT(std::count(dry.out.begin(), dry.out.end(), '\n'), 15);
  for (const char* kind : {"http", "emule", "bittorrent"}) {
    EXPECT_TRUE(Contains(dry.out, std::string("would migrate\t") + kind + "\t")) << dry.out;
  }
  // A text record begins with what was done or would be done. The bare result "Ok" would not tell
  // a new user whether anything had changed.
  EXPECT_FALSE(Contains(dry.out, "Ok\t")) << dry.out;

  // The backup lies in the sample's root, beside the downloads and configuration folders and not
  // inside either, so later scans and the verify run do not come across its files.
  const std::string bk = (fs::path(root) / "backup").string();
  const qv::test::ToolRun real = Tool({"scan", downloads, "--config-dir", config, "--backup", bk});
  ASSERT_EQ(real.status, 0) << real.err;
  // The output must give the whole command that undoes the run, with the backup's path filled in,
  // ready to be copied.
  EXPECT_TRUE(Contains(real.out, "qvreimport rollback " + bk)) << real.out;

  const qv::test::ToolRun again = Tool({"scan", downloads, "--config-dir", config});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Contains(again.out, "already migrated\thttp\t")) << again.out;
  EXPECT_FALSE(Contains(again.out, "Ok\t")) << again.out;

  const qv::test::ToolRun checked = Tool({"verify", downloads, "--config-dir", config});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_TRUE(Contains(checked.out, "15 download(s) checked: 15 sound, 0 with problems"))
      << checked.out;
  EXPECT_TRUE(Contains(checked.out, "(3 files, ")) << checked.out;

  // The legacy name of a download migrated before names that download.
  const qv::test::ToolRun once =
      Tool({"migrate", downloads + "/set-0000/a.zip.np", "--json"});
  EXPECT_EQ(once.status, 0) << once.out << once.err;
  const json j = json::parse(once.out);
  EXPECT_EQ(j["result"], "Ok");
  EXPECT_EQ(j["alreadyMigrated"], true);
  EXPECT_EQ(j["link"], "http://example.com/files/a.zip");
}

TEST(Tool, StopRequestFinishesTheCallsUnderWayAndSummarises) {
#if defined(_WIN32)
  GTEST_SKIP() << "console stop requests cannot be sent to a program here";
#else
  // timeout(1) sends its signal to the program and then to its own process group, which
  // holds the program: one request that arrives twice, a moment apart.
  const struct {
    // How often the signal is sent matters: a second arrival right after the first must count as
    // the same request and not cut off the calls that are still under way.
    int signal;
    int times;
  } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGINT, 2}, {SIGTERM, 2}};
  for (const auto& c : cases) {
    const int signal = c.signal;
    SCOPED_TRACE(std::to_string(signal) + " sent " + std::to_string(c.times) + " time(s)");
    // Two hundred copies make 1000 downloads, enough for the scan to be still at work when the
    // signal arrives. The checks below use this total.
    Sample s(200);
    // The captured output is kept out of the sample, whose folder is walked at the end to count
    // configurations.
    qv::test::TempDir capture;
    qv::test::BackgroundRun run(
        QV_TOOL, {"scan", s.downloads, "--config-dir", s.config, "--json", "--jobs", "3"},
        capture / "out", capture / "err");
    ASSERT_TRUE(run.started());
    // Lines come as downloads finish: the first ones are there long before the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto lines = [&] {
      const std::string text = ReadText(capture / "out");
      return std::count(text.begin(), text.end(), '\n');
    };
    // Waiting for three finished downloads makes sure that the scan has really begun and that
    // records exist to compare. The deadline ends the wait if the tool prints nothing; the check
    // for at least three records then fails.
    while (lines() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < c.times; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(run.Signal(signal));
    }
    // The status is 130 for both signals. By the shell's convention of 128 plus the signal number
    // SIGTERM would give 143, but the tool reports one status for a requested stop.
    EXPECT_EQ(run.Wait(120), 130);
    const std::string out = ReadText(capture / "out");
    const std::string err = ReadText(capture / "err");
    std::vector<json> records = JsonLines(out);
    EXPECT_GE(records.size(), 3u);
    EXPECT_LT(records.size(), 1000u) << "the stop came after the end";
    // Calls already started must be finished, not abandoned, so no record may show a failure
    // caused by the stop.
    for (const json& j : records) EXPECT_EQ(j["result"], "Ok") << j.dump();
    // The number announced must fit the records: with 40 downloads reported, the message has to
    // say that 960 were not started.
    EXPECT_TRUE(Contains(
        err, "Stopped: " + std::to_string(1000 - records.size()) + " download(s) not started"))
        << err;
    // Every download reported is migrated, every other one untouched: the legacy
    // configurations left are exactly those of the downloads not reported.
    size_t legacy = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.dir.path())) {
      const std::string name = e.path().filename().string();
      // Each download has one legacy configuration, and eMule's ".emule.np.cfg" is covered by the
      // first ending. The new names ".qvnp.cfg", ".qvemule.cfg" and ".qvbt.cfg" match neither,
      // because no dot stands directly before "np" or "bt" in them.
      legacy += name.ends_with(".np.cfg") || name.ends_with(".bt.cfg");
    }
    EXPECT_EQ(legacy + records.size(), 1000u);
  }
#endif
}

// Inspects three legacy configurations, migrates them with a scan and inspects the files written.
// The maps must be equal, so what inspect shows beforehand is what a migration really stores.
TEST(Tool, InspectShowsTheConversionAMigrationWrites) {
  Sample s;
  const std::string torrent = (s.dir / "downloads/album/album.torrent").string();
  std::string btCfg;
  for (const auto& e : fs::directory_iterator(s.config)) btCfg = e.path().string();
  struct Row {
    std::string legacy, current;
    std::vector<std::string> extra;
    const char* textHas;
  };
  // The name is the info-hash followed by ".bt.cfg". The first stem() removes ".cfg" and the
  // second ".bt", which leaves the hash that the migrated file's name also starts with.
  const std::string hash = fs::path(btCfg).stem().stem().string();
  const Row rows[] = {
      {s.downloads + "/ubuntu.iso.np.cfg",
       s.downloads + "/ubuntu.iso.qvnp.cfg",
       {},
       "\"ubuntu.iso\""},
      {s.downloads + "/movie.avi.emule.np.cfg",
       s.downloads + "/movie.avi.qvemule.cfg",
       {},
       "ed2k://|file|movie.avi|"},
      {btCfg,
       s.config + "/" + hash + ".qvbt.cfg",
       {"--torrent", torrent},
       "DonePieces: 2 pieces: 0-1"},
  };
  std::vector<json> before;
  // This has to happen before the scan, because the scan replaces the legacy files. The parsed
  // results are kept in the order of the rows for the comparison afterwards.
  for (const Row& row : rows) {
    std::vector<std::string> args = {"inspect", row.legacy, "--json"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    qv::test::ToolRun r = Tool(args);
    ASSERT_EQ(r.status, 0) << row.legacy << ": " << r.err;
    before.push_back(json::parse(r.out));
    // Removes "--json", the third argument, to get the text form. The extra arguments come after
    // it and are kept, so the order in which the list is built matters here.
    args.erase(args.begin() + 2);
    qv::test::ToolRun text = Tool(args);
    EXPECT_TRUE(Contains(text.out, row.textHas)) << text.out;
  }
  ASSERT_EQ(Tool({"scan", s.downloads, "--config-dir", s.config}).status, 0);
  for (size_t i = 0; i < std::size(rows); ++i) {
    qv::test::ToolRun r = Tool({"inspect", rows[i].current, "--json"});
    ASSERT_EQ(r.status, 0) << rows[i].current << ": " << r.err;
    // Only the maps are compared, since other members such as the kind differ between a legacy
    // file and a current one.
    EXPECT_EQ(json::parse(r.out)["maps"], before[i]["maps"]) << rows[i].legacy;
  }
}

}  // namespace

}  // namespace qv::test
