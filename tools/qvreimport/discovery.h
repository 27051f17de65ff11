// Finding the unfinished downloads under a folder and grouping their temporary files:
// an HTTP/FTP or eMule download is one temporary file (legacy or current name), a
// BitTorrent download is every temporary file its .torrent lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvtool {

struct Download {
  // The temporary file the library is called with: a legacy name whose configuration
  // exists when there is one, else the first name found.
  std::filesystem::path call;
  // Every temporary file of the download found on disk, call included, sorted.
  std::vector<std::filesystem::path> files;
  uint32_t kind = 0;              // 1 HTTP/FTP, 2 eMule, 3 BitTorrent (from the name)
  std::filesystem::path torrent;  // BitTorrent: the .torrent that lists the files
};

// Every download under folder, in a stable order (sorted by the call path). Folders
// that cannot be read are skipped and named in warnings.
std::vector<Download> FindDownloads(const std::filesystem::path& folder,
                                    const std::u16string& configDir,
                                    std::vector<std::string>& warnings);

}  // namespace qvtool
