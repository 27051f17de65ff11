#include "backup.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "cli.h"
#include "crypto/sha1.h"
#include "platform/platform.h"

namespace qvtool {
namespace fs = std::filesystem;

std::string FileDigest(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  qv::Sha1 sha;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : sha.Final()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {

std::string U8(const fs::path& p) {
  return ToU8(p.u16string());
}

nlohmann::json FileState(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return nullptr;
  return {{"size", fs::file_size(p, ec)},
          {"mtime", fs::last_write_time(p, ec).time_since_epoch().count()}};
}

}  // namespace

bool Backup::Open(const fs::path& dir, const fs::path& scanned, std::string& error) {
  std::error_code ec;
  fs::create_directories(dir / "files", ec);
  if (ec) {
    error = "cannot create the backup folder: " + ec.message();
    return false;
  }
  if (fs::exists(dir / "manifest.json")) {
    error = "already holds a backup (manifest.json); choose an empty folder";
    return false;
  }
  dir_ = dir;
  manifest_ = {{"format", 1},
               {"scanned", U8(fs::absolute(scanned))},
               {"downloads", nlohmann::json::array()}};
  return true;
}

int Backup::Before(const fs::path& call, const std::vector<PlannedRename>& renames,
                   const std::vector<fs::path>& mayChange, std::string& error) {
  nlohmann::json entry = {
      {"call", U8(call)}, {"renames", nlohmann::json::array()}, {"saved", nlohmann::json::array()}};
  for (const PlannedRename& r : renames) {
    entry["renames"].push_back({{"from", U8(r.from)}, {"to", U8(r.to)}, {"done", false}});
  }
  for (const fs::path& p : mayChange) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      entry["saved"].push_back({{"path", U8(p)}, {"existed", false}});
      continue;
    }
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = next_++;
    }
    fs::path copy = dir_ / "files" / std::to_string(id);
    if (!fs::copy_file(p, copy, fs::copy_options::overwrite_existing, ec)) {
      error = "cannot back up " + U8(p) + ": " + ec.message();
      return -1;
    }
    entry["saved"].push_back({{"path", U8(p)},
                              {"existed", true},
                              {"copy", std::to_string(id)},
                              {"sha1", FileDigest(p)}});
  }
  int index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_["downloads"].push_back(entry);
    index = static_cast<int>(manifest_["downloads"].size() - 1);
  }
  // Saved before the call, so that a run cut off half-way can still be rolled back.
  if (!Save(error)) return -1;
  return index;
}

bool Backup::After(int index, int32_t code, const fs::path& contextFile, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json& entry = manifest_["downloads"][static_cast<size_t>(index)];
    entry["code"] = code;
    for (nlohmann::json& r : entry["renames"]) {
      fs::path from = PathFromU16(ToU16(r["from"].get<std::string>()));
      fs::path to = PathFromU16(ToU16(r["to"].get<std::string>()));
      std::error_code ec;
      bool moved = !fs::exists(from, ec) && fs::is_regular_file(to, ec);
      r["done"] = moved;
      if (moved) r["after"] = FileState(to);
    }
    if (!contextFile.empty()) {
      entry["context"] = {{"path", U8(contextFile)}, {"sha1", FileDigest(contextFile)}};
    }
    for (nlohmann::json& s : entry["saved"]) {
      fs::path p = PathFromU16(ToU16(s["path"].get<std::string>()));
      s["sha1After"] = FileDigest(p);
    }
  }
  return Save(error);
}

bool Backup::Save(std::string& error) {
  std::lock_guard<std::mutex> saving(save_);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = manifest_.dump(1);
  }
  std::u16string target = (dir_ / "manifest.json").u16string();
  if (!qv::platform::WriteFileDurable(target, reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size())) {
    error = "cannot write the manifest";
    return false;
  }
  return true;
}

}  // namespace qvtool
