// qvreimport verify: checks what migrated downloads' context files claim against the
// data on disk, reading only.
//
// Exit statuses: 0 every download checked is sound, 1 any has a problem, 2 bad arguments
// (a path that is neither a folder nor a current-form temporary file).
#pragma once

#include <string>
#include <vector>

namespace qvtool {

struct VerifyOptions {
  std::vector<std::string> paths;  // folders, or current-form temporary files
  std::string configDir;           // the folder of the BitTorrent context files
  bool json = false;
  bool all = false;   // BitTorrent: also list whole pieces present and correct but not claimed
  unsigned jobs = 0;  // threads reading and hashing; 0: one per core, at most 8
};

int RunVerify(const VerifyOptions& options);

}  // namespace qvtool
