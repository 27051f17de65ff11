// scan --backup and rollback of the qvreimport tool, run as a subprocess over real trees:
// a scan killed at random moments is rolled back byte for byte (with the modes, owners
// and times of the configurations), an edited or damaged journal is refused with nothing
// changed, and rollback works from any current folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/sha1.h"
#include "platform/platform.h"
#include "platform_tool/files.h"
#include "support/bytes.h"
#include "support/run_tool.h"
#include "support/scratch_paths.h"
#include "support/temp_dir.h"
#include "tools/tool_run.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/emule_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string Sha1(const std::string& bytes) {
  return Hex(qv::Sha1::Of(bytes.data(), bytes.size()));
}

std::string Slurp(const fs::path& p) {
  std::vector<uint8_t> b = qv::test::ReadFile(p);
  return std::string(b.begin(), b.end());
}

// A tree of legacy downloads, sets of four: an HTTP download beside its set's torrent, an
// FTP download two folders down, an eMule download and a BitTorrent download of three
// files (two with temporary files, one in a subfolder) whose configuration is in config.
// Every file is small, so that whole trees are compared byte for byte quickly. With
// links, the HTTP download of every tenth set also has its temporary file under its new
// name as a second name of the same file (a move by link and unlink cut off before the
// old name went), which the call finishes by removing the old name.
struct Tree {
  qv::test::TempDir dir;
  fs::path downloads = dir / "downloads", config = dir / "btconfig";
  std::vector<fs::path> configurations;

  explicit Tree(int sets, bool links = false) {
    fs::create_directories(config);
    for (int i = 0; i < sets; ++i) {
      const std::string tag = std::to_string(1000 + i);
      const fs::path set = downloads / ("set " + tag);
      qv::writers::HttpConfig http = qv::writers::RealisticHttpConfig();
      http.url = "http://example.com/file" + tag + ".bin";
      http.fileSize = 9000 + i;
      http.missing = {{3000, 6000 + static_cast<uint64_t>(i)}};
      http.sources = {{http.url, {{0, 3000}}}};
      qv::writers::HttpSample out;
      EXPECT_TRUE(qv::writers::WriteHttpSample(set, "file" + tag + ".bin", http, out, 3000));
      configurations.push_back(out.cfgPath);
      if (links && i % 10 == 5) {
        fs::create_hard_link(set / ("file" + tag + ".bin.np"), set / ("file" + tag + ".bin.qvnp"));
      }
      http.url = "ftp://ftp.example.org/pub/ré sumé " + tag + ".txt";
      EXPECT_TRUE(qv::writers::WriteHttpSample(set / "deep" / "er", "ré sumé " + tag + ".txt", http,
                                               out, 1500));
      configurations.push_back(out.cfgPath);

      qv::writers::EmuleConfig emule = qv::writers::RealisticEmuleConfig();
      std::array<uint8_t, 16> hash{};
      hash[0] = static_cast<uint8_t>(i);
      hash[1] = static_cast<uint8_t>(i >> 8);
      emule.fileSize = 20000 + static_cast<uint64_t>(i);
      emule.unverifiedRanges = {{0, 8192}};
      emule.verifiedRanges = {{12288, 4096}};
      emule.fifthRanges = std::vector<qv::ByteRange>{{0, emule.fileSize}};
      emule.sources.resize(2);
      std::vector<uint8_t> data(emule.fileSize, 'e');
      const std::string trailer = qv::writers::WriteEmuleTrailer(emule.fileSize, hash);
      data.insert(data.end(), trailer.begin(), trailer.end());
      qv::test::WriteFile(set / ("movie" + tag + ".avi.emule.np"), data);
      qv::test::WriteFile(set / ("movie" + tag + ".avi.emule.np.cfg"),
                          qv::writers::WriteEmuleConfig(emule));
      configurations.push_back(set / ("movie" + tag + ".avi.emule.np.cfg"));

      qv::writers::TorrentRecipe recipe;
      recipe.name = "album" + tag;
      recipe.pieceLength = 16384;
      recipe.files = {{{"01 intro.flac"}, 20000, {}, {}},
                      {{"cd2", "02 song.flac"}, 30000, {}, {}},
                      {{"cover.jpg"}, 5000, {}, {}}};
      qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(recipe);
      const fs::path album = set / "album";
      qv::test::WriteFile(album / "album.torrent", torrent.bytes);
      qv::TorrentFile parsed;
      qv::TorrentInfo info;
      EXPECT_TRUE(parsed.Load(qv::test::U16(album / "album.torrent")) && parsed.ReadAll(info));
      qv::writers::BtConfig cfg;
      cfg.versionWords = {1, 0x00020003, 0, 0};
      cfg.totalSize = 55000;
      cfg.afterTotalSize = 1;
      cfg.verifiedRanges = {{0, 16384}};
      cfg.unverifiedRanges = {{32768, 1000 + static_cast<uint64_t>(i)}};
      qv::test::WriteFile(album / "01 intro.flac.bt.np", std::string(1000 + i, 'i'));
      qv::test::WriteFile(album / "cd2" / "02 song.flac.bt.np", std::string(700, 's'));
      const fs::path btcfg = config / (qv::HexUpper(info.InfoHash) + ".bt.cfg");
      qv::test::WriteFile(btcfg, qv::writers::WriteBtConfig(cfg));
      configurations.push_back(btcfg);
    }
    // Configurations that do not look like fresh files: other modes, old times and, where
    // the test may give files away, other owners.
    for (size_t i = 0; i < configurations.size(); ++i) {
      const fs::path& c = configurations[i];
      if (i % 3 == 0) fs::permissions(c, fs::perms::owner_read | fs::perms::owner_write);
      // (A read-only file cannot be deleted on Windows, so there it would stay.)
      if (i % 3 == 1 && !kWindows) {
        fs::permissions(c, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      }
      fs::last_write_time(c, fs::last_write_time(c) - std::chrono::hours(24 * (400 + i)));
      uint32_t uid, gid;
      if (i % 5 == 0 && qv::platform::GetOwner(qv::test::U16(c), uid, gid) && uid == 0) {
        EXPECT_TRUE(qv::platform::SetOwner(qv::test::U16(c), 4242, 4343));
      }
    }
  }
  std::vector<std::string> ScanArgs(const fs::path& backup, int jobs = 1) const {
    return {"scan",     downloads.string(), "--config-dir", config.string(),
            "--backup", backup.string(),    "--jobs",       std::to_string(jobs)};
  }
};

// Every regular file under root with its content digest, mode, time and owner.
struct FileFacts {
  std::string sha1;
  unsigned mode = 0;
  int64_t mtime = 0;
  uint32_t uid = 0, gid = 0;
  bool operator==(const FileFacts&) const = default;
};
using Facts = std::map<std::string, FileFacts>;

Facts Snapshot(const fs::path& root) {
  Facts out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    FileFacts f;
    f.sha1 = Sha1(Slurp(e.path()));
    f.mode = static_cast<unsigned>(e.status().permissions());
    f.mtime = e.last_write_time().time_since_epoch().count();
    qv::platform::GetOwner(qv::test::U16(e.path()), f.uid, f.gid);
    std::u8string name = fs::relative(e.path(), root).generic_u8string();
    out[std::string(name.begin(), name.end())] = f;
  }
  return out;
}

