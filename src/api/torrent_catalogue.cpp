/*
 * Answers which torrents of a folder list a file name, from an index built the first time that
 * folder is asked about. Listing holds the lock, has Read find or build the folder's index, and
 * copies the matching paths out. Read takes no lock itself, so its caller must hold mutex_.
 */
#include "api/torrent_catalogue.h"

#include "base/download_names.h"
#include "platform/files.h"
#include "platform/worker.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qv {

const TorrentCatalogue::Folder& TorrentCatalogue::Read(const std::u16string& dir) {
  // The map holds each Folder by pointer, so addresses given out through PassedOver survive a
  // rehash when more folders are added.
  std::unique_ptr<Folder>& slot = folders_[dir];
  if (slot) return *slot;
  slot = std::make_unique<Folder>();
  Folder& folder = *slot;
  const std::vector<std::u16string> entries =
      platform::ListBySuffix(dir, std::u16string(kTorrentSuffix));
  // Taken from the raw listing, so it is true even if no entry can be loaded.
  folder.listed = !entries.empty();
  for (const std::u16string& entry : entries) {
    const std::u16string candidate = dir + entry;
    if (candidate.empty() || !platform::ExistsAsFile(candidate)) continue;
    TorrentFile torrent;
    if (!torrent.Load(candidate)) {
      if (folder.unloadable.ok()) {
        folder.unloadable = LoadStatus(torrent.LoadFailure()).In(candidate);
      }
      continue;
    }
    std::vector<std::u16string> names;
    const TorrentFile::FileNameScan scan = torrent.ScanFileNames([&](const std::string& name) {
      names.push_back(Utf8ToUtf16(name));
      return false;
    });
    if (!scan.valid) {
      // Read whole for its reason only: a torrent that is not valid is rare.
      TorrentInfo info;
      torrent.ReadAll(info, TorrentFile::PeerLists::kSkip);
      folder.invalid.push_back(
          LoadStatus::Broken(-1, kTorrentInfoField, WhyNotValid(info)).In(candidate));
      for (std::u16string& name : names) {
        if (name.empty()) continue;
        // try_emplace keeps the first reason: if invalid torrents 0 and 1 both list a name, it
        // stays at 0.
        folder.invalidByName.try_emplace(std::move(name), folder.invalid.size() - 1);
      }
      continue;
    }
    const size_t index = folder.torrents.size();
    folder.torrents.push_back(candidate);
    for (std::u16string& name : names) {
      // The search never matches an empty name (it stands for names that do not convert).
      if (name.empty()) continue;
      std::vector<size_t>& listing = folder.byName[std::move(name)];
      // One torrent may list the same file name in several of its folders. Indexes are added in
      // rising order, so comparing with the last is enough: torrent 3 listing a name twice is
      // entered once.
      if (listing.empty() || listing.back() != index) listing.push_back(index);
    }
  }
  return folder;
}

std::vector<std::u16string> TorrentCatalogue::Listing(const std::u16string& dir,
                                                      const std::u16string& name,
                                                      bool& listed, PassedOver* passed) {
  // Held through the disk reads as well, so two threads asking about a new folder read it once.
  const std::lock_guard<platform::Lock> lock(mutex_);
  const Folder& folder = Read(dir);
  listed = folder.listed;
  if (passed) {
    passed->unloadable = folder.unloadable.ok() ? nullptr : &folder.unloadable;
    const auto invalid = folder.invalidByName.find(name);
    passed->invalid =
        invalid == folder.invalidByName.end() ? nullptr : &folder.invalid[invalid->second];
  }
  std::vector<std::u16string> out;
  auto it = folder.byName.find(name);
  if (it == folder.byName.end()) return out;
  for (size_t i : it->second) out.push_back(folder.torrents[i]);
  return out;
}

std::vector<std::u16string> TorrentCatalogue::Torrents() const {
  const std::lock_guard<platform::Lock> lock(mutex_);
  std::vector<std::u16string> out;
  // The map is unordered: paths keep listing order within a folder, but the folders come in no
  // fixed order.
  for (const auto& [dir, folder] : folders_) {
    out.insert(out.end(), folder->torrents.begin(), folder->torrents.end());
  }
  return out;
}

}  // namespace qv
