#include <fstream>
#include <iostream>

#include "backup.h"
#include "cli.h"
#include "platform/platform.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

fs::path P(const nlohmann::json& v) {
  return PathFromU16(ToU16(v.get<std::string>()));
}

bool SameState(const fs::path& p, const nlohmann::json& state) {
  std::error_code ec;
  if (state.is_null() || !fs::is_regular_file(p, ec)) return false;
  return fs::file_size(p, ec) == state["size"].get<uint64_t>() &&
         fs::last_write_time(p, ec).time_since_epoch().count() == state["mtime"].get<int64_t>();
}

}  // namespace

int RunRollback(const std::string& backupDir) {
  fs::path dir(backupDir);
  fs::path manifestPath = dir / "manifest.json";
  std::ifstream in(manifestPath, std::ios::binary);
  if (!in) {
    PrintError(manifestPath.string(), "no backup manifest here");
    return kExitUsage;
  }
  nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
  if (manifest.is_discarded() || manifest.value("format", 0) != 1 ||
      !manifest.contains("downloads")) {
    PrintError(manifestPath.string(), "not a backup manifest of this tool");
    return kExitUsage;
  }

  // Check everything first: a rollback either undoes the whole run or changes nothing.
  std::vector<std::string> conflicts;
  const nlohmann::json& downloads = manifest["downloads"];
  for (const nlohmann::json& d : downloads) {
    for (const nlohmann::json& r : d["renames"]) {
      if (!r.value("done", false)) continue;
      fs::path from = P(r["from"]), to = P(r["to"]);
      std::error_code ec;
      if (fs::exists(from, ec))
        conflicts.push_back(from.string() + ": exists again; cannot rename back");
      if (!SameState(to, r.value("after", nlohmann::json()))) {
        conflicts.push_back(to.string() + ": changed or gone since the migration");
      }
    }
    for (const nlohmann::json& s : d["saved"]) {
      fs::path p = P(s["path"]);
      std::string now = FileDigest(p);
      std::string after = s.value("sha1After", std::string());
      std::error_code ec;
      bool present = fs::exists(p, ec);
      if (present && now != after && now != s.value("sha1", std::string())) {
        conflicts.push_back(p.string() + ": changed since the migration");
      }
      if (!present && !after.empty())
        conflicts.push_back(p.string() + ": deleted since the migration");
    }
  }
  if (!conflicts.empty()) {
    for (const std::string& c : conflicts) PrintError(c, "refusing to roll back");
    return kExitUsage;
  }

  size_t restored = 0;
  for (auto it = downloads.rbegin(); it != downloads.rend(); ++it) {
    const nlohmann::json& d = *it;
    for (const nlohmann::json& s : d["saved"]) {
      fs::path p = P(s["path"]);
      std::error_code ec;
      if (!s.value("existed", false)) {
        if (fs::exists(p, ec) && !qv::platform::RemoveFile(p.u16string())) {
          PrintError(p.string(), "cannot remove");
          return kExitUsage;
        }
        continue;
      }
      if (FileDigest(p) == s.value("sha1", std::string())) continue;
      std::ifstream copy(dir / "files" / s["copy"].get<std::string>(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(copy)), {});
      if (!copy.good() && !copy.eof()) {
        PrintError(backupDir, "backup copy unreadable");
        return kExitUsage;
      }
      if (!qv::platform::WriteFileDurable(p.u16string(), bytes.data(), bytes.size())) {
        PrintError(p.string(), "cannot restore");
        return kExitUsage;
      }
    }
    for (const nlohmann::json& r : d["renames"]) {
      if (!r.value("done", false)) continue;
      fs::path from = P(r["from"]), to = P(r["to"]);
      if (!qv::platform::MoveNoReplace(to.u16string(), from.u16string())) {
        PrintError(to.string(), "cannot rename back to " + from.string());
        return kExitUsage;
      }
    }
    ++restored;
  }
  // A second rollback of the same run must not apply again.
  std::error_code ec;
  fs::rename(manifestPath, dir / "manifest.rolled-back.json", ec);
  std::cout << "rolled back " << restored << " download(s)\n";
  return 0;
}

}  // namespace qvtool