// What differs between two snapshots, for failure messages.
std::string Differences(const Facts& a, const Facts& b) {
  std::string out;
  size_t shown = 0;
  auto Note = [&](const std::string& s) {
    if (shown++ < 8) out += "  " + s + "\n";
  };
  for (const auto& [name, f] : a) {
    auto it = b.find(name);
    if (it == b.end()) {
      Note("gone: " + name);
    } else if (!(it->second == f)) {
      Note("changed: " + name + (it->second.sha1 != f.sha1 ? " (content)" : " (metadata)"));
    }
  }
  for (const auto& [name, f] : b) {
    if (!a.count(name)) Note("new: " + name);
  }
  return out + (shown > 8 ? "  ... " + std::to_string(shown) + " in all\n" : "");
}

// The journal's framing, written independently of the tool: header line, JSON, payload.
struct Record {
  json j;
  std::string payload;
  size_t at = 0, end = 0;  // where its bytes start and end
};

std::vector<Record> ParseJournal(const std::string& bytes) {
  std::vector<Record> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t eol = bytes.find('\n', at);
    std::istringstream header(bytes.substr(at, eol - at));
    std::string magic, digest, check;
    size_t jsonSize = 0, payloadSize = 0;
    header >> magic >> jsonSize >> payloadSize >> digest >> check;
    EXPECT_EQ(magic, "QVJ");
    Record r;
    r.j = json::parse(bytes.substr(eol + 1, jsonSize));
    r.payload = bytes.substr(eol + 2 + jsonSize, payloadSize);
    r.at = at;
    at = eol + 2 + jsonSize + payloadSize;
    r.end = at;
    out.push_back(r);
  }
  return out;
}

std::string Frame(const Record& r) {
  std::string json = r.j.dump();
  std::string head = "QVJ " + std::to_string(json.size()) + " " + std::to_string(r.payload.size()) +
                     " " + Sha1(json) + " ";
  return head + Sha1(head).substr(0, 8) + "\n" + json + "\n" + r.payload;
}

// Frames the records numbered and chained afresh: what someone who knows the format
// would write after editing them.
std::string FrameJournal(std::vector<Record>& records) {
  std::string out, prev;
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].j["n"] = i;
    records[i].j.erase("prev");
    if (i > 0) records[i].j["prev"] = prev;
    prev = Sha1(records[i].j.dump());
    out += Frame(records[i]);
  }
  return out;
}

// Writes the backup's journal; beside it journal.closed as the scan leaves it when the
// last record is the closing one, else none (the scan was killed before its end).
void WriteBackup(const fs::path& bk, std::vector<Record> records) {
  const std::string bytes = FrameJournal(records);
  qv::test::WriteFile(bk / "journal", bytes);
  fs::remove(bk / "journal.closed");
  if (!records.empty() && records.back().j["t"] == "close") {
    json mark = {{"records", records.size()},
                 {"bytes", bytes.size()},
                 {"sha1", Sha1(records.back().j.dump())}};
    qv::test::WriteFile(bk / "journal.closed", mark.dump() + "\n");
  }
}

std::string U8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The plan record of the HTTP download of the first set.
json& FirstHttpPlan(std::vector<Record>& records) {
  for (Record& r : records) {
    if (r.j["t"] == "plan" && r.j["call"].get<std::string>().ends_with("file1000.bin.np")) {
      return r.j;
    }
  }
  ADD_FAILURE() << "no plan of file1000.bin.np";
  return records[0].j;
}

TEST(BackupRollback, RollbackRestoresEveryKindWithModeOwnerAndTime) {
  Tree tree(3);
  qv::test::TempDir backup;
  const Facts before = Snapshot(tree.dir.path());
  qv::test::ToolRun scan = Tool(tree.ScanArgs(backup / "bk"));
  ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
  for (const fs::path& c : tree.configurations) EXPECT_FALSE(qv::test::Exists(c)) << c;
  qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("rolled back 12 download(s)"), std::string::npos) << back.out;
  const Facts after = Snapshot(tree.dir.path());
  EXPECT_TRUE(after == before) << Differences(before, after);
  // Retired: the same backup cannot be applied twice.
  qv::test::ToolRun again = Tool({"rollback", (backup / "bk").string()});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("rolled back already"), std::string::npos) << again.err;
}

