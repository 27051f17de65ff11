#include "verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "api/import_job.h"
#include "api/task_files.h"
#include "api/torrent_catalogue.h"
#include "base/download_names.h"
#include "cli.h"
#include "discovery.h"
#include "output.h"
#include "read_progress.h"
#include "text/text.h"
#include "torrent/torrent_file.h"
#include "verify_checks.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* StateName(FileCheck::State s) {
  switch (s) {
    case FileCheck::State::kPresent:
      return "present";
    case FileCheck::State::kMissing:
      return "missing";
    case FileCheck::State::kLegacyNameOnly:
      return "legacy-name-only";
    case FileCheck::State::kNotRegular:
      return "not-regular";
    case FileCheck::State::kOutside:
      return "outside";
    case FileCheck::State::kPad:
      return "pad";
  }
  return "unknown";
}

json RunsJson(const std::vector<PieceRun>& runs) {
  json out = json::array();
  for (const PieceRun& run : runs) {
    out.push_back({{"first", run.first}, {"last", run.last}, {"files", run.files}});
  }
  return out;
}

// The "pieces" object appears only for BitTorrent and "ed2k" only for eMule, so a consumer has to
// test for them.
json ToJson(const DownloadCheck& c, bool all) {
  json files = json::array();
  for (const FileCheck& f : c.files) {
    json j = {{"name", f.name},
              {"path", ToU8(f.path.u16string())},
              {"state", StateName(f.state)},
              {"claimedEnd", f.claimedEnd}};
    // Left out for other states, so that a missing file cannot be mistaken for an empty one.
    if (f.state == FileCheck::State::kPresent) j["size"] = f.size;
    j["sound"] = !f.Problem();
    files.push_back(j);
  }
  json problems = json::array();
  for (const Problem& p : c.problems)
    problems.push_back({{"kind", p.kind}, {"message", p.message}});
  json j = {{"path", ToU8(c.path.u16string())},
            {"contextPath", ToU8(c.contextPath.u16string())},
            {"torrentPath", ToU8(c.torrentPath.u16string())},
            {"type", c.type},
            {"typeName", TypeName(c.type)},
            {"sound", c.Sound()},
            {"problems", problems},
            {"notes", c.notes},
            {"files", files},
            {"bytesRead", c.bytesRead}};
  if (c.type == qv::kKindBt) {
    // claimedRuns holds pairs, which come out as two-element arrays such as [3,5], while badRuns
    // holds objects with first, last and files.
    json pieces = {{"count", c.pieceCount},        {"claimed", c.claimedPieces},
                   {"checked", c.checkedPieces},   {"bad", c.badPieces},
                   {"claimedRuns", c.claimedRuns}, {"badRuns", RunsJson(c.bad)}};
    if (all) pieces["unclaimedPresent"] = RunsJson(c.unclaimedPresent);
    j["pieces"] = pieces;
  }
  if (c.type == qv::kKindEmule) {
    j["ed2k"] = {
        {"checked", c.ed2kChecked}, {"stored", c.ed2kStored}, {"computed", c.ed2kComputed}};
  }
  return j;
}

// Gives, for example, "pieces 3-5: a, b", or "piece 3: a" for a run of one.
std::string RunText(const PieceRun& run) {
  std::string s = run.first == run.last
                      ? "piece " + std::to_string(run.first)
                      : "pieces " + std::to_string(run.first) + "-" + std::to_string(run.last);
  for (size_t i = 0; i < run.files.size(); ++i) s += (i ? ", " : ": ") + run.files[i];
  return s;
}

std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void PrintText(const DownloadCheck& c, bool all) {
  std::string type = TypeName(c.type);
  type.resize(11, ' ');
  std::cout << (c.Sound() ? "sound    " : "PROBLEM  ") << type << " "
            << TextField(ToU8(c.path.u16string()));
  if (c.type == qv::kKindBt && c.Sound()) {
    size_t files = 0, pads = 0;
    for (const FileCheck& f : c.files) ++(f.state == FileCheck::State::kPad ? pads : files);
    std::cout << "  (" << Count(files, "file", "files");
    if (pads) std::cout << " and " << Count(pads, "pad file", "pad files");
    std::cout << ", " << c.claimedPieces << " of " << Count(c.pieceCount, "piece", "pieces")
              << " claimed, all correct)";
  }
  if (c.type == qv::kKindEmule && c.ed2kChecked && c.Sound()) std::cout << "  (ed2k hash correct)";
  std::cout << "\n";
  for (const Problem& p : c.problems) {
    std::cout << "    " << p.kind << ": " << TextField(p.message) << "\n";
    if (p.kind == "bad-pieces") {
      for (const PieceRun& run : c.bad) std::cout << "        " << TextField(RunText(run)) << "\n";
    }
  }
  if (all) {
    for (const PieceRun& run : c.unclaimedPresent) {
      std::cout << "    present, not claimed: " << TextField(RunText(run)) << "\n";
    }
  }
  for (const std::string& n : c.notes) std::cout << "    note: " << TextField(n) << "\n";
}

