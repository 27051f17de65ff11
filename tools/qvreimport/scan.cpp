#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "api/import_job.h"
#include "api/results.h"
#include "backup.h"
#include "cli.h"
#include "discovery.h"
#include "model/download_context.h"
#include "platform/platform.h"
#include "qvreimport.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

struct Outcome {
  int32_t code = -1;
  uint32_t type = 0;
  std::string link, torrentPath, httpText;
  uint32_t httpFlag = 0xFFFFFFFFu;
  std::string error;  // the tool's own failure (backup), the call was not made
};

std::u16string FromRecord(const QVReImportChar* s) {
  std::u16string out;
  if (s) {
    for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
  }
  return out;
}

// What the call would find, read through the library's own readers; nothing is written.
Outcome DryRun(const Download& d, const std::u16string& configDir) {
  Outcome o;
  qv::ImportJob job(PathU16(d.call), configDir);
  o.code = job.Locate();
  if (o.code == qv::kOk) o.code = job.Load();
  if (o.code != qv::kOk || !job.context) return o;
  o.type = job.context->GetTaskType();
  o.link = ToU8(qv::GetLink(*job.context));
  o.torrentPath = ToU8(job.context->TorrentPath);
  if (o.type == qv::kKindHttp) {
    qv::HttpTaskInfo info;
    if (qv::GetHttpTaskInfo(*job.context, info)) {
      o.httpFlag = info.Flag9;
      o.httpText = ToU8(info.Text17);
    }
  }
  return o;
}

Outcome Migrate(const Download& d, const std::u16string& configDir, Backup& backup) {
  Outcome o;
  int64_t entry = Backup::kNothing;
  if (backup.enabled()) {
    entry = backup.Before(d.call, configDir, o.error);
    if (entry < 0 && entry != Backup::kNothing) return o;
  }
  std::u16string temp = PathU16(d.call);
  ReImportResult* record = nullptr;
  o.code = QVReImport_V2(reinterpret_cast<const QVReImportChar*>(temp.c_str()),
                         reinterpret_cast<const QVReImportChar*>(configDir.c_str()), &record);
  if (record) {
    o.type = record->taskType;
    o.link = ToU8(FromRecord(record->link));
    o.torrentPath = ToU8(FromRecord(record->torrentPath));
    o.httpText = ToU8(FromRecord(record->httpText));
    o.httpFlag = record->httpFlag;
  }
  QVReImport_V2_Free(record);
  if (entry >= 0 && !backup.After(entry, o.code, o.error)) o.error = "backup: " + o.error;
  return o;
}

class Progress {
 public:
  Progress(size_t total) : total_(total), shown_(qv::platform::StderrIsTerminal() && total > 0) {}
  void Step() {
    size_t done = ++done_;
    if (!shown_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int width = 40;
    int filled = static_cast<int>(width * done / total_);
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu", filled,
                 "========================================", width - filled, "", done, total_);
    if (done == total_) std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }

 private:
  size_t total_;
  bool shown_;
  std::atomic<size_t> done_{0};
  std::mutex mutex_;
};

nlohmann::json ToJson(const Download& d, const Outcome& o, bool dryRun) {
  nlohmann::json files = nlohmann::json::array();
  for (const fs::path& f : d.files) files.push_back(ToU8(f.u16string()));
  nlohmann::json j = {
      {"path", ToU8(d.call.u16string())}, {"files", files},        {"dryRun", dryRun},
      {"result", ResultName(o.code)},     {"code", o.code},        {"type", o.type},
      {"typeName", TypeName(o.type)},     {"link", o.link},        {"torrentPath", o.torrentPath},
      {"httpFlag", o.httpFlag},           {"httpText", o.httpText}};
  if (!o.error.empty()) j["error"] = o.error;
  return j;
}

}  // namespace

int RunScan(const ScanOptions& options) {
  fs::path folder(options.folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    PrintError(options.folder, ec ? ec.message() : "not a folder");
    return kExitUsage;
  }
  std::u16string configDir = PathU16(fs::path(options.configDir));
  if (!options.configDir.empty() && !fs::is_directory(fs::path(options.configDir), ec)) {
    PrintError(options.configDir, "configuration folder not found");
    return kExitUsage;
  }
  Backup backup;
  if (!options.backupDir.empty()) {
    if (options.dryRun) {
      PrintError(options.backupDir, "--backup has no meaning with --dry-run");
      return kExitUsage;
    }
    std::string error;
    if (!backup.Open(fs::path(options.backupDir), folder, fs::path(options.configDir), error)) {
      PrintError(options.backupDir, error);
      return kExitUsage;
    }
  }

  std::vector<std::string> warnings;
  std::vector<Download> downloads = FindDownloads(folder, configDir, warnings);
  for (const std::string& w : warnings) PrintError(w, "skipped");

  std::vector<Outcome> outcomes(downloads.size());
  Progress progress(downloads.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < downloads.size();) {
      outcomes[i] = options.dryRun ? DryRun(downloads[i], configDir)
                                   : Migrate(downloads[i], configDir, backup);
      progress.Step();
    }
  };
  // Different downloads may be migrated at once; each download is one task, so no
  // download is ever handled twice at the same time.
  unsigned jobs =
      std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(downloads.size())));
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < jobs; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();

  std::map<uint32_t, std::map<int32_t, size_t>> table;
  bool allOk = true;
  for (size_t i = 0; i < downloads.size(); ++i) {
    const Outcome& o = outcomes[i];
    uint32_t kind = o.type ? o.type : downloads[i].kind;
    ++table[kind][o.code];
    if (o.code != 0 || !o.error.empty()) allOk = false;
    if (options.json) {
      std::cout << ToJson(downloads[i], o, options.dryRun).dump() << "\n";
    } else {
      std::cout << ResultName(o.code) << "\t" << TypeName(kind) << "\t"
                << ToU8(downloads[i].call.u16string());
      if (!o.link.empty()) std::cout << "\t" << o.link;
      if (!o.torrentPath.empty()) std::cout << "\t" << o.torrentPath;
      if (downloads[i].files.size() > 1) {
        std::cout << "\t(" << downloads[i].files.size() << " temporary files)";
      }
      if (!o.error.empty()) std::cout << "\terror: " << o.error;
      std::cout << "\n";
    }
  }

  // The summary goes to standard error in JSON mode so that standard output stays JSON.
  std::ostream& out = options.json ? std::cerr : std::cout;
  out << (options.dryRun ? "\nDry run: nothing was changed.\n" : "\n");
  out << "type        ";
  for (int32_t code = 0; code <= 5; ++code)
    out << " " << std::string(ResultName(code)).substr(0, 10);
  out << "\n";
  for (const auto& [kind, counts] : table) {
    std::string name = TypeName(kind);
    name.resize(12, ' ');
    out << name;
    for (int32_t code = 0; code <= 5; ++code) {
      auto it = counts.find(code);
      std::string n = std::to_string(it == counts.end() ? 0 : it->second);
      std::string label = std::string(ResultName(code)).substr(0, 10);
      out << " " << std::string(label.size() > n.size() ? label.size() - n.size() : 0, ' ') << n;
    }
    out << "\n";
  }
  out << downloads.size() << " download(s)\n";
  return allOk ? 0 : 1;
}

}  // namespace qvtool