TEST(BackupRollback, WorksFromAnyCurrentFolder) {
  struct Case {
    const char* name;
    bool emptyConfigDir;  // scan from inside the configuration folder without --config-dir
  };
  for (const Case& c : {Case{"relative paths", false}, Case{"configuration folder", true}}) {
    Tree tree(2);
    qv::test::TempDir elsewhere;
    const Facts before = Snapshot(tree.dir.path());
    const fs::path home = fs::current_path();
    std::vector<std::string> args;
    if (c.emptyConfigDir) {
      fs::current_path(tree.config);
      args = {"scan", "../downloads", "--backup", "../bk"};
    } else {
      fs::current_path(tree.dir.path());
      args = {"scan", "downloads", "--config-dir", "btconfig", "--backup", "bk"};
    }
    qv::test::ToolRun scan = Tool(args);
    fs::current_path(elsewhere.path());
    qv::test::ToolRun back = Tool({"rollback", fs::relative(tree.dir / "bk").string()});
    fs::current_path(home);
    ASSERT_EQ(scan.status, 0) << c.name << "\n" << scan.out << scan.err;
    EXPECT_EQ(back.status, 0) << c.name << "\n" << back.err;
    fs::remove_all(tree.dir / "bk");
    const Facts after = Snapshot(tree.dir.path());
    EXPECT_TRUE(after == before) << c.name << "\n" << Differences(before, after);
  }
}

// The plan record of the n-th call (0: the first).
size_t PlanIndex(const std::vector<Record>& records, int n) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].j["t"] == "plan" && n-- == 0) return i;
  }
  ADD_FAILURE() << "too few plans";
  return 0;
}

TEST(BackupRollback, RefusesAnEditedOrDamagedJournalChangingNothing) {
  struct Case {
    const char* name;
    // Edits the backup folder bk; outside is a folder beside the tree holding victim.np.cfg.
    std::function<void(const fs::path& bk, const fs::path& outside, const Tree&)> edit;
    const char* says;
  };
  // An edit of the records, written back numbered and chained, with a journal.closed
  // that matches: only the tool's checks of what the records say can refuse it.
  auto Edit = [](std::function<void(std::vector<Record>&, const fs::path&, const Tree&)> f) {
    return [f](const fs::path& bk, const fs::path& outside, const Tree& tree) {
      std::vector<Record> records = ParseJournal(Slurp(bk / "journal"));
      f(records, outside, tree);
      WriteBackup(bk, records);
    };
  };
  // An edit of the journal's bytes; journal.closed is left as the scan wrote it.
  auto Bytes = [](std::function<void(std::string&, const std::vector<Record>&, const Tree&)> f) {
    return [f](const fs::path& bk, const fs::path&, const Tree& tree) {
      std::string bytes = Slurp(bk / "journal");
      f(bytes, ParseJournal(bytes), tree);
      qv::test::WriteFile(bk / "journal", bytes);
    };
  };
  std::vector<Case> cases = {
      {"a configuration restored outside",
       Edit([](std::vector<Record>& r, const fs::path& outside, const Tree&) {
         FirstHttpPlan(r)["files"][0]["path"] = U8(outside / "victim.np.cfg");
       }),
       "outside the scanned"},
      {"a temporary file renamed back from outside",
       Edit([](std::vector<Record>& r, const fs::path& outside, const Tree&) {
         FirstHttpPlan(r)["renames"][0]["to"] = U8(outside / "victim.np.cfg");
       }),
       "outside the scanned"},
      // The library touches only the configuration folder's own entries.
      {"a file below the configuration folder",
       Edit([](std::vector<Record>& r, const fs::path&, const Tree& tree) {
         fs::create_directories(tree.config / "below");
         FirstHttpPlan(r)["files"][0]["path"] = U8(tree.config / "below" / "victim.np.cfg");
       }),
       "outside the scanned"},
      {"a folder time set outside",
       Edit([](std::vector<Record>& r, const fs::path& outside, const Tree&) {
         FirstHttpPlan(r)["folders"][0]["path"] = U8(outside);
       }),
       "outside the scanned"},
      {"a path that climbs out",
       Edit([](std::vector<Record>& r, const fs::path& outside, const Tree& tree) {
         FirstHttpPlan(r)["files"][0]["path"] =
             U8(tree.downloads) + "/../../" + U8(outside.filename()) + "/victim.np.cfg";
       }),
       "normal form"},
      {"a relative path", Edit([](std::vector<Record>& r, const fs::path&, const Tree&) {
         FirstHttpPlan(r)["files"][0]["path"] = "victim.np.cfg";
       }),
       "absolute"},
      {"a record after the closing one",
       Edit([](std::vector<Record>& r, const fs::path&, const Tree&) {
         r.push_back(r[PlanIndex(r, 0)]);
       }),
       "follows the closing record"},
      {"a record edited without its digest",
       Bytes([](std::string& bytes, const std::vector<Record>&, const Tree&) {
         size_t at = bytes.find("file1000.bin.np.cfg");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'F';
       }),
       "damaged"},
      {"a damaged backup copy",
       Bytes([](std::string& bytes, const std::vector<Record>&, const Tree& tree) {
         // The copy of the first configuration, found by its bytes.
         std::string copy = Slurp(tree.dir / "original.cfg");
         size_t at = bytes.find(copy);
         ASSERT_NE(at, std::string::npos);
         bytes[at + copy.size() / 2] ^= 0x20;
       }),
       "SHA-1"},
      // Records lost whole: what a killed scan cannot leave.
      {"cut at a record boundary",
       Bytes([](std::string& bytes, const std::vector<Record>& r, const Tree&) {
         bytes.resize(r[r.size() / 2].at);
       }),
       "lost records since its scan ended"},
      {"a plan dropped from the middle",
       Bytes([](std::string& bytes, const std::vector<Record>& r, const Tree&) {
         const Record& plan = r[PlanIndex(r, 1)];
         bytes.erase(plan.at, plan.end - plan.at);
       }),
       "records were lost"},
      {"cut inside the last record",
       Bytes([](std::string& bytes, const std::vector<Record>& r, const Tree&) {
         bytes.resize(r.back().at + (r.back().end - r.back().at) / 2);
       }),
       "lost records since its scan ended"},
      {"cut to the opening header",
       Bytes([](std::string& bytes, const std::vector<Record>& r, const Tree&) {
         bytes.resize(r[0].end);
       }),
       "lost records since its scan ended"},
      {"empty",
       Bytes([](std::string& bytes, const std::vector<Record>&, const Tree&) { bytes.clear(); }),
       "lost records since its scan ended"},
      {"a record replaced by one framed on its own",
       Bytes([](std::string& bytes, const std::vector<Record>& r, const Tree&) {
         Record plan = r[PlanIndex(r, 1)];
         plan.j["files"][0]["mode"] = 0777;
         bytes.replace(plan.at, plan.end - plan.at, Frame(plan));
       }),
       "does not follow the record before it"},
      {"a record appended after the scan closed it",
       Bytes([](std::string& bytes, const std::vector<Record>& r, const Tree&) {
         Record copy = r[PlanIndex(r, 0)];
         copy.j["n"] = r.size();
         copy.j["prev"] = Sha1(r.back().j.dump());
         bytes += Frame(copy);
       }),
       "the journal changed since its scan ended"},
      {"a damaged journal.closed",
       [](const fs::path& bk, const fs::path&, const Tree&) {
         qv::test::WriteFile(bk / "journal.closed", std::string("{\"records\":"));
       },
       "journal.closed is damaged"},
      // Without journal.closed the journal is a killed scan's, and a gap still shows.
      {"a plan dropped from a killed scan's journal",
       [](const fs::path& bk, const fs::path&, const Tree&) {
         std::string bytes = Slurp(bk / "journal");
         std::vector<Record> r = ParseJournal(bytes);
         const Record& plan = r[PlanIndex(r, 1)];
         bytes.erase(plan.at, plan.end - plan.at);
         bytes.resize(bytes.size() - (r.back().end - r.back().at));
         qv::test::WriteFile(bk / "journal", bytes);
         fs::remove(bk / "journal.closed");
       },
       "records were lost"},
  };
#if !defined(_WIN32)
  cases.push_back({"a folder that links outside",
                   Edit([](std::vector<Record>& r, const fs::path& outside, const Tree& tree) {
                     fs::create_directory_symlink(outside, tree.downloads / "escape");
                     FirstHttpPlan(r)["files"][0]["path"] =
                         U8(tree.downloads / "escape" / "victim.np.cfg");
                   }),
                   "outside the scanned"});
#endif
  for (const Case& c : cases) {
    Tree tree(1);
    qv::test::TempDir backup, outside;
    qv::test::WriteFile(outside / "victim.np.cfg", std::string("not the tool's"));
    qv::test::WriteFile(tree.dir / "original.cfg", qv::test::ReadFile(tree.configurations[0]));
    ASSERT_EQ(Tool(tree.ScanArgs(backup / "bk")).status, 0) << c.name;
    const fs::path journal = backup / "bk" / "journal";
    c.edit(backup / "bk", outside.path(), tree);
    const Facts treeBefore = Snapshot(tree.dir.path()), outsideBefore = Snapshot(outside.path());
    const auto outsideTime = fs::last_write_time(outside.path());

    qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
    EXPECT_EQ(back.status, 2) << c.name;
    EXPECT_NE(back.err.find(c.says), std::string::npos) << c.name << "\n" << back.err;
    const Facts treeAfter = Snapshot(tree.dir.path());
    EXPECT_TRUE(treeAfter == treeBefore) << c.name << "\n" << Differences(treeBefore, treeAfter);
    EXPECT_TRUE(Snapshot(outside.path()) == outsideBefore) << c.name;
    EXPECT_EQ(fs::last_write_time(outside.path()), outsideTime) << c.name;
    EXPECT_TRUE(qv::test::Exists(journal)) << c.name << ": a refused journal was retired";
    // (The relative path would have named a file in this process's current folder.)
    EXPECT_FALSE(qv::test::Exists(fs::current_path() / "victim.np.cfg")) << c.name;
    fs::remove(fs::current_path() / "victim.np.cfg");
  }
}

