// The qvreimport tool, run as a subprocess the way its users run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "testkit/context_image.h"
#include "testkit/torrent_writer.h"

namespace {

using nlohmann::json;
using qv::testkit::CtxSection;
using qv::testkit::CtxValue;

qvtest::ToolRun Tool(const std::vector<std::string>& args) {
  return qvtest::RunProgram(QV_TOOL, args);
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::string HttpContext(const std::string& url) {
  CtxSection s1 = CtxSection::Numbered({CtxValue::Str(url), CtxValue::Str(""), CtxValue::Str(""),
                                        CtxValue::Int(0), CtxValue::Str(""), CtxValue::Str(""),
                                        CtxValue::List()});
  CtxSection s2 = CtxSection::Numbered(
      {CtxValue::Int(1), CtxValue::Int(5000),
       CtxValue::List({CtxValue::List({CtxValue::Str("a.zip"), CtxValue::Int(5000)})}),
       CtxValue::Int(0), CtxValue::Int(100),
       CtxValue::List({CtxValue::List({CtxValue::Int(0), CtxValue::Int(100)})}), CtxValue::Int(100),
       CtxValue::Int(0), CtxValue::Int(0), CtxValue::List()});
  return qv::testkit::EncodeContextImage(CtxSection{}, s1, s2);
}

TEST(Tool, VersionAndHelp) {
  qvtest::ToolRun v = Tool({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("qvreimport "), std::string::npos) << v.out;
  qvtest::ToolRun h = Tool({"--help"});
  EXPECT_EQ(h.status, 0);
  for (const char* command : {"migrate", "scan", "inspect", "sample", "rollback"}) {
    EXPECT_NE(h.out.find(command), std::string::npos) << command;
  }
}

struct UsageCase {
  std::vector<std::string> args;
  const char* mentions;  // expected in the one error line
};

TEST(Tool, BadArgumentsAndMissingInputsExitWithTwo) {
  qvtest::TempDir dir;
  qvtest::WriteFile(dir / "plain.txt", std::string("x"));
  const std::string missing = (dir / "missing.qvnp.cfg").string();
  const UsageCase cases[] = {
      {{}, ""},
      {{"frobnicate"}, "frobnicate"},
      {{"migrate"}, "TEMP_PATH"},
      {{"scan", "--jobs", "0", dir.path().string()}, "jobs"},
      {{"inspect", missing}, missing.c_str()},
      {{"inspect", (dir / "plain.txt").string()}, "unknown kind"},
      {{"scan", (dir / "plain.txt").string()}, "not a folder"},
      {{"rollback", dir.path().string()}, "manifest"},
  };
  for (const UsageCase& c : cases) {
    qvtest::ToolRun r = Tool(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined << "\n" << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << joined << "\n" << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  }
}

TEST(Tool, MigrateExitStatusCarriesTheResultCode) {
  qvtest::TempDir dir;
  qvtest::WriteFile(dir / "nothing.zip.np", std::string("data"));
  qvtest::ToolRun r = Tool({"migrate", (dir / "nothing.zip.np").string(), "--json"});
  EXPECT_EQ(r.status, 11);
  json j = json::parse(r.out);
  EXPECT_EQ(j["result"], "NoTask");
  EXPECT_EQ(j["code"], 1);
  EXPECT_EQ(j["httpFlag"], 0xFFFFFFFFu);
}

TEST(Tool, MigrateReadsBackACurrentFormDownload) {
  qvtest::TempDir dir;
  qvtest::WriteFile(dir / "a.zip.qvnp", std::string("data"));
  qvtest::WriteFile(dir / "a.zip.qvnp.cfg", HttpContext("http://example.com/a.zip"));
  auto before = qvtest::Snapshot(dir.path());
  qvtest::ToolRun r = Tool({"migrate", (dir / "a.zip.qvnp").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["type"], 1);
  EXPECT_EQ(j["typeName"], "http");
  EXPECT_EQ(j["link"], "http://example.com/a.zip");
  EXPECT_EQ(j["httpFlag"], 0);
  EXPECT_EQ(qvtest::Snapshot(dir.path()), before);
}

TEST(Tool, InspectContextFileNamesProperties) {
  qvtest::TempDir dir;
  qvtest::WriteFile(dir / "a.zip.qvnp.cfg", HttpContext("http://example.com/a.zip"));
  qvtest::ToolRun r = Tool({"inspect", (dir / "a.zip.qvnp.cfg").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["kind"], "context");
  EXPECT_EQ(j["taskType"], 1);
  const json& map1 = j["maps"][1]["properties"];
  ASSERT_EQ(map1.size(), 7u);
  EXPECT_EQ(map1[0]["name"], "Url");
  EXPECT_EQ(map1[0]["value"], "http://example.com/a.zip");
  const json& map2 = j["maps"][2]["properties"];
  ASSERT_EQ(map2.size(), 10u);
  EXPECT_EQ(map2[5]["name"], "ReceivedRanges");
  EXPECT_EQ(map2[5]["value"][0]["end"], 100);

  qvtest::ToolRun text = Tool({"inspect", (dir / "a.zip.qvnp.cfg").string()});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("TotalSize: 5000 (4.9 KiB)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("0-100"), std::string::npos) << text.out;
}

TEST(Tool, InspectSaysWhereAContextFileBreaks) {
  qvtest::TempDir dir;
  std::string good = HttpContext("http://example.com/a.zip");
  struct Broken {
    const char* name;
    std::string bytes;
    const char* field;
  };
  std::string badMagic = good, badDigest = good;
  badMagic[1] = 'X';
  badDigest[23] ^= 1;
  const Broken cases[] = {
      {"magic.qvnp.cfg", badMagic, "offset 1: Magic"},
      {"digest.qvnp.cfg", badDigest, "Digest"},
      {"short.qvnp.cfg", good.substr(0, 30), "too short"},
      {"cut.qvnp.cfg", good.substr(0, good.size() - 3), "BodyLength"},
  };
  for (const Broken& b : cases) {
    qvtest::WriteFile(dir / b.name, b.bytes);
    qvtest::ToolRun r = Tool({"inspect", (dir / b.name).string()});
    EXPECT_EQ(r.status, 2) << b.name;
    EXPECT_NE(r.err.find(b.field), std::string::npos) << b.name << ": " << r.err;
  }
}

TEST(Tool, InspectTorrent) {
  qvtest::TempDir dir;
  qv::testkit::TorrentRecipe recipe;
  recipe.name = "movie";
  recipe.files = {{{"x.bin"}, 9000, {}, {}}, {{"sub", "y.bin"}, 5000, {}, {}}};
  qv::testkit::BuiltTorrent t = qv::testkit::BuildTorrent(recipe);
  qvtest::WriteFile(dir / "m.torrent", t.bytes);
  qvtest::ToolRun r = Tool({"inspect", (dir / "m.torrent").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["name"], "movie");
  EXPECT_EQ(j["totalLength"], 14000);
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][1]["offset"], 9000);
  EXPECT_EQ(j["infoHash"].get<std::string>().size(), 40u);
}

// A fresh sample set: HTTP, FTP, realistic HTTP, eMule and a two-temporary-file torrent.
struct Sample {
  qvtest::TempDir dir;
  std::string downloads, config;
  explicit Sample(unsigned copies = 1) {
    std::vector<std::string> args = {"sample", dir.path().string()};
    if (copies > 1) args.insert(args.end(), {"--copies", std::to_string(copies)});
    qvtest::ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    downloads = (dir / "downloads").string();
    config = (dir / "btconfig").string();
  }
};

TEST(Tool, ScanMigratesEveryKindOfTheSample) {
  Sample s;
  qvtest::ToolRun r = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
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
      EXPECT_EQ(j["link"].get<std::string>().rfind("ed2k://|file|movie.avi|", 0), 0u);
    }
  }
  EXPECT_EQ(types, (std::map<std::string, int>{{"bittorrent", 1}, {"emule", 1}, {"http", 3}}));
  EXPECT_TRUE(qvtest::Exists(s.dir / "downloads/album/cd2/02 song.flac.bt.qvnp"));
  EXPECT_TRUE(qvtest::Exists(s.dir / "downloads/movie.avi.qvemule.cfg"));
  EXPECT_FALSE(qvtest::Exists(s.dir / "downloads/ubuntu.iso.np.cfg"));
  // The summary stays off standard output in JSON mode.
  EXPECT_NE(r.err.find("5 download(s)"), std::string::npos);

  // A second scan finds the same downloads in current form and reads them back.
  qvtest::ToolRun again = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  ASSERT_EQ(again.status, 0) << again.out;
  std::vector<json> back = JsonLines(again.out);
  ASSERT_EQ(back.size(), 5u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i]["link"], lines[i]["link"]);
    EXPECT_EQ(back[i]["type"], lines[i]["type"]);
  }
}

TEST(Tool, DryRunChangesNothingAndReportsWhatAScanWould) {
  Sample s;
  auto before = qvtest::Snapshot(s.dir.path());
  qvtest::ToolRun dry =
      Tool({"scan", s.downloads, "--config-dir", s.config, "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(qvtest::Snapshot(s.dir.path()), before);
  qvtest::ToolRun real = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  std::vector<json> a = JsonLines(dry.out), b = JsonLines(real.out);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    for (const char* field :
         {"path", "code", "type", "link", "torrentPath", "httpFlag", "httpText"}) {
      EXPECT_EQ(a[i][field], b[i][field]) << field << " of " << a[i]["path"];
    }
  }
}

TEST(Tool, RollbackPutsTheFolderBackExactly) {
  Sample s;
  auto before = qvtest::Snapshot(s.dir.path());
  qvtest::TempDir backup;
  const std::string bk = (backup / "bk").string();
  qvtest::ToolRun scan = Tool({"scan", s.downloads, "--config-dir", s.config, "--backup", bk});
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(qvtest::Snapshot(s.dir.path()), before);
  qvtest::ToolRun back = Tool({"rollback", bk});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(qvtest::Snapshot(s.dir.path()), before);
  // The same backup cannot be applied twice.
  EXPECT_EQ(Tool({"rollback", bk}).status, 2);
}

TEST(Tool, RollbackRefusesWhenAFileChangedSince) {
  Sample s;
  qvtest::TempDir backup;
  const std::string bk = (backup / "bk").string();
  ASSERT_EQ(Tool({"scan", s.downloads, "--config-dir", s.config, "--backup", bk}).status, 0);
  qvtest::WriteFile(s.dir / "downloads/notes.txt.qvnp.cfg", std::string("changed by the engine"));
  auto changed = qvtest::Snapshot(s.dir.path());
  qvtest::ToolRun back = Tool({"rollback", bk});
  EXPECT_EQ(back.status, 2);
  EXPECT_NE(back.err.find("notes.txt.qvnp.cfg"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("changed"), std::string::npos) << back.err;
  EXPECT_EQ(qvtest::Snapshot(s.dir.path()), changed) << "a refused rollback changed files";
}

TEST(Tool, BrokenDownloadsFailAloneWithTheirCodes) {
  Sample s;
  // A truncated configuration, an eMule file without its trailer, a torrent gone.
  std::vector<uint8_t> cfg = qvtest::ReadFile(s.dir / "downloads/notes.txt.np.cfg");
  cfg.resize(cfg.size() / 2);
  qvtest::WriteFile(s.dir / "downloads/notes.txt.np.cfg", cfg);
  qvtest::WriteFile(s.dir / "downloads/movie.avi.emule.np", std::string("short"));
  std::filesystem::remove(s.dir / "downloads/album/album.torrent");

  qvtest::ToolRun r = Tool({"scan", s.downloads, "--config-dir", s.config, "--json"});
  EXPECT_EQ(r.status, 1);
  std::map<std::string, int> codes;
  for (const json& j : JsonLines(r.out)) {
    std::string path = j["path"];
    codes[std::filesystem::path(path).filename().string()] = j["code"];
  }
  EXPECT_EQ(codes["notes.txt.np"], 2);
  EXPECT_EQ(codes["movie.avi.emule.np"], 2);
  EXPECT_EQ(codes["01 intro.flac.bt.np"], 5);
  EXPECT_EQ(codes["ubuntu.iso.np"], 0);
  EXPECT_EQ(codes["a.zip.np"], 0);
  // The broken ones keep every file they had.
  EXPECT_TRUE(qvtest::Exists(s.dir / "downloads/notes.txt.np.cfg"));
  EXPECT_TRUE(qvtest::Exists(s.dir / "downloads/movie.avi.emule.np.cfg"));
  EXPECT_TRUE(qvtest::Exists(s.dir / "downloads/album/cd2/02 song.flac.bt.np"));

  qvtest::ToolRun m = Tool({"migrate", (s.dir / "downloads/notes.txt.np").string()});
  EXPECT_EQ(m.status, 12);
  qvtest::ToolRun i = Tool({"inspect", (s.dir / "downloads/notes.txt.np.cfg").string()});
  EXPECT_EQ(i.status, 2);
  EXPECT_NE(i.err.find("offset"), std::string::npos) << i.err;
}

TEST(Tool, InspectLegacyConfigurationShowsItsConversion) {
  Sample s;
  qvtest::ToolRun r = Tool({"inspect", (s.dir / "downloads/ubuntu.iso.np.cfg").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["kind"], "legacy");
  EXPECT_EQ(j["taskType"], 1);
  EXPECT_EQ(j["maps"][1]["properties"][0]["value"], "http://releases.example.com/ubuntu.iso");
}

TEST(Tool, ParallelJobsGiveTheSameResults) {
  Sample one(40), eight(40);
  qvtest::ToolRun a =
      Tool({"scan", one.downloads, "--config-dir", one.config, "--json", "--jobs", "1"});
  qvtest::ToolRun b =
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
    current += e.path().string().ends_with(".qvbt.cfg");
  }
  EXPECT_EQ(current, 40u);
}

}  // namespace
