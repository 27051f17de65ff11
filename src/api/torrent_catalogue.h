// The .torrent files of the folders one run searches, each folder listed and each
// torrent read once, for runs that locate many downloads: without it every download's
// search lists its folders and reads the torrents above the one that lists its file, and
// a folder of N torrents costs N times N reads.
//
// What the catalogue gives is the search's answer at the moment the folder was first
// asked about: the torrents that list a name, in the order the search would try them.
// The search still reads and checks the one it takes, so a torrent changed since is
// passed over as before; a torrent added since is not seen.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/load_status.h"
#include "platform/worker.h"

namespace qv {

class TorrentCatalogue {
 public:
  // The torrents of dir (which ends with a separator, or is empty for the current folder)
  // that are readable, valid and list an entry whose file name is name, in the folder's
  // listing order. listed tells whether the folder listed any .torrent at all. passed
  // gets why the folder's torrents that may be the download's were left out (each stays
  // valid as long as the catalogue).
  struct PassedOver {
    const LoadStatus* invalid = nullptr;     // the first that lists name but is not valid
    const LoadStatus* unloadable = nullptr;  // the first that cannot be loaded
  };
  std::vector<std::u16string> Listing(const std::u16string& dir, const std::u16string& name,
                                      bool& listed, PassedOver* passed = nullptr);
  // Every readable, valid torrent of the folders asked about so far.
  std::vector<std::u16string> Torrents() const;

 private:
  struct Folder {
    bool listed = false;
    std::vector<std::u16string> torrents;
    std::unordered_map<std::u16string, std::vector<size_t>> byName;
    LoadStatus unloadable;
    std::vector<LoadStatus> invalid;
    std::unordered_map<std::u16string, size_t> invalidByName;  // the first, into invalid
  };
  const Folder& Read(const std::u16string& dir);

  // A lock of the platform's, not std::mutex: the DLL carries no thread library of the
  // run time (see the DLL's import list).
  mutable platform::Lock mutex_;
  std::unordered_map<std::u16string, std::unique_ptr<Folder>> folders_;
};

}  // namespace qv