// A scan killed while it appended a record, the closing one included, or before it wrote
// journal.closed after it, left no journal.closed: the part cut short is ignored and the
// rest rolled back.
TEST(BackupRollback, AJournalCutShortInItsLastRecordStillRollsBack) {
  struct Case {
    const char* name;
    size_t fromEnd;  // the record cut, counted from the end (1: the closing record)
    size_t keep;     // its bytes kept: inside the header, inside the JSON; 0: all
  };
  for (const Case& c :
       {Case{"the closing record's header", 1, 10}, Case{"the closing record's JSON", 1, 90},
        Case{"the last call's header", 2, 10}, Case{"the last call's JSON", 2, 90},
        Case{"the closing record whole", 1, 0}}) {
    Tree tree(1);
    qv::test::TempDir backup;
    const Facts before = Snapshot(tree.dir.path());
    ASSERT_EQ(Tool(tree.ScanArgs(backup / "bk")).status, 0);
    const fs::path journal = backup / "bk" / "journal";
    std::string bytes = Slurp(journal);
    const std::vector<Record> records = ParseJournal(bytes);
    const Record& cut = records[records.size() - c.fromEnd];
    ASSERT_EQ(cut.j["t"], c.fromEnd == 1 ? "close" : "done") << c.name;
    qv::test::WriteFile(journal, bytes.substr(0, c.keep ? cut.at + c.keep : cut.end));
    fs::remove(backup / "bk" / "journal.closed");
    qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
    EXPECT_EQ(back.status, 0) << c.name << ": " << back.err;
    EXPECT_EQ(back.err.find("cut short") != std::string::npos, c.keep != 0)
        << c.name << ": " << back.err;
    const Facts after = Snapshot(tree.dir.path());
    EXPECT_TRUE(after == before) << c.name << "\n" << Differences(before, after);
  }
}

// A scan killed before its opening record was whole made no call: its rollback succeeds
// and changes nothing (it used to refuse such a journal as not one of this tool's).
TEST(BackupRollback, AJournalCutInsideItsOpeningRecordIsNothingToUndo) {
  Tree scanned(1);
  qv::test::TempDir backups;
  ASSERT_EQ(Tool(scanned.ScanArgs(backups / "whole")).status, 0);
  const std::string bytes = Slurp(backups / "whole" / "journal");
  const size_t opening = bytes.find("QVJ ", 1);
  ASSERT_NE(opening, std::string::npos);
  for (size_t keep : {size_t{0}, size_t{10}, opening - 1}) {
    Tree tree(1);
    const Facts before = Snapshot(tree.dir.path());
    const fs::path bk = backups / ("cut" + std::to_string(keep));
    fs::create_directories(bk);
    qv::test::WriteFile(bk / "journal", bytes.substr(0, keep));
    qv::test::ToolRun back = Tool({"rollback", bk.string()});
    EXPECT_EQ(back.status, 0) << keep << ": " << back.err;
    EXPECT_TRUE(Snapshot(tree.dir.path()) == before) << keep;
    EXPECT_EQ(Tool({"rollback", bk.string()}).status, 2) << keep << ": applied twice";
  }
}

