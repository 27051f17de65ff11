// The safety net of a bulk migration. Before each call, scan --backup copies into the
// backup folder every file the call may overwrite or delete (the legacy configuration,
// a context file already there) and records the renames it may make; after the call it
// records what the call left (renames made, context file written, with their digests).
// The manifest is BACKUP/manifest.json; rollback reads it and undoes the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvtool {

struct PlannedRename {
  std::filesystem::path from, to;
};

class Backup {
 public:
  // False (and a message) when the folder cannot be created or already holds a manifest.
  bool Open(const std::filesystem::path& dir, const std::filesystem::path& scanned,
            std::string& error);
  bool enabled() const { return !dir_.empty(); }

  // Before the call: saves the files that the call may overwrite or delete.
  // Returns the entry index, or -1 with a message when a copy failed (the call must
  // then not be made).
  int Before(const std::filesystem::path& call, const std::vector<PlannedRename>& renames,
             const std::vector<std::filesystem::path>& mayChange, std::string& error);
  // After the call: records what is on disk now and saves the manifest.
  bool After(int entry, int32_t code, const std::filesystem::path& contextFile, std::string& error);
  // Writes the manifest durably; false with a message on failure.
  bool Save(std::string& error);

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::mutex save_;
  nlohmann::json manifest_;
  uint64_t next_ = 0;
};

// SHA-1 of a whole file as 40 lower-case digits; empty when it cannot be read.
std::string FileDigest(const std::filesystem::path& p);

}  // namespace qvtool
