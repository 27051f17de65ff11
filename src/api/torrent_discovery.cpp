#include <memory>
#include <vector>

#include "api/import_job.h"
#include "api/torrent_catalogue.h"
#include "base/download_names.h"
#include "platform/files.h"
#include "text/text.h"
#include "torrent/torrent_file.h"

namespace qv {

bool TorrentMatchesTask(const ImportJob& job, const std::u16string& candidate,
                        std::u16string& infoHashHex, std::shared_ptr<const ParsedTorrent>* parsed,
                        LoadStatus* why) {
  TorrentFile torrent;
  // The digest of a large info dictionary starts before the parse and runs beside it, the
  // scan and the file list; a candidate the scan rejects stops it when the reader goes
  // out of scope.
  if (!torrent.Load(candidate, TorrentFile::kInfoHashAheadMin)) {
    if (why) *why = torrent.LoadFailure();
    return false;
  }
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
  if (!torrent.ReadAll(info, TorrentFile::PeerLists::kSkip)) {
    if (why) *why = LoadStatus::Broken(-1, kTorrentInfoField, WhyNotValid(info));
    return false;
  }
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

namespace {

// What a search keeps of the candidates it passed over: one that lists the task's file
// but is not valid is surely the download's, and outranks one that cannot be loaded,
// which only may be. The candidate's name is moved in, not copied, so a search that
// ends well has paid nothing for it.
void KeepPassedOver(LoadStatus& kept, LoadStatus& why, std::u16string& candidate) {
  if (why.ok()) return;
  const bool lists = why.Field == kTorrentInfoField;
  if (kept.ok() || (lists && kept.Field != kTorrentInfoField)) {
    kept = why;
    kept.File = std::move(candidate);
  }
  why = {};
}

}  // namespace

std::u16string FindTorrent(const ImportJob& job, const std::u16string& dir,
                           std::u16string& infoHashHex,
                           std::shared_ptr<const ParsedTorrent>* parsed, LoadStatus* passedOver) {
  LoadStatus kept;
  LoadStatus why;
  // What the catalogue left out, by the rank of KeepPassedOver; copied only when the
  // search fails.
  TorrentCatalogue::PassedOver catalogued;
  auto notFound = [&]() -> std::u16string {
    if (!passedOver) return {};
    const bool keptLists = !kept.ok() && kept.Field == kTorrentInfoField;
    if (catalogued.invalid && !keptLists) {
      kept = *catalogued.invalid;
    } else if (catalogued.unloadable && kept.ok()) {
      kept = *catalogued.unloadable;
    }
    *passedOver = std::move(kept);
    return {};
  };
  std::u16string cur = dir;
  for (;;) {
    if (job.torrents) {
      // The same candidates in the same order, less those that cannot match.
      bool listed = false;
      TorrentCatalogue::PassedOver passed;
      std::vector<std::u16string> candidates =
          job.torrents->Listing(cur, job.taskFiles.TaskFileName(), listed, &passed);
      if (!catalogued.invalid) catalogued.invalid = passed.invalid;
      if (!catalogued.unloadable) catalogued.unloadable = passed.unloadable;
      if (!listed && cur.empty()) return notFound();
      for (std::u16string& candidate : candidates) {
        if (TorrentMatchesTask(job, candidate, infoHashHex, parsed, &why)) return candidate;
        KeepPassedOver(kept, why, candidate);
      }
    } else {
      std::vector<std::u16string> entries =
          platform::ListBySuffix(cur, std::u16string(kTorrentSuffix));
      if (entries.empty() && cur.empty()) return notFound();
      for (const std::u16string& entry : entries) {
        std::u16string candidate = cur + entry;
        if (candidate.empty() || !platform::ExistsAsFile(candidate)) continue;
        if (TorrentMatchesTask(job, candidate, infoHashHex, parsed, &why)) return candidate;
        KeepPassedOver(kept, why, candidate);
      }
    }
    std::u16string parent = SearchParent(cur);
    if (parent.empty()) return notFound();
    cur = parent;
  }
}

}  // namespace qv