// States a kill can leave that random kills seldom hit, made by hand after a whole scan:
// the journal loses its closing record (the scan died) and, where the call was still
// running when it died (as one of several at once may be), the call's "done" record, and
// the disk is put in the state the cut-off step leaves.
TEST(BackupRollback, RollsBackStatesThatAKillLeavesInsideACall) {
  struct Case {
    const char* name;
    bool dropDone;
    // Changes the disk; returns a file that rollback must leave (empty: none).
    std::function<fs::path(const Tree&, uint64_t pid)> leave;
  };
  const fs::path set = "downloads/set 1000";
  const Case cases[] = {
      {"a move cut off between link and unlink", false,
       [&](const Tree& t, uint64_t) {
         fs::create_hard_link(t.dir.path() / set / "file1000.bin.qvnp",
                              t.dir.path() / set / "file1000.bin.np");
         return fs::path();
       }},
      {"the context file's write cut off", true,
       [&](const Tree& t, uint64_t) {
         qv::test::WriteFile(qv::test::TemporaryOf(t.dir.path() / set / "file1000.bin.qvnp.cfg", 3),
                             std::string("QDLCTX partial"));
         return fs::path();
       }},
      {"another file's temporary file", true,
       [&](const Tree& t, uint64_t) {
         fs::path other = qv::test::TemporaryOf(t.dir.path() / set / "file1000.bin.qvnp", 0);
         qv::test::WriteFile(other, std::string("not ours"));
         return other;
       }},
  };
  for (const Case& c : cases) {
    Tree tree(1);
    qv::test::TempDir backup;
    const fs::path journal = backup / "bk" / "journal";
    Facts expected = Snapshot(tree.dir.path());
    ASSERT_EQ(Tool(tree.ScanArgs(backup / "bk")).status, 0) << c.name;
    std::vector<Record> records = ParseJournal(Slurp(journal));
    const int64_t id = FirstHttpPlan(records)["id"];
    std::erase_if(records, [&](const Record& r) {
      return r.j["t"] == "close" || (c.dropDone && r.j["t"] == "done" && r.j["id"] == id);
    });
    WriteBackup(backup / "bk", records);
    const fs::path left = c.leave(tree, records[0].j["pid"].get<uint64_t>());
    qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
    EXPECT_EQ(back.status, 0) << c.name << "\n" << back.err;
    if (!left.empty()) {
      EXPECT_TRUE(qv::test::Exists(left)) << c.name;
      fs::remove(left);
    }
    const Facts after = Snapshot(tree.dir.path());
    EXPECT_TRUE(after == expected) << c.name << "\n" << Differences(expected, after);
  }
}

// Journals of the earlier format (no numbers, chain, closing record or folder times;
// three roots, the configuration folder's whole tree among them) are on users' disks:
// rollback reads them as it always did, says that they cannot show records lost whole,
// and still refuses what no kill can leave (a call ended whose plan is missing).
TEST(BackupRollback, RollsBackAJournalOfTheEarlierFormat) {
  for (const bool lostPlan : {false, true}) {
    Tree tree(1);
    qv::test::TempDir backup;
    const Facts before = Snapshot(tree.dir.path());
    const fs::path bk = backup / "bk";
    ASSERT_EQ(Tool(tree.ScanArgs(bk)).status, 0);
    std::vector<Record> records = ParseJournal(Slurp(bk / "journal"));
    std::string earlier;
    for (Record& r : records) {
      if (r.j["t"] == "close" || (lostPlan && &r.j == &FirstHttpPlan(records))) continue;
      for (const char* key : {"n", "prev", "removes", "folders", "configuration"}) r.j.erase(key);
      if (r.j["t"] == "open") {
        r.j["format"] = 2;
        r.j["roots"] = json::array({U8(fs::canonical(tree.downloads)),
                                    U8(fs::canonical(tree.config)), U8(fs::canonical(bk))});
      }
      earlier += Frame(r);
    }
    qv::test::WriteFile(bk / "journal", earlier);
    fs::remove(bk / "journal.closed");
    const Facts migrated = Snapshot(tree.dir.path());
    qv::test::ToolRun back = Tool({"rollback", bk.string()});
    const Facts after = Snapshot(tree.dir.path());
    if (lostPlan) {
      EXPECT_EQ(back.status, 2);
      EXPECT_NE(back.err.find("whose plan is missing"), std::string::npos) << back.err;
      EXPECT_TRUE(after == migrated) << Differences(migrated, after);
      continue;
    }
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("earlier version of this tool"), std::string::npos) << back.err;
    EXPECT_TRUE(after == before) << Differences(before, after);
  }
}

