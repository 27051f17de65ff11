#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "api/import_job.h"
#include "api/task_files.h"
#include "api/torrent_catalogue.h"
#include "backup.h"
#include "call.h"
#include "cli.h"
#include "discovery.h"
#include "output.h"
#include "platform/call_scope.h"
#include "platform_tool/console.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

// Results of the tool's own that are not a library call's.
constexpr int32_t kConflict = -2;  // conflicts with another download; not called
constexpr int32_t kNotRun = -1;    // the tool failed before the call (see error)

struct Outcome : CallOutcome {
  std::string error;  // the tool's own failure (backup), the call was not made
  // BitTorrent: temporary files the migration left (or, in a dry run, would leave) under
  // their legacy names.
  std::vector<fs::path> leftBehind;
};

const char* OutcomeName(int32_t code) {
  if (code == kConflict) return "Conflict";
  if (code == kNotRun) return "NotRun";
  return ResultName(code);
}

// A call with a legacy name migrates; one with a current name reads back a download
// migrated before.
bool IsLegacyCall(const Download& d) {
  return qv::TaskFiles{PathU16(d.call), {}}.Form() == qv::TempForm::kLegacy;
}

// What the call would find, read through the library's own readers; nothing is written.
Outcome DryRun(const Download& d, const std::u16string& configDir, qv::TorrentCatalogue& torrents) {
  Outcome o;
  static_cast<CallOutcome&>(o) = CallLibrary(PathU16(d.call), configDir, true, &torrents);
  if (o.code == 0 && IsLegacyCall(d)) o.leftBehind = d.unmovable;
  return o;
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// What the migration left under a legacy name, as the disk shows it after the call.
std::vector<fs::path> LeftBehind(const Download& d) {
  std::vector<fs::path> left;
  for (const fs::path& p : d.unmovable) {
    if (IsRegularFile(p)) left.push_back(p);
  }
  for (const fs::path& p : d.files) {
    qv::TaskFiles tf{PathU16(p), {}};
    if (tf.Form() != qv::TempForm::kLegacy || !IsRegularFile(p)) continue;
    if (!IsRegularFile(PathFromU16(tf.NewTempPath()))) left.push_back(p);
  }
  return left;
}

Outcome Migrate(const Download& d, const std::u16string& configDir, Backup& backup,
                qv::TorrentCatalogue& torrents) {
  Outcome o;
  int64_t entry = Backup::kNothing;
  if (backup.enabled()) {
    entry = backup.Before(d.call, configDir, o.error, &torrents);
    if (entry < 0 && entry != Backup::kNothing) return o;
  }
  static_cast<CallOutcome&>(o) = CallLibrary(PathU16(d.call), configDir, false, &torrents);
  if (entry >= 0 && !backup.After(entry, o.code, o.error)) o.error = "backup: " + o.error;
  if (o.code == 0 && IsLegacyCall(d)) o.leftBehind = LeftBehind(d);
  return o;
}

class Progress {
 public:
  Progress(size_t total)
      : total_(total),
        // Result lines go to standard output as they come: a bar on the same terminal
        // would break them up.
        shown_(qv::platform::StderrIsTerminal() && !qv::platform::StdoutIsTerminal() && total > 0) {
  }
  // Called by the workers, once per download they finish. The count is atomic, and the mutex keeps
  // two threads from mixing their drawings of the bar.
  void Step() {
    size_t done = ++done_;
    if (!shown_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int width = 40;
    // With 3 of 12 done, 40 * 3 / 12 gives 10 signs, followed by 30 spaces. The division relies on
    // shown_ being false when the total is 0.
    int filled = static_cast<int>(width * done / total_);
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu", filled,
                 "========================================", width - filled, "", done, total_);
    if (done == total_) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  // Ends the bar's line early (the run was stopped).
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A bar that reached its total has ended its line in Step, so a second line end is not
    // written.
    if (shown_ && done_ < total_) std::fprintf(stderr, "\n");
  }

 private:
  size_t total_;
  bool shown_;
  std::atomic<size_t> done_{0};
  std::mutex mutex_;
};

// The type reported by the call wins; a zero falls back to the kind stored with the download. The
// records and the table both use this, so a download is counted under the type its line shows.
uint32_t KindOf(const Download& d, const Outcome& o) {
  return o.type ? o.type : d.kind;
}

// What the line says happened: "migrated", "would-migrate", "already-migrated" (a
// download migrated before, read back), or "none" (not migrated: see the result).
const char* ActionOf(const Download& d, const Outcome& o, bool dryRun) {
  if (o.code != 0 || !o.error.empty()) return "none";
  if (!IsLegacyCall(d)) return "already-migrated";
  return dryRun ? "would-migrate" : "migrated";
}

std::string JsonLine(const Download& d, const Outcome& o, bool dryRun) {
  nlohmann::json files = nlohmann::json::array();
  for (const fs::path& f : d.files) files.push_back(ToU8(f.u16string()));
  nlohmann::json left = nlohmann::json::array();
  for (const fs::path& f : o.leftBehind) left.push_back(DisplayPath(f));
  const uint32_t kind = KindOf(d, o);
  nlohmann::json j = {
      {"path", ToU8(d.call.u16string())}, {"files", files},        {"dryRun", dryRun},
      {"result", OutcomeName(o.code)},    {"code", o.code},        {"type", kind},
      {"typeName", TypeName(kind)},       {"link", o.link},        {"torrentPath", o.torrentPath},
      {"httpFlag", o.httpFlag},           {"httpText", o.httpText}};
  j["action"] = ActionOf(d, o, dryRun);
  j["leftBehind"] = left;
  if (!o.reason.empty()) j["reason"] = o.reason;
  if (!d.conflict.empty()) j["conflict"] = d.conflict;
  if (!o.libraryOutput.empty()) j["libraryOutput"] = EscapeBytes(o.libraryOutput);
  if (!o.error.empty()) j["error"] = o.error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fields separated by tabs, each escaped (TextField): one download, one line.
std::string TextLine(const Download& d, const Outcome& o, bool dryRun) {
  const std::string action = ActionOf(d, o, dryRun);
  std::string first = OutcomeName(o.code);
  if (action == "would-migrate") first = "would migrate";
  if (action == "already-migrated") first = "already migrated";
  std::string line = first + "\t" + TypeName(KindOf(d, o)) + "\t" + TextField(ToU8(d.call.u16string()));
  if (!o.link.empty()) line += "\t" + TextField(o.link);
  if (!o.torrentPath.empty()) {
    line += "\t" + TextField(o.torrentPath);
  } else if (!d.conflict.empty() && !d.torrent.empty()) {
    line += "\t" + TextField(ToU8(d.torrent.u16string()));
  }
  if (d.files.size() > 1) line += "\t(" + std::to_string(d.files.size()) + " temporary files)";
  if (!o.leftBehind.empty()) {
    std::string names;
    for (const fs::path& f : o.leftBehind) names += (names.empty() ? "" : ", ") + DisplayPath(f);
    line += "\t" + TextField((dryRun ? "would leave " : "left ") +
                              std::to_string(o.leftBehind.size()) +
                              " temporary file(s) under the legacy name, not migrated: " + names);
  }
  if (!d.conflict.empty()) line += "\t" + TextField(d.conflict);
  if (!o.reason.empty()) line += "\t" + TextField(o.reason);
  if (!o.error.empty()) line += "\t" + TextField("error: " + o.error);
  return line;
}

// Columns wide enough for their label and every count.
std::vector<std::string> SummaryTable(const std::map<uint32_t, std::map<int32_t, size_t>>& table) {
  // These columns are shown even when all their counts are zero; the tool's own two codes get a
  // column only if some download ended with them.
  std::vector<int32_t> codes = {0, 1, 2, 3, 4, 5};
  for (int32_t extra : {kConflict, kNotRun}) {
    for (const auto& [kind, counts] : table) {
      if (counts.count(extra)) {
        // One kind with this code is enough; going on would add the same column again for the next
        // kind.
        codes.push_back(extra);
        break;
      }
    }
  }
  // The length of the heading "type", the least this column can be.
  size_t typeWidth = 4;
  for (const auto& [kind, counts] : table) {
    typeWidth = std::max(typeWidth, std::string(TypeName(kind)).size());
  }
  std::vector<size_t> widths;
  for (int32_t code : codes) {
    size_t w = std::string(OutcomeName(code)).size();
    for (const auto& [kind, counts] : table) {
      auto it = counts.find(code);
      // A code missing for a kind counts as 0, here and in the rows below, so the widths match
      // what is printed. A count of 12 under an eight-letter label is padded with six spaces on
      // the left.
      w = std::max(w, std::to_string(it == counts.end() ? 0 : it->second).size());
    }
    widths.push_back(w);
  }
  auto cell = [](std::string s, size_t w, bool right) {
    std::string pad(w > s.size() ? w - s.size() : 0, ' ');
    return right ? pad + s : s + pad;
  };
  std::vector<std::string> lines;
  std::string header = cell("type", typeWidth, false);
  for (size_t c = 0; c < codes.size(); ++c)
    header += "  " + cell(OutcomeName(codes[c]), widths[c], true);
  lines.push_back(header);
  for (const auto& [kind, counts] : table) {
    std::string row = cell(TypeName(kind), typeWidth, false);
    for (size_t c = 0; c < codes.size(); ++c) {
      auto it = counts.find(codes[c]);
      row += "  " + cell(std::to_string(it == counts.end() ? 0 : it->second), widths[c], true);
    }
    lines.push_back(row);
  }
  return lines;
}

}  // namespace

int RunScan(const ScanOptions& options) {
  fs::path folder = ArgumentPath(options.folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      PrintNotFound(options.folder);
    } else {
      PrintError(TextField(options.folder), "not a folder");
    }
    return kExitUsage;
  }
  if constexpr (sizeof(fs::path::value_type) == 1) {
    if (ToU16(options.folder).empty()) {
      PrintError(DisplayPath(folder), "the folder's name is not valid UTF-8");
      return kExitUsage;
    }
  }
  std::u16string configDir = PathU16(ArgumentPath(options.configDir));
  if (!options.configDir.empty() && !IsFolderArgument(options.configDir)) {
    PrintBadConfigDir(options.configDir);
    return kExitUsage;
  }
  Backup backup;
  if (!options.backupDir.empty()) {
    if (options.dryRun) {
      PrintError(options.backupDir, "--backup has no meaning with --dry-run");
      return kExitUsage;
    }
    std::string error;
    if (!backup.Open(ArgumentPath(options.backupDir), folder, ArgumentPath(options.configDir),
                     error)) {
      PrintError(options.backupDir, error);
      return kExitUsage;
    }
  }
  // From here on Ctrl-C stops taking new downloads; the calls under way finish.
  qv::platform::CatchStopRequests();

  DiscoveryReport report;
  // One catalogue of the torrents for the search and every call: each is read once.
  qv::TorrentCatalogue torrents;
  std::vector<Download> downloads = FindDownloads(folder, configDir, report, &torrents);
  const bool searchStopped = qv::platform::StopRequested();
  for (const std::string& w : report.warnings) PrintErrorLine("qvreimport: " + w);

  Progress progress(downloads.size());
  std::mutex tableMutex;
  std::map<uint32_t, std::map<int32_t, size_t>> table;
  size_t finished = 0;
  size_t partial = 0, leftFiles = 0;
  bool allOk = true;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The backup's plan runs the library's code outside a call: its text services once
    // for this thread (the main thread has the tool's own).
    std::optional<qv::platform::CallScope> threadScope;
    if (qv::platform::CallScope::Current() == nullptr) threadScope.emplace();
    while (!qv::platform::StopRequested()) {
      const size_t i = next++;
      if (i >= downloads.size()) break;
      const Download& d = downloads[i];
      Outcome o;
      if (!d.conflict.empty()) {
        o.code = kConflict;
        o.torrentPath = ToU8(d.torrent.u16string());
      } else {
        // A failure of the tool's own (the backup) must not end the other workers.
        try {
          o = options.dryRun ? DryRun(d, configDir, torrents)
                             : Migrate(d, configDir, backup, torrents);
        } catch (const std::exception& e) {
          o.error = e.what();
        }
      }
      if (!o.error.empty() && o.code == -1) o.code = kNotRun;
      if (!o.libraryOutput.empty()) {
        PrintErrorLine("qvreimport: " + ToU8(d.call.u16string()) +
                       ": library output: " + LibraryText(o.libraryOutput));
      }
      PrintLine(options.json ? JsonLine(d, o, options.dryRun) : TextLine(d, o, options.dryRun));
      {
        std::lock_guard<std::mutex> lock(tableMutex);
        ++table[KindOf(d, o)][o.code];
        ++finished;
        if (o.code != 0 || !o.error.empty()) allOk = false;
        if (!o.leftBehind.empty()) {
          allOk = false;
          ++partial;
          leftFiles += o.leftBehind.size();
        }
      }
      progress.Step();
    }
  };
  // Different downloads may be migrated at once: each download is one task, and
  // downloads that share a configuration or a temporary file are conflicts, never run.
  unsigned jobs = std::max(
      1u, std::min<unsigned>(options.jobs ? options.jobs : DefaultJobs(),
                             static_cast<unsigned>(downloads.size())));
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  const bool stopped = qv::platform::StopRequested();
  if (stopped) progress.Close();
  std::string closeError;
  if (!backup.Close(stopped, closeError)) {
    // Rollback still undoes the run, as that of a scan killed part-way.
    PrintError(options.backupDir, closeError);
    allOk = false;
  }

  // The summary goes to standard error in JSON mode so that standard output stays JSON.
  std::vector<std::string> summary;
  summary.push_back("");
  if (options.dryRun) summary.push_back("Dry run: nothing was changed.");
  for (std::string& line : SummaryTable(table)) summary.push_back(std::move(line));
  summary.push_back(std::to_string(downloads.size()) + " download(s)");
  if (partial) {
    summary.push_back(std::to_string(partial) + " download(s) " +
                      (options.dryRun ? "would be" : "were") + " migrated in part: " +
                      std::to_string(leftFiles) +
                      " temporary file(s) " + (options.dryRun ? "would stay" : "stay") +
                      " under the legacy name (see their lines)");
  }
  if (stopped) {
    if (searchStopped) {
      // Those found are not all there are: the rest of the tree was never looked at, so
      // how many were not started is not known.
      summary.push_back("Stopped while searching: no download was started; not the whole tree "
                        "was searched, so how many downloads it holds is not known (" +
                        std::to_string(downloads.size()) + " found so far)");
    } else {
      summary.push_back("Stopped: " + std::to_string(downloads.size() - finished) +
                        " download(s) not started");
    }
  }
  if (report.unconvertible) {
    summary.push_back(std::to_string(report.unconvertible) +
                      " name(s) not valid UTF-8 skipped (see the warnings)");
  }
  if (report.unreadable) {
    summary.push_back(std::to_string(report.unreadable) +
                      " folder(s) or entries could not be read: not scanned (see the warnings)");
  }
  // Only a backup that opened gets this far.
  if (!options.backupDir.empty()) {
    summary.push_back("Backup: " + TextField(ToU8(PathU16(ArgumentPath(options.backupDir)))) +
                      "; undo this run with: qvreimport rollback " +
                      TextField(ToU8(PathU16(ArgumentPath(options.backupDir)))));
  } else if (options.dryRun && allOk && !stopped && !downloads.empty()) {
    summary.push_back("To migrate with a way back: qvreimport scan ... --backup FOLDER");
  }
  for (const std::string& line : summary) {
    if (options.json) {
      PrintErrorLine(line);
    } else {
      PrintLine(line);
    }
  }
  if (stopped) return kExitStopped;
  if (!allOk || report.unconvertible || report.unreadable) return kExitFailures;
  return 0;
}

}  // namespace qvtool