// What makes two temporary files the same download: the torrent, or the base name and
// the kind.
std::u16string KeyOf(const fs::path& temp, const std::u16string& torrent,
                     const std::u16string& configDir, qv::TorrentCatalogue* torrents) {
  qv::TaskFiles tf{PathU16(temp), {}};
  const uint32_t kind = tf.Form() == qv::TempForm::kLegacy ? tf.LegacyKind() : tf.CurrentKind();
  if (kind != qv::kKindBt) return tf.BaseName() + u"|" + static_cast<char16_t>(u'0' + kind);
  if (!torrent.empty()) return u"T" + torrent;
  qv::ImportJob job(PathU16(temp), configDir);
  job.torrents = torrents;
  job.Locate();
  return job.torrentPath.empty() ? u"?" + PathU16(temp) : u"T" + job.torrentPath;
}

// A current-form temporary file of a BitTorrent download whose context file is there
// (in configDir), by which the library finds this torrent; empty when there is none. A
// download is found by its context, so one whose data files are all gone is still found.
fs::path TempFileOfTorrent(const fs::path& torrentFile, const std::u16string& configDir,
                           qv::TorrentCatalogue& torrents) {
  const std::u16string torrentPath = PathU16(torrentFile);
  qv::TorrentFile torrent;
  qv::TorrentInfo info;
  if (!torrent.Load(torrentPath) || !torrent.ReadAll(info, qv::TorrentFile::PeerLists::kSkip)) {
    return {};
  }
  const size_t sep = qv::LastSeparator(torrentPath);
  const std::u16string tdir =
      sep == std::u16string::npos ? std::u16string() : torrentPath.substr(0, sep + 1);
  for (const qv::TorrentFileEntry& e : info.Files) {
    const std::u16string dir = qv::Utf8ToUtf16(e.DirPath), name = qv::Utf8ToUtf16(e.FileName);
    if (e.Pad || name.empty() || (dir.empty() && !e.DirPath.empty())) continue;
    qv::ImportJob job(qv::BtTempName(tdir + dir + name, qv::TempForm::kCurrent), configDir);
    job.torrents = &torrents;
    // The first file the library takes to this torrent speaks for the download; a file
    // it takes to another torrent belongs to that one.
    if (job.Locate() == qv::kTorrentNotFound || job.torrentPath != torrentPath) continue;
    if (job.taskFiles.cfgPath.empty()) return {};
    return PathFromU16(job.taskPath);
  }
  return {};
}