// A legacy temporary name that the call removes because its new name is there already
// (one file under both names, or two files of the same bytes: a move cut off before the
// old name went) is given back by rollback, as the same file again where it was one.
TEST(BackupRollback, GivesBackALegacyNameTheCallRemovedBesideItsNewName) {
  const fs::path set = "downloads/set 1000";
  const fs::path http = set / "file1000.bin.np", bt = set / "album" / "01 intro.flac.bt.np";
  struct Case {
    const char* name;
    fs::path legacy, current;
    bool link;     // one file under both names; else a copy
    bool changed;  // the file at the new name is written to after the scan
  };
  const Case cases[] = {
      {"HTTP, one file", http, set / "file1000.bin.qvnp", true, false},
      {"BitTorrent, one file", bt, set / "album" / "01 intro.flac.bt.qvnp", true, false},
      {"HTTP, two files of the same bytes", http, set / "file1000.bin.qvnp", false, false},
      {"HTTP, one file, changed after the run", http, set / "file1000.bin.qvnp", true, true},
  };
  for (const Case& c : cases) {
    Tree tree(1);
    qv::test::TempDir backup;
    const fs::path legacy = tree.dir / c.legacy.string(), current = tree.dir / c.current.string();
    if (c.link) {
      fs::create_hard_link(legacy, current);
    } else {
      fs::copy_file(legacy, current);
    }
    const Facts before = Snapshot(tree.dir.path());
    qv::test::ToolRun scan = Tool(tree.ScanArgs(backup / "bk"));
    ASSERT_EQ(scan.status, 0) << c.name << "\n" << scan.out << scan.err;
    // The call finished the cut-off move, so there is a name to give back (where the
    // system's move removes the old name of one file: POSIX).
    if (c.link && !kWindows) {
      ASSERT_FALSE(qv::test::Exists(legacy)) << c.name;
    }
    if (c.changed && qv::test::Exists(legacy)) continue;
    if (c.changed) qv::test::WriteFile(current, std::string(100, 'x'));
    const Facts migrated = Snapshot(tree.dir.path());
    qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
    const Facts after = Snapshot(tree.dir.path());
    if (c.changed) {
      EXPECT_EQ(back.status, 2) << c.name;
      EXPECT_NE(back.err.find("changed since the migration"), std::string::npos) << c.name << "\n"
                                                                                 << back.err;
      EXPECT_TRUE(after == migrated) << c.name << "\n" << Differences(migrated, after);
      continue;
    }
    EXPECT_EQ(back.status, 0) << c.name << "\n" << back.err;
    EXPECT_TRUE(after == before) << c.name << "\n" << Differences(before, after);
    if (c.link) {
      EXPECT_TRUE(fs::equivalent(legacy, current)) << c.name << ": not one file again";
    }
  }
}

// A folder's modification time, as the tool reads it.
int64_t FolderTime(const fs::path& folder) {
  int64_t t = 0;
  EXPECT_TRUE(qv::platform::GetFolderTime(qv::test::U16(folder), t)) << folder;
  return t;
}

// Every folder under root (root itself included) with its modification time.
std::map<std::string, int64_t> FolderTimes(const fs::path& root) {
  std::map<std::string, int64_t> out;
  out["."] = FolderTime(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory() || e.is_symlink()) continue;
    std::u8string name = fs::relative(e.path(), root).generic_u8string();
    out[std::string(name.begin(), name.end())] = FolderTime(e.path());
  }
  return out;
}

// Rollback gives the folders the run changed their times back, but not one that changed
// again after the run: its time is then someone else's work, and it says so.
TEST(BackupRollback, RestoresTheTimesOfTheFoldersTheRunChanged) {
  for (const bool touched : {false, true}) {
    Tree tree(2);
    qv::test::TempDir backup;
    const int64_t old = FolderTime(tree.dir.path()) - int64_t{300} * 24 * 3600 * 1000000000;
    for (const auto& e : fs::recursive_directory_iterator(tree.dir.path())) {
      if (e.is_directory()) {
        ASSERT_TRUE(qv::platform::SetFolderTime(qv::test::U16(e.path()), old));
      }
    }
    const auto before = FolderTimes(tree.dir.path());
    ASSERT_EQ(Tool(tree.ScanArgs(backup / "bk")).status, 0);
    ASSERT_NE(FolderTimes(tree.dir.path()), before) << "the scan changed no folder";
    const fs::path note = tree.downloads / "set 1000" / "note.txt";
    if (touched) qv::test::WriteFile(note, std::string("mine"));
    const int64_t touchedTime = FolderTime(note.parent_path());
    qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
    ASSERT_EQ(back.status, 0) << back.err;
    auto after = FolderTimes(tree.dir.path());
    if (touched) {
      EXPECT_NE(back.err.find("modification time not restored"), std::string::npos) << back.err;
      EXPECT_EQ(after["downloads/set 1000"], touchedTime);
      after["downloads/set 1000"] = before.at("downloads/set 1000");
    }
    for (const auto& [folder, mtime] : before) {
      EXPECT_EQ(after[folder], mtime) << folder << (touched ? " (a folder touched)" : "");
    }
  }
}

// Without --config-dir the library looks for BitTorrent configurations in the current
// folder, and only there: the journal puts that folder's own entries in reach, not the
// tree below it (run from "/", that would be the whole disk).
TEST(BackupRollback, WithoutConfigDirOnlyTheCurrentFoldersOwnEntriesAreInReach) {
  Tree tree(1);
  qv::test::TempDir backup;
  const fs::path home = fs::current_path();
  fs::current_path(tree.dir.path());
  qv::test::ToolRun scan = Tool({"scan", "downloads", "--backup", (backup / "bk").string()});
  fs::current_path(home);
  // (The BitTorrent download's configuration is in btconfig, not here: it is not found.)
  ASSERT_NE(scan.status, 2) << scan.err;
  std::vector<Record> records = ParseJournal(Slurp(backup / "bk" / "journal"));
  const fs::path here = fs::canonical(tree.dir.path());
  EXPECT_EQ(records[0].j["configuration"], U8(here));
  EXPECT_EQ(records[0].j["roots"],
            json::array({U8(fs::canonical(tree.downloads)), U8(fs::canonical(backup / "bk"))}));
  fs::create_directories(tree.dir / "elsewhere");
  FirstHttpPlan(records)["files"][0]["path"] = U8(here / "elsewhere" / "victim.np.cfg");
  WriteBackup(backup / "bk", records);
  qv::test::ToolRun back = Tool({"rollback", (backup / "bk").string()});
  EXPECT_EQ(back.status, 2);
  EXPECT_NE(back.err.find("outside the scanned"), std::string::npos) << back.err;
  EXPECT_FALSE(qv::test::Exists(tree.dir / "elsewhere" / "victim.np.cfg"));
}

