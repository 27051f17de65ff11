/*
 * Works out which pieces of a torrent the data on disk proves, and under which names a client can
 * find that data. ProveBt reads the .torrent again, pairs its files with the results of an earlier
 * check and fills a ProvenBt, whose have vector is the only statement of progress the writers get.
 * The writers then ask Obstacle whether the files can be exported, and use LinkUnderOwnNames or
 * ClientNames to settle the names. Refusals are left as text in the plan or in why, so callers
 * have to look there before using the rest.
 */
#include <algorithm>

#include "cli.h"
#include "discovery.h"
#include "export_writers.h"
#include "platform/files.h"
#include "torrent/bencode.h"
#include "torrent/torrent_file.h"

namespace qvtool {
namespace fs = std::filesystem;

uint64_t ProvenBt::Have() const {
  return static_cast<uint64_t>(std::count(have.begin(), have.end(), true));
}

// Two lowercase digits per byte, high half first: 0xAF gives "af", and a 20-byte hash gives 40
// characters. The unsigned type keeps bytes from 0x80 up from becoming negative indexes.
std::string ProvenBt::HexHash() const {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : infoHash) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::string ProvenBt::ClientPath(const ProvenBtFile& f) const {
  return multiFile ? name + "/" + f.path : f.path;
}

// An empty string means no obstacle. A file has to be clearly present or clearly missing; one that
// is neither stops the export, and the first such file is named.
std::string ProvenBt::Obstacle() const {
  for (const ProvenBtFile& f : files) {
    if (!f.present && !f.absent) {
      return f.path + ": its temporary name holds no regular file, or only the legacy one";
    }
  }
  return {};
}

// Only plans the links; Carry makes them later. A file never started gets no link, but its own
// name must then be free, or the client would take a stranger's file for it.
void LinkUnderOwnNames(const ProvenBt& bt, const fs::path& savePath, ExportPlan& plan) {
  for (const ProvenBtFile& f : bt.files) {
    const fs::path own = savePath / fs::path(ToU16(bt.ClientPath(f)));
    if (f.present) {
      plan.links.push_back({f.data, own});
    } else if (!qv::platform::IsAbsent(PathU16(own))) {
      plan.refused = DisplayPath(own) + " stands there: the client would take it for " + f.path;
      return;
    }
  }
}

// With link the returned list is empty, meaning no mapping is needed, and a refusal may stand in
// the plan.
std::vector<std::string> ClientNames(const ProvenBt& bt, const fs::path& savePath, bool link,
                                     ExportPlan& plan) {
  std::vector<std::string> names;
  if (link) {
    LinkUnderOwnNames(bt, savePath, plan);
    return names;
  }
  // Every file keeps its temporary name: the data of those started is there, and nothing
  // stands at the names of those never started, so the client creates them there and
  // never writes into a file of another's.
  for (const ProvenBtFile& f : bt.files) names.push_back(f.Mapped());
  plan.notes.push_back("the client keeps the data under its temporary names (" +
                       std::to_string(names.size()) +
                       " file(s) named so): a finished file keeps that name");
  return names;
}

bool ProveBt(const DownloadCheck& check, ProvenBt& out, std::string& why) {
  out = ProvenBt{};
  out.torrentPath = check.torrentPath;
  out.folder = check.torrentPath.parent_path();
  std::vector<uint8_t> bytes;
  // The reader's own limit on a .torrent's size (30 MiB): the check read it.
  if (!qv::platform::ReadFileShared(PathU16(check.torrentPath), uint64_t{30} << 20, bytes)) {
    why = "the .torrent cannot be read";
    return false;
  }
  out.torrentBytes.assign(bytes.begin(), bytes.end());

  qv::BencodeTree tree;
  if (tree.Parse(bytes.data(), 0, static_cast<int32_t>(bytes.size()), qv::ValueKind::kDict) < 0) {
    why = "the .torrent cannot be decoded";
    return false;
  }
  const qv::BNode info = tree.Root().Find("info");
  if (!info.Is(qv::ValueKind::kDict)) {
    why = "the .torrent has no info dictionary";
    return false;
  }
  // The info dictionary's place within torrentBytes: from offset 50 to 250 gives a length of 200.
  // With these a writer can take the original bytes instead of encoding them anew.
  out.infoStart = static_cast<size_t>(info.Start());
  out.infoLength = static_cast<size_t>(info.End() - info.Start());
  out.multiFile = static_cast<bool>(info.Find("files"));

  qv::TorrentFile t;
  qv::TorrentInfo ti;
  if (!t.LoadFromBuffer(bytes.data(), bytes.size()) ||
      !t.ReadAll(ti, qv::TorrentFile::PeerLists::kSkip)) {
    why = "the .torrent cannot be read";
    return false;
  }
  out.infoHash = ti.InfoHash;
  out.name = ti.Name;
  out.pieceLength = ti.PieceLength;
  out.totalLength = ti.TotalLength;
  // Each piece has a 20-byte SHA-1 hash, so 200 bytes of hashes mean 10 pieces.
  out.pieceCount = ti.Pieces.size() / 20;
  // The loop below pairs both lists by index, so their sizes have to agree before it runs.
  if (ti.Files.size() != check.files.size() || out.infoHash.size() != 20) {
    why = "the .torrent changed since it was checked";
    return false;
  }
  for (size_t i = 0; i < ti.Files.size(); ++i) {
    const qv::TorrentFileEntry& e = ti.Files[i];
    const FileCheck& f = check.files[i];
    ProvenBtFile p;
    p.path = f.name;
    p.data = f.path;
    p.offset = e.Offset;
    p.length = e.Length;
    // Any state other than these two leaves both flags false, which Obstacle reports.
    p.present = f.state == FileCheck::State::kPresent;
    p.absent = f.state == FileCheck::State::kMissing;
    p.sizeOnDisk = f.size;
    out.files.push_back(std::move(p));
  }

  // Claimed pieces, less those the check found wrong or could not read.
  out.have.assign(out.pieceCount, false);
  // Runs include their last piece and are cut at the piece count. The bad runs must come
  // afterwards, so that a piece both claimed and bad ends as not held.
  for (const auto& [first, last] : check.claimedRuns) {
    for (uint64_t i = first; i <= last && i < out.pieceCount; ++i) out.have[i] = true;
  }
  for (const PieceRun& run : check.bad) {
    for (uint64_t i = run.first; i <= run.last && i < out.pieceCount; ++i) out.have[i] = false;
  }
  // A claim the check did not hash (no piece length, a torrent it could not lay out) is
  // not proven by anything.
  uint64_t claimedInRange = 0;
  // Counts the claims inside the torrent: with 10 pieces, runs 0 to 3 and 8 to 12 give 4 + 2 = 6.
  for (const auto& [first, last] : check.claimedRuns) {
    if (first < out.pieceCount) claimedInRange += std::min(last, out.pieceCount - 1) - first + 1;
  }
  // If fewer pieces were checked than claimed, it is not known here which were left out, so none
  // is kept. The function still returns true, and the export goes on with no progress.
  if (out.pieceLength == 0 || check.checkedPieces < claimedInRange) {
    out.have.assign(out.pieceCount, false);
  }
  return true;
}

}  // namespace qvtool