// The temporary files that the context files under folder name: a download whose data
// is gone (or is no regular file) has no temporary file for discovery to find, but its
// context still claims what it received. BitTorrent contexts live in their own folder
// and are reached through the .torrent files under folder.
std::vector<fs::path> TempFilesOfContexts(const fs::path& folder, const std::u16string& configDir,
                                          qv::TorrentCatalogue& torrents) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    std::u16string name;
    try {
      name = PathU16(it->path());
    } catch (const std::exception&) {
      continue;  // named in discovery's warnings already
    }
    if (name.size() > qv::kTorrentSuffix.size() && name.ends_with(qv::kTorrentSuffix)) {
      fs::path temp = TempFileOfTorrent(it->path(), configDir, torrents);
      if (!temp.empty()) out.push_back(std::move(temp));
      continue;
    }
    for (uint32_t kind : {qv::kKindHttp, qv::kKindEmule}) {
      const qv::KindSuffixes& names = qv::SuffixesOf(kind);
      const std::u16string cfg = qv::Dotted(u"", names.currentConfig);
      if (name.size() > cfg.size() && name.ends_with(cfg)) {
        out.push_back(
            PathFromU16(qv::Dotted(name.substr(0, name.size() - cfg.size()), names.currentTemp)));
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int RunVerify(const VerifyOptions& options) {
  std::error_code ec;
  if (!options.configDir.empty() && !IsFolderArgument(options.configDir)) {
    PrintBadConfigDir(options.configDir);
    return kExitUsage;
  }
  const std::u16string configDir = PathU16(ArgumentPath(options.configDir));

  // Every download first, so that a bad argument stops the run before anything is read.
  std::vector<fs::path> targets;
  DiscoveryReport report;
  std::set<std::u16string> seen;
  std::set<std::u16string> legacyOnly;
  qv::TorrentCatalogue torrents;
  // Named paths that held no download to check, with what they held instead.
  std::vector<std::pair<std::string, size_t>> empty;
  for (const std::string& arg : options.paths) {
    const fs::path p = ArgumentPath(arg);
    const fs::file_status st = fs::status(p, ec);
    if (fs::is_directory(st)) {
      const size_t before = targets.size();
      std::set<std::u16string> unmigrated;
      for (const Download& d : FindDownloads(p, configDir, report, &torrents)) {
        auto current = std::find_if(d.files.begin(), d.files.end(), IsCurrentTemp);
        if (current == d.files.end()) {
          unmigrated.insert(KeyOf(d.files.front(), PathU16(d.torrent), configDir, &torrents));
          continue;
        }
        // A torrent in conflict over this file is not the one the library reads it by: the
        // check of the file is that of the torrent the library finds.
        const std::u16string torrent = d.conflict.empty() ? PathU16(d.torrent) : u"";
        if (seen.insert(KeyOf(*current, torrent, configDir, &torrents)).second) {
          targets.push_back(*current);
        }
      }
      for (const fs::path& temp : TempFilesOfContexts(p, configDir, torrents)) {
        if (seen.insert(KeyOf(temp, {}, configDir, &torrents)).second) targets.push_back(temp);
      }
      legacyOnly.insert(unmigrated.begin(), unmigrated.end());
      if (targets.size() == before) empty.emplace_back(arg, unmigrated.size());
    } else if (IsCurrentTemp(p) && (fs::exists(fs::symlink_status(p, ec)) ||
                                    qv::ImportJob(PathU16(p), configDir).Locate() == qv::kOk)) {
      // A temporary file that is missing or no regular file is still checked when its
      // context is there: that is what the check is for.
      if (seen.insert(KeyOf(p, {}, configDir, &torrents)).second) targets.push_back(p);
    } else {
      if (!fs::exists(fs::symlink_status(p, ec))) {
        PrintNotFound(arg);
      } else {
        PrintError(TextField(arg), "neither a folder nor a current-form temporary file");
      }
      return kExitUsage;
    }
  }

  for (const std::string& w : report.warnings) PrintErrorLine("qvreimport: " + w);
  for (const auto& [arg, unmigrated] : empty) {
    std::string line = "nothing migrated to check";
    if (unmigrated) line += " (" + std::to_string(unmigrated) + " download(s) not migrated yet)";
    PrintError(TextField(arg), line);
  }

  unsigned jobs = options.jobs;
  if (jobs == 0) jobs = DefaultJobs();
  std::atomic<uint64_t> bytes{0};
  ReadProgress progress(targets.size(), bytes);
  size_t done = 0;
  CheckSettings settings;
  settings.jobs = jobs;
  settings.all = options.all;
  settings.progress = &bytes;
  settings.torrents = &torrents;
  if (progress.shown()) {
    settings.onRead = [&] { progress.Draw(done, false); };
    settings.onPlan = [&](uint64_t n) { progress.Plan(n); };
  }

  const Clock::time_point start = Clock::now();
  size_t sound = 0;
  for (const fs::path& t : targets) {
    const DownloadCheck c = CheckDownload(t, configDir, settings);
    ++done;
    progress.Plan(0);
    progress.Erase();
    if (c.Sound()) ++sound;
    if (options.json) {
      std::cout << ToJson(c, options.all).dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
      PrintText(c, options.all);
    }
    std::cout.flush();
    progress.Draw(done, true);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The summary goes to standard error in JSON mode so that standard output stays JSON.
  std::ostream& out = options.json ? std::cerr : std::cout;
  out << (options.json ? "" : "\n") << targets.size() << " download(s) checked: " << sound
      << " sound, " << targets.size() - sound << " with problems";
  // Counted unless a context file of theirs brought them in after all.
  size_t notMigrated = 0;
  for (const std::u16string& key : legacyOnly) notMigrated += seen.count(key) == 0;
  if (notMigrated > 0) out << "; " << notMigrated << " not migrated, not checked";
  if (report.unconvertible) {
    out << "; " << report.unconvertible << " name(s) not valid UTF-8 skipped";
  }
  if (report.unreadable) {
    out << "; " << report.unreadable << " folder(s) or entries could not be read, not checked";
  }
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.2f s", seconds);
  out << "\n" << HumanSize(bytes.load()) << " read in " << rate;
  if (seconds > 0 && bytes.load() > 0) {
    out << " (" << HumanSize(static_cast<uint64_t>(static_cast<double>(bytes.load()) / seconds))
        << "/s)";
  }
  out << "\n";
  // What could not be looked at may hold a download with a problem.
  const bool whole = report.unconvertible == 0 && report.unreadable == 0;
  return sound == targets.size() && whole && empty.empty() ? 0 : 1;
}

}  // namespace qvtool