#if !defined(_WIN32)
// Waits until ready() or seconds have passed; ready()'s last answer.
bool WaitFor(const std::function<bool()>& ready, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A scan with --backup started in the background, once its first call is done; null when
// that does not come.
std::unique_ptr<qv::test::BackgroundRun> ScanUnderWay(const Tree& tree, const fs::path& bk,
                                                      const fs::path& logs) {
  auto scan = std::make_unique<qv::test::BackgroundRun>(QV_TOOL, tree.ScanArgs(bk), logs / "out",
                                                        logs / "err");
  auto CallDone = [&] {
    return qv::test::Exists(bk / "journal") &&
           Slurp(bk / "journal").find("\"done\"") != std::string::npos;
  };
  const bool going = scan->started() && WaitFor(CallDone, 30);
  if (!going) scan.reset();
  return scan;
}

// A rollback of a scan that is still running is refused, whatever the journal holds so
// far: the rest of the scan would migrate downloads that no journal could then undo.
TEST(BackupRollback, RefusesWhileItsScanIsStillRunning) {
  Tree tree(100);
  qv::test::TempDir backup, logs;
  const Facts original = Snapshot(tree.dir.path());
  const fs::path bk = backup / "bk";
  std::unique_ptr<qv::test::BackgroundRun> run = ScanUnderWay(tree, bk, logs.path());
  ASSERT_TRUE(run) << "the scan did not get under way";
  qv::test::BackgroundRun& scan = *run;
  ASSERT_TRUE(scan.Signal(SIGSTOP));
  const std::string journal = Slurp(bk / "journal");
  ASSERT_EQ(journal.find("\"close\""), std::string::npos) << "the scan ended before it was paused";
  const uint64_t pid = ParseJournal(journal)[0].j["pid"];
  const Facts paused = Snapshot(tree.dir.path());

  qv::test::ToolRun back = Tool({"rollback", bk.string()});
  EXPECT_EQ(back.status, 2);
  EXPECT_NE(back.err.find("a scan is still writing this backup (pid " + std::to_string(pid) + ")"),
            std::string::npos)
      << back.err;
  // Nor may a second scan write into the same backup meanwhile.
  qv::test::ToolRun second = Tool(tree.ScanArgs(bk));
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("is using this backup folder"), std::string::npos) << second.err;
  const Facts after = Snapshot(tree.dir.path());
  EXPECT_TRUE(after == paused) << Differences(paused, after);
  EXPECT_TRUE(qv::test::Exists(bk / "journal"));

  ASSERT_TRUE(scan.Signal(SIGCONT));
  ASSERT_EQ(scan.Wait(120), 0) << Slurp(logs / "err");
  back = Tool({"rollback", bk.string()});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(Snapshot(tree.dir.path()) == original);
}

// A scan stopped by Ctrl-C closes its journal like one that ended: a rollback of it is
// told from a journal that lost records since.
TEST(BackupRollback, AScanStoppedByCtrlCClosesItsJournal) {
  Tree tree(100);
  qv::test::TempDir backup, logs;
  const Facts original = Snapshot(tree.dir.path());
  const fs::path bk = backup / "bk";
  std::unique_ptr<qv::test::BackgroundRun> run = ScanUnderWay(tree, bk, logs.path());
  ASSERT_TRUE(run) << "the scan did not get under way";
  qv::test::BackgroundRun& scan = *run;
  ASSERT_TRUE(scan.Signal(SIGINT));
  ASSERT_EQ(scan.Wait(120), 130) << Slurp(logs / "err");
  const std::vector<Record> records = ParseJournal(Slurp(bk / "journal"));
  EXPECT_EQ(records.back().j["t"], "close");
  EXPECT_EQ(records.back().j["stopped"], true);
  ASSERT_TRUE(qv::test::Exists(bk / "journal.closed"));
  qv::test::ToolRun back = Tool({"rollback", bk.string()});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(Snapshot(tree.dir.path()) == original);
}

// Two rollbacks of one backup at once: the second is refused while the first works, and
// changes nothing; once the first is done the backup is rolled back already.
TEST(BackupRollback, ASecondRollbackIsRefusedWhileTheFirstRuns) {
  Tree tree(100);
  qv::test::TempDir backup, logs;
  const Facts original = Snapshot(tree.dir.path());
  const fs::path bk = backup / "bk";
  ASSERT_EQ(Tool(tree.ScanArgs(bk)).status, 0);
  qv::test::BackgroundRun first(QV_TOOL, {"rollback", bk.string()}, logs / "out", logs / "err");
  ASSERT_TRUE(first.started());
  // Paused once it has begun to put files back.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const fs::path& c : tree.configurations)
          if (qv::test::Exists(c)) return true;
        return false;
      },
      30));
  ASSERT_TRUE(first.Signal(SIGSTOP));
  const Facts paused = Snapshot(tree.dir.path());
  ASSERT_FALSE(paused == original) << "the first rollback ended before it was paused";

  qv::test::ToolRun second = Tool({"rollback", bk.string()});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("another rollback holds this backup's journal"), std::string::npos)
      << second.err;
  const Facts after = Snapshot(tree.dir.path());
  EXPECT_TRUE(after == paused) << Differences(paused, after);

  ASSERT_TRUE(first.Signal(SIGCONT));
  ASSERT_EQ(first.Wait(120), 0) << Slurp(logs / "err");
  EXPECT_TRUE(Snapshot(tree.dir.path()) == original);
  second = Tool({"rollback", bk.string()});
  EXPECT_EQ(second.status, 2);
  EXPECT_NE(second.err.find("rolled back already"), std::string::npos) << second.err;
}
#endif

