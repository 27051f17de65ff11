// One library call for one download, and what the tool can tell about its outcome.
#pragma once

#include <cstdint>
#include <string>

#include "api/import_job.h"

namespace qv {
class TorrentCatalogue;
}

namespace qvtool {

struct CallOutcome {
  int32_t code = -1;  // the library's result code; -1 when no call was made
  uint32_t type = 0;  // the task type of the result (0 after a failure)
  std::string link, torrentPath, httpText;
  uint32_t httpFlag = 0xFFFFFFFFu;
  // Why the call failed, when the tool can tell: the file and the system's reason of a
  // failed move or write, the option a BitTorrent configuration needs, the file that
  // was looked for.
  std::string reason;
  // What the library printed during the call, when that can be told (see output.h).
  std::string libraryOutput;
};

// Migrates one download as the exported QVReImport_V2 does: one ImportJob run on this
// thread, results read the same way. The job runs from the core library linked into the
// tool rather than through the shared library, because the record of the last failing
// file operation lives in the calling thread's storage of the copy of the core that
// made the call, and the shared library's copy is out of the tool's reach. With dryRun
// the configuration is found and read, and nothing is written.
// With torrents, the search for the download's .torrent takes its candidates from that
// catalogue of the run.
CallOutcome CallLibrary(const std::u16string& tempPath, const std::u16string& configDir,
                        bool dryRun, qv::TorrentCatalogue* torrents = nullptr);

// The same call in two steps, for a caller that acts on what the call found before
// anything is changed (the backup plans from the located job, so the configuration is
// found and the .torrent read once per download). Locate runs in the caller's scope (it
// only reads, and no failure record is kept for it); Finish runs the rest in a call scope
// of its own, as CallLibrary does. Finish is called at most once, after Locate.
class LibraryCall {
 public:
  LibraryCall(const std::u16string& tempPath, const std::u16string& configDir,
              qv::TorrentCatalogue* torrents);
  int32_t Locate();
  // The job as Locate left it; null unless Locate found the download.
  const qv::ImportJob* located() const { return located_ == qv::kOk ? &job_ : nullptr; }
  CallOutcome Finish(bool dryRun);
  // What the library printed while it located, for a caller that does not finish.
  const std::string& locateOutput() const { return output_; }

 private:
  qv::ImportJob job_;
  std::u16string configDir_;  // as given, for the reason of a failure
  int32_t located_ = -1;
  bool outOfMemory_ = false;
  std::string output_;  // what the library printed while it located
};

}  // namespace qvtool
