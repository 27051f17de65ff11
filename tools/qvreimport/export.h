// qvreimport export: writes the resume state of an open client for migrated downloads,
// holding only the progress that the data on disk proves.
//
// Nothing of a download's own is changed, renamed or deleted, and no file that is there
// is written over: a file the export would write that stands already is reported and
// left, so a second export into the same place writes nothing.
#pragma once

#include <string>
#include <vector>

namespace qvtool {

struct ExportOptions {
  std::vector<std::string> paths;  // folders, or current-form temporary files
  std::string client;              // qbittorrent, transmission, libtorrent, aria2, amule
  std::string into;                // where the client's files go
  std::string configDir;           // the folder of the BitTorrent context files
  bool dryRun = false;
  bool json = false;
  bool link = false;  // hard links under the names the client wants, no mapping written
  unsigned jobs = 0;  // threads reading and hashing; 0: one per core, at most 8
};

int RunExport(const ExportOptions& options);

}  // namespace qvtool
