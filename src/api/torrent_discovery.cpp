#include <memory>
#include <vector>

#include "api/import_job.h"
#include "api/torrent_catalogue.h"
#include "base/download_names.h"
#include "platform/platform.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qv {

bool TorrentMatchesTask(const ImportJob& job, const std::u16string& candidate,
                        std::u16string& infoHashHex, std::shared_ptr<const ParsedTorrent>* parsed) {
  TorrentFile torrent;
  // The digest of a large info dictionary starts before the parse and runs beside it, the
  // scan and the file list; a candidate the scan rejects stops it when the reader goes
  // out of scope.
  if (!torrent.Load(candidate, TorrentFile::kInfoHashAheadMin)) return false;
  std::u16string name = job.taskFiles.TaskFileName();
  // An empty name would match exactly the entries whose names do not convert.
  if (name.empty()) return false;
  // The strict decoding gives a non-empty name only for well-formed UTF-8, whose
  // encoding of a text is unique: when the name comes back from its own UTF-8 form (no
  // lone surrogate in it), an entry matches exactly when its bytes are that form, and
  // no entry needs converting.
  const std::string name8 = Utf16ToUtf8(name);
  const bool byBytes = !name.empty() && !name8.empty() && Utf8ToUtf16(name8) == name;
  // The walk builds no entry and ends at the first match: a torrent without one is
  // refused without its file list, and ReadAll judges the one that has it, converting
  // each name after the match once only.
  TorrentFile::FileNameScan scan = torrent.ScanFileNames(
      [&](const std::string& fileName) {
        return byBytes ? fileName == name8 : Utf8ToUtf16(fileName) == name;
      },
      TorrentFile::ScanEnd::kFirstMatch);
  if (!scan.matched) return false;
  // What is kept serves the rest of the call, which reads no peer list.
  TorrentInfo info;
  if (!torrent.ReadAll(info, TorrentFile::PeerLists::kSkip)) return false;
  // The summary outlives the reader: the tree goes first, then the piece hashes get a
  // block of their own, so the rest of the call does not hold the whole file.
  torrent.Clear();
  info.Pieces.Compact();
  std::string hex = HexUpper(info.InfoHash);
  infoHashHex.assign(hex.begin(), hex.end());
  if (parsed) {
    *parsed = std::make_shared<const ParsedTorrent>(ParsedTorrent{candidate, std::move(info)});
  }
  return true;
}

std::u16string FindTorrent(const ImportJob& job, const std::u16string& dir,
                           std::u16string& infoHashHex,
                           std::shared_ptr<const ParsedTorrent>* parsed) {
  std::u16string cur = dir;
  for (;;) {
    if (job.torrents) {
      // The same candidates in the same order, less those that cannot match.
      bool listed = false;
      const std::vector<std::u16string> candidates =
          job.torrents->Listing(cur, job.taskFiles.TaskFileName(), listed);
      if (!listed && cur.empty()) return {};
      for (const std::u16string& candidate : candidates) {
        if (TorrentMatchesTask(job, candidate, infoHashHex, parsed)) return candidate;
      }
    } else {
      std::vector<std::u16string> entries =
          platform::ListBySuffix(cur, std::u16string(kTorrentSuffix));
      if (entries.empty() && cur.empty()) return {};
      for (const std::u16string& entry : entries) {
        std::u16string candidate = cur + entry;
        if (candidate.empty() || !platform::ExistsAsFile(candidate)) continue;
        if (TorrentMatchesTask(job, candidate, infoHashHex, parsed)) return candidate;
      }
    }
    std::u16string parent = SearchParent(cur);
    if (parent.empty()) return {};
    cur = parent;
  }
}

}  // namespace qv
