// Finding the unfinished downloads under a folder and grouping their temporary files:
// an HTTP/FTP or eMule download is one temporary file (legacy or current name), a
// BitTorrent download is every temporary file its .torrent lists.
//
// Downloads are told apart by the configuration each resolves to: the legacy
// configuration of an HTTP/FTP or eMule name, the configuration folder and info-hash of
// the .torrent found for a BitTorrent file (two .torrent files with one info-hash are one
// configuration). Two downloads that resolve to the same configuration, or whose torrents
// list the same temporary file, are a conflict: a call for either could migrate the
// other's files under its identity, so neither is migrated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {
class TorrentCatalogue;
}

namespace qvtool {

struct Download {
  // The temporary file the library is called with: a legacy name whose configuration
  // exists when there is one, else the first name found.
  std::filesystem::path call;
  // Every temporary file of the download found on disk, call included, sorted.
  std::vector<std::filesystem::path> files;
  uint32_t kind = 0;              // 1 HTTP/FTP, 2 eMule, 3 BitTorrent (from the name)
  std::filesystem::path torrent;  // BitTorrent: the .torrent that lists the files
  // Not empty when the download conflicts with another: names the other download and
  // what they share.
  std::string conflict;
  // BitTorrent: temporary files its torrent lists, there under their legacy names, that
  // the migration leaves as they are (a name that is not valid UTF-8 has no text to be
  // moved by). A migration of the download is a partial one while they stay.
  std::vector<std::filesystem::path> unmovable;
};

struct DiscoveryReport {
  std::vector<std::string> warnings;  // one line each, names escaped
  size_t unconvertible = 0;           // entries skipped: name not valid UTF-8
  size_t unreadable = 0;              // folders (or entries) that could not be read
};

// Every download under folder, in a stable order (sorted by the call path). Entries
// whose names do not convert and folders that cannot be read are skipped, warned about
// and counted. Torrents are found through torrents when given (the run's calls can then
// take it too), else through a catalogue of this search's own.
std::vector<Download> FindDownloads(const std::filesystem::path& folder,
                                    const std::u16string& configDir, DiscoveryReport& report,
                                    qv::TorrentCatalogue* torrents = nullptr);
std::vector<Download> FindDownloads(const std::filesystem::path& folder,
                                    const std::u16string& configDir,
                                    std::vector<std::string>& warnings);

// The path as text for messages: UTF-8, with the bytes of a name that is not valid UTF-8
// written as \xNN. Never throws.
std::string DisplayPath(const std::filesystem::path& p);

// A temporary file's name of a known kind in the current (migrated) form, or in the legacy
// form, by the library's rule of the temporary names (TaskFiles).
bool IsCurrentTemp(const std::filesystem::path& p);
bool IsLegacyTemp(const std::filesystem::path& p);

}  // namespace qvtool