#if !defined(_WIN32)
// A scan killed at random moments (a fixed seed), inside library calls or between them,
// one download at a time or several; after each, rollback (itself killed now and then and
// run again) puts the tree back exactly.
TEST(BackupRollback, AScanKilledAtAnyMomentRollsBackExactly) {
  Tree tree(250, true);  // 1,000 downloads, 2,500 files and 25 second names
  qv::test::TempDir backups;
  const Facts original = Snapshot(tree.dir.path());
  ASSERT_EQ(original.size(), 2525u);

  // One whole run first: how long a scan takes, and that a finished one rolls back.
  auto start = std::chrono::steady_clock::now();
  qv::test::ToolRun whole = Tool(tree.ScanArgs(backups / "whole"));
  const auto full = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_EQ(Tool({"rollback", (backups / "whole").string()}).status, 0);
  ASSERT_TRUE(Snapshot(tree.dir.path()) == original);

  std::mt19937 rng(16);
  const int64_t span =
      std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(full).count(), 4000);
  std::uniform_int_distribution<int64_t> delay(0, std::max<int64_t>(span, 1));
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  int runs = 0, interrupted = 0;
  // At least 5 runs however slow the machine, more while the time allows.
  while (runs < 5 || (runs < 40 && std::chrono::steady_clock::now() < budget)) {
    const fs::path bk = backups / ("run" + std::to_string(runs));
    const int jobs = runs % 3 == 2 ? 4 : 1;
    const int64_t ms = delay(rng);
    int pid = qv::test::StartProgram(QV_TOOL, tree.ScanArgs(bk, jobs));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    qv::test::KillProgram(pid);
    ++runs;
    const std::string what = "run " + std::to_string(runs) + " (killed after " +
                             std::to_string(ms) + " ms, --jobs " + std::to_string(jobs) + ")";
    const Facts killed = Snapshot(tree.dir.path());
    if (killed != original) ++interrupted;
    // Every fourth rollback is killed too, and run again.
    if (runs % 4 == 0 && qv::test::Exists(bk / "journal")) {
      int rollback = qv::test::StartProgram(QV_TOOL, {"rollback", bk.string()});
      ASSERT_GT(rollback, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng) / 8));
      qv::test::KillProgram(rollback);
    }
    if (qv::test::Exists(bk / "journal")) {
      qv::test::ToolRun back = Tool({"rollback", bk.string()});
      ASSERT_EQ(back.status, 0) << what << "\n" << back.err;
    }
    const Facts after = Snapshot(tree.dir.path());
    ASSERT_TRUE(after == original) << what << "\n" << Differences(original, after);
    for (int i = 5; i < 250; i += 10) {
      const fs::path set = tree.downloads / ("set " + std::to_string(1000 + i));
      const std::string name = "file" + std::to_string(1000 + i) + ".bin";
      ASSERT_TRUE(fs::equivalent(set / (name + ".np"), set / (name + ".qvnp")))
          << what << ": " << name << " is no longer one file under both names";
    }
  }
  // The loop proved something only if many kills left work to undo.
  RecordProperty("runs", runs);
  RecordProperty("interrupted", interrupted);
  EXPECT_GE(interrupted, runs / 2) << runs << " runs";
}
#endif

#if !defined(_WIN32)
// A journal that cannot be made durable stops the calls it would have protected: the
// downloads whose plans a failed sync should have made durable, and every one after
// them, are not migrated and say so, and rollback undoes those migrated before. libfiu
// fails the journal's data syncs at random (the library's own flushes are full syncs,
// which it leaves alone); one download at a time, so that the lines come in order.
TEST(BackupRollback, AJournalSyncThatFailsStopsTheCallsItProtects) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfiu's preload must come before the sanitizer's runtime, which refuses it";
#endif
  const std::string fiuRun = "/usr/bin/fiu-run";
  if (!Have("test -x " + fiuRun)) GTEST_SKIP() << "libfiu's fiu-run is not installed";
  Tree tree(30);  // 120 downloads: some 15 syncs of plans per scan
  qv::test::TempDir backups;
  const Facts original = Snapshot(tree.dir.path());
  int failedPartWay = 0;
  for (int run = 0; run < 20 && failedPartWay < 3; ++run) {
    const fs::path bk = backups / ("run" + std::to_string(run));
    std::vector<std::string> args = {
        "-x", "-c", "enable_random name=posix/io/sync/fdatasync,probability=0.15", QV_TOOL};
    for (const std::string& a : tree.ScanArgs(bk)) args.push_back(a);
    args.push_back("--json");
    const ToolRun scan = RunProgram(fiuRun, args);
    const std::string what = "run " + std::to_string(run) + "\n" + scan.err;
    size_t migrated = 0, refused = 0;
    for (const json& line : JsonLines(scan.out)) {
      if (line.value("error", "").find("cannot write the backup journal") == std::string::npos) {
        ASSERT_EQ(refused, 0u) << what << "\na call was made after a failed sync: " << line.dump();
        ASSERT_EQ(line["result"], "Ok") << what << "\n" << line.dump();
        ++migrated;
        continue;
      }
      ++refused;
      EXPECT_EQ(line["result"], "NotRun") << what << "\n" << line.dump();
      EXPECT_TRUE(qv::test::Exists(line["path"].get<std::string>()))
          << what << "\nmigrated without a durable plan: " << line.dump();
    }
    // Every call made, and the closing record's sync the one that failed: the run still
    // fails, since its journal is not whole.
    const bool closingLost =
        scan.err.find("cannot write the backup journal's closing record") != std::string::npos;
    if (migrated == 120 && !closingLost) {
      EXPECT_EQ(scan.status, 0) << what;
    } else {
      EXPECT_NE(scan.status, 0) << what;
    }
    if (migrated > 0 && refused > 0) ++failedPartWay;
    // A plan without a record of its call's end is one whose sync failed: its call was
    // never made.
    if (qv::test::Exists(bk / "journal")) {
      std::set<int64_t> ended;
      const std::vector<Record> records = ParseJournal(Slurp(bk / "journal"));
      for (const Record& r : records) {
        if (r.j["t"] == "done") ended.insert(r.j["id"].get<int64_t>());
      }
      for (const Record& r : records) {
        if (r.j["t"] != "plan" || ended.count(r.j["id"].get<int64_t>())) continue;
        EXPECT_TRUE(qv::test::Exists(r.j["call"].get<std::string>()))
            << what << "\nmigrated after its plan's sync failed: " << r.j["call"];
      }
    }
    // The opening record's sync failed: nothing was called, and there is nothing to undo.
    if (migrated == 0 && refused == 0) {
      EXPECT_EQ(scan.status, 2) << what;
    } else {
      const ToolRun back = Tool({"rollback", bk.string()});
      ASSERT_EQ(back.status, 0) << what << "\n" << back.err;
    }
    const Facts after = Snapshot(tree.dir.path());
    ASSERT_TRUE(after == original) << what << "\n" << Differences(original, after);
  }
  EXPECT_GE(failedPartWay, 1) << "no sync failed part-way through a scan";
}
#endif

}  // namespace

}  // namespace qv::test
