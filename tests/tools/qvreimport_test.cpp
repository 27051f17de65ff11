// The qvreimport tool, run as a subprocess the way its users run it.
#include <gtest/gtest.h>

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
  qv::testkit::TorrentSpec spec;
  spec.name = "movie";
  spec.files = {{{"x.bin"}, 9000, {}, {}}, {{"sub", "y.bin"}, 5000, {}, {}}};
  qv::testkit::BuiltTorrent t = qv::testkit::BuildTorrent(spec);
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

}  // namespace
