#include "model/bt_conversion.h"

#include <algorithm>
#include <utility>

#include "base/task_kind.h"
#include "context/property_catalogue.h"
#include "legacy/legacy_records.h"
#include "model/download_context.h"

namespace qv {
namespace {

constexpr uint64_t kIntSize = 10;    // u16 type, i64 value
constexpr uint64_t kListHead = 6;    // u16 type, u32 item count
constexpr uint64_t kStringHead = 6;  // u16 type, u32 byte count
constexpr uint64_t kRangeItemSize = kListHead + 2 * kIntSize;

uint64_t SatAdd(uint64_t a, uint64_t b) {
  return b > kAllOnes - a ? kAllOnes : a + b;
}

// End of a range, stopping at the largest offset instead of wrapping round.
uint64_t SatEnd(const ByteRange& r) {
  return r.Length == kAllOnes ? kAllOnes : SatAdd(r.Offset, r.Length);
}

// Where each file's bytes lie in the content: starts and ends are non-decreasing, so
// every lookup is a bisection.
struct FileLayout {
  std::vector<uint64_t> starts;
  std::vector<uint64_t> ends;
  uint64_t total = 0;
  bool saturated = false;  // the byte total does not fit in 64 bits

  explicit FileLayout(const std::vector<TorrentFileEntry>& files) {
    starts.reserve(files.size());
    ends.reserve(files.size());
    uint64_t pos = 0;
    for (const TorrentFileEntry& f : files) {
      starts.push_back(pos);
      if (f.Length > kAllOnes - pos) saturated = true;
      pos = SatAdd(pos, f.Length);
      ends.push_back(pos);
    }
    total = pos;
  }
  size_t size() const { return ends.size(); }
  // First file whose end lies after x: the first file that can hold byte x.
  size_t FirstEndingAfter(uint64_t x) const {
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), x) - ends.begin());
  }
};

// Sorted by offset, no empty range, each ending strictly before the next begins: what
// ByteRangeList::Add leaves, and what the bisections below rely on.
bool IsNormal(const std::vector<ByteRange>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].Length == 0) return false;
    if (i > 0 && !(SatEnd(v[i - 1]) < v[i].Offset)) return false;
  }
  return true;
}

// The same bytes as v, as adding each range to an empty list would leave them. Adding in
// offset order keeps every add at the tail.
std::vector<ByteRange> Normalised(const std::vector<ByteRange>& v) {
  std::vector<ByteRange> sorted = v;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.Offset < b.Offset; });
  ByteRangeList q;
  for (const ByteRange& r : sorted) q.Add(r);
  return q.Ranges();
}

// Calls part(file, bytes) for each piece of [start, start + length) that falls inside
// a file, in file order. A range that ends beyond the content yields nothing.
template <typename Part>
void SplitRange(const FileLayout& layout, uint64_t limit, uint64_t start, uint64_t length,
                Part&& part) {
  if (length == kAllOnes || length > kAllOnes - start) return;
  const uint64_t end = start + length;
  if (end > limit) return;
  const size_t n = layout.size();
  const size_t i = layout.FirstEndingAfter(start);
  if (i >= n) return;
  if (end <= layout.ends[i]) {
    part(i, length);
    return;
  }
  const size_t j =
      static_cast<size_t>(std::lower_bound(layout.ends.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                           layout.ends.end(), end) -
                          layout.ends.begin());
  if (i + 1 < n && layout.starts[i + 1] - start != 0) part(i, layout.starts[i + 1] - start);
  for (size_t k = i + 1; k < j && k < n; ++k) {
    if (layout.ends[k] != layout.starts[k]) part(k, layout.ends[k] - layout.starts[k]);
  }
  if (j < n && end - layout.starts[j] != 0) part(j, end - layout.starts[j]);
}

void TrimList(std::vector<ByteRange>& v, const FileLayout& layout,
              const std::vector<TorrentFileEntry>& files) {
  const size_t n = layout.size();
  size_t w = 0;
  for (size_t r = 0; r < v.size(); ++r) {
    ByteRange x = v[r];
    const size_t k = layout.FirstEndingAfter(x.Offset);
    if (k < n && layout.starts[k] <= x.Offset && files[k].Index < n) {
      const uint64_t base = layout.starts[files[k].Index];
      ByteRange rel{x.Offset - base, x.Length};
      if (!TrimRange(rel)) continue;
      x = ByteRange{rel.Offset + base, rel.Length};
    }
    v[w++] = x;
  }
  v.resize(w);
}

// ---- encodings, written once into their exact size ---------------------------------

// A list whose full encoding is already built: the big lists of a conversion are written
// straight into their bytes instead of as a tree of heap values.
class EncodedList final : public PropertyValue {
 public:
  EncodedList() : PropertyValue(kValueList) {}
  uint32_t EncodedSize() const override { return static_cast<uint32_t>(bytes.size()); }
  bool Write(ByteBuffer& out) const override { return out.PutBytes(bytes.data(), bytes.size()); }
  bool Read(ByteBuffer&) override { return false; }

  // Allocates exactly size bytes; false when a section could not address them.
  bool Allocate(uint64_t size) {
    if (size > UINT32_MAX) return false;
    bytes.assign(static_cast<size_t>(size), 0);
    cursor = ByteBuffer(bytes.data(), static_cast<uint32_t>(size));
    return true;
  }

  std::vector<uint8_t> bytes;
  ByteBuffer cursor;
};

void PutListHead(ByteBuffer& b, uint64_t count) {
  b.PutU16(kValueList);
  b.PutU32(static_cast<uint32_t>(count));
}
void PutInt(ByteBuffer& b, int64_t v) {
  b.PutU16(kValueInt);
  b.PutI64(v);
}
void PutString(ByteBuffer& b, const void* data, size_t size) {
  b.PutU16(kValueString);
  b.PutU32(static_cast<uint32_t>(size));
  b.PutBytes(data, size);
}
void PutString(ByteBuffer& b, const std::string& s) {
  PutString(b, s.data(), s.size());
}

bool EncodeIntList(const std::vector<uint64_t>& values, EncodedList& out) {
  if (!out.Allocate(kListHead + kIntSize * uint64_t{values.size()})) return false;
  PutListHead(out.cursor, values.size());
  for (uint64_t v : values) PutInt(out.cursor, static_cast<int64_t>(v));
  return true;
}

uint64_t FileStateSize(const FileState& s) {
  uint64_t extras = kListHead;
  for (const auto& [number, hash] : s.Extras) {
    extras += kListHead + kIntSize + kStringHead + hash.size();
  }
  return kListHead + 4 * kIntSize + kStringHead + s.Hash.size() + kStringHead + extras;
}

bool EncodeFileStates(const std::vector<FileState>& states, EncodedList& out) {
  uint64_t size = kListHead;
  for (const FileState& s : states) size += FileStateSize(s);
  if (!out.Allocate(size)) return false;
  ByteBuffer& b = out.cursor;
  PutListHead(b, states.size());
  for (const FileState& s : states) {
    PutListHead(b, 7);
    PutInt(b, static_cast<int64_t>(s.FileIndex));
    PutInt(b, static_cast<int64_t>(s.FileLength));
    PutInt(b, static_cast<int64_t>(s.Word));
    PutInt(b, static_cast<int64_t>(s.ReceivedInFile));
    PutString(b, s.Hash);
    PutString(b, nullptr, 0);
    PutListHead(b, s.Extras.size());
    for (const auto& [number, hash] : s.Extras) {
      PutListHead(b, 2);
      PutInt(b, static_cast<int64_t>(uint64_t{number}));
      PutString(b, hash);
    }
  }
  return true;
}

void PutRangeItems(ByteBuffer& b, const std::vector<ByteRange>& v) {
  for (const ByteRange& r : v) {
    PutListHead(b, 2);
    PutInt(b, static_cast<int64_t>(r.Offset));
    PutInt(b, static_cast<int64_t>(r.Length));
  }
}

}  // namespace

void MarkCompletedFiles(DownloadContext& context, const std::vector<TorrentFileEntry>& files,
                        const BtTaskRecord& record) {
  context.CompletedFiles.clear();
  // Taking a list's ranges out of one file's range one by one empties it exactly when
  // the union of the list covers the file. In a sorted list of disjoint, non-touching
  // ranges only one range can cover a contiguous span: the last one starting at or
  // before it.
  std::vector<ByteRange> normalised;
  const std::vector<ByteRange>* a = &record.VerifiedRanges.Ranges();
  if (!IsNormal(*a)) {
    normalised = Normalised(*a);
    a = &normalised;
  }
  if (a->empty()) return;
  for (const TorrentFileEntry& f : files) {
    auto it = std::upper_bound(a->begin(), a->end(), f.Offset,
                               [](uint64_t o, const ByteRange& r) { return o < r.Offset; });
    if (it == a->begin()) continue;
    const ByteRange& r = *(it - 1);
    // A zero-length file is taken out by any range that starts at or before its offset
    // and ends at or after it.
    const uint64_t fileEnd = f.Length == kAllOnes ? kAllOnes : SatAdd(f.Offset, f.Length);
    if (SatEnd(r) >= fileEnd) context.CompletedFiles.push_back(f.Index);
  }
  // The list lives through the conversion, whose values are the call's largest; the
  // room its growth left is given back now, while little else is held.
  context.CompletedFiles.shrink_to_fit();
}

void TrimBtRecord(BtTaskRecord& record, const std::vector<TorrentFileEntry>& files) {
  const FileLayout layout(files);
  TrimList(record.VerifiedRanges.Ranges(), layout, files);
  TrimList(record.UnverifiedRanges.Ranges(), layout, files);
  for (auto it = record.SourceRanges.begin(); it != record.SourceRanges.end();) {
    TrimList(it->second.Ranges(), layout, files);
    if (it->second.IsEmpty()) {
      it = record.SourceRanges.erase(it);
    } else {
      ++it;
    }
  }
}

std::string InfoHashHex(const std::string& infoHash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(infoHash.size() * 2);
  for (char c : infoHash) {
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::vector<uint64_t> DonePieces(const TorrentInfo& torrent, const ByteRangeList& verified) {
  std::vector<uint64_t> done;
  const uint64_t count = torrent.Pieces.size() / 20;
  const uint64_t pieceLength = torrent.PieceLength;
  if (pieceLength == 0 || count == 0) return done;
  const std::vector<ByteRange>& v = verified.Ranges();
  const uint64_t tail = torrent.TotalLength % pieceLength;
  auto sortsBefore = [](const ByteRange& r, uint64_t start, uint64_t length) {
    return r.Offset < start || (r.Offset == start && r.Length < length);
  };
  auto contains = [](const ByteRange& r, uint64_t start, uint64_t end) {
    return r.Offset <= start && SatEnd(r) >= end;
  };
  // Pieces ascend by start, so the first range not sorting before a piece only moves
  // forward: one pass over pieces and ranges together.
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (i > kAllOnes / pieceLength) break;  // no later piece has a place in 64 bits
    const uint64_t start = pieceLength * i;
    const uint64_t length = (i + 1 == count && tail != 0) ? tail : pieceLength;
    const uint64_t end = SatAdd(start, length);
    while (pos < v.size() && sortsBefore(v[pos], start, length)) ++pos;
    if ((pos < v.size() && contains(v[pos], start, end)) ||
        (pos > 0 && contains(v[pos - 1], start, end))) {
      done.push_back(i);
    }
  }
  return done;
}

namespace {

// The file states in ascending file index. Bytes are summed per file in a flat array and
// the states made in one pass over the files afterwards, so no lookup by index is needed.
std::vector<FileState> CollectFileStates(const BtTaskRecord& record, const TorrentInfo& torrent) {
  const FileLayout layout(torrent.Files);
  const uint64_t limit = layout.saturated ? layout.total : torrent.TotalLength;
  const size_t n = layout.size();
  std::vector<uint64_t> received(n, 0);
  std::vector<uint8_t> touched(n, 0);
  auto add = [&](size_t f, uint64_t bytes) {
    received[f] += bytes;
    touched[f] = 1;
  };
  for (const ByteRange& r : record.UnverifiedRanges.Ranges()) {
    SplitRange(layout, limit, r.Offset, r.Length, add);
  }
  for (const ByteRange& r : record.VerifiedRanges.Ranges()) {
    SplitRange(layout, limit, r.Offset, r.Length, add);
  }

  std::vector<FileState> states;
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> slot(n, kNone);
  // File indices are i32 in a state; no torrent under the size limit comes near that.
  for (size_t f = 0; f < n && f <= static_cast<size_t>(INT32_MAX); ++f) {
    if (!touched[f]) continue;
    slot[f] = static_cast<uint32_t>(states.size());
    FileState& s = states.emplace_back();
    s.FileIndex = static_cast<int32_t>(f);
    s.FileLength = torrent.Files[f].Length;
    s.Word = record.HeaderWord;
    s.ReceivedInFile = received[f];
  }
  if (states.empty()) return states;
  for (const auto& [key, hash] : record.FileBlockHashes) {
    if (key.first >= n) break;  // the map is ordered by file index
    if (slot[key.first] == kNone) continue;
    states[slot[key.first]].Extras.emplace(
        key.second, std::string(reinterpret_cast<const char*>(hash.data()), hash.size()));
  }
  for (FileState& s : states) {
    const size_t p = static_cast<size_t>(s.FileIndex);
    if (p >= record.FileHashes.size()) continue;
    const Sha1Bytes& h = record.FileHashes[p].Hash;
    s.Hash.assign(reinterpret_cast<const char*>(h.data()), h.size());
  }
  return states;
}

}  // namespace

void BuildFileStates(const BtTaskRecord& record, const TorrentInfo& torrent, FileStateMap& states) {
  for (FileState& s : CollectFileStates(record, torrent)) {
    const int32_t index = s.FileIndex;
    auto [it, inserted] = states.try_emplace(index, std::move(s));
    if (!inserted) {
      it->second.ReceivedInFile += s.ReceivedInFile;
    }
  }
}

namespace {

// The sections of a context whose torrent summary is torrent (the context's own Torrent,
// or the summary discovery kept for this call).
bool BuildSection1(const DownloadContext& context, const TorrentInfo& torrent, SectionBuffer& out,
                   const BtTaskRecord& record) {
  const std::string hex = InfoHashHex(torrent.InfoHash);
  EncodedList pieces, files, states;
  std::vector<uint64_t> doneFiles(context.CompletedFiles.begin(), context.CompletedFiles.end());
  if (!EncodeIntList(DonePieces(torrent, record.VerifiedRanges), pieces) ||
      !EncodeIntList(doneFiles, files) ||
      !EncodeFileStates(CollectFileStates(record, torrent), states)) {
    return false;
  }
  // 8 header bytes, 8 for the text entry's number, type and length, 2 for each list
  // entry's number.
  const uint64_t size =
      22 + uint64_t{hex.size()} + pieces.EncodedSize() + files.EncodedSize() + states.EncodedSize();
  if (size > UINT32_MAX) return false;
  out.Allocate(static_cast<uint32_t>(size));
  ByteBuffer& b = out.cursor;
  b.PutU32(static_cast<uint32_t>(size - 4));
  b.PutU32(static_cast<uint32_t>(std::size(kBtProperties)));
  b.PutU16(BtProperty::kInfoHashHex);
  PutString(b, hex);
  PutValueEntry(b, BtProperty::kDonePieces, pieces);
  PutValueEntry(b, BtProperty::kDoneFiles, files);
  const bool numberFitted = b.PutU16(BtProperty::kFileStates);
  states.Write(b);
  return numberFitted;
}

bool BuildSection2(const TorrentInfo& torrent, SectionBuffer& out, const BtTaskRecord& record) {
  const std::vector<TorrentFileEntry>& entries = torrent.Files;

  EncodedList fileList;
  uint64_t size = kListHead;
  for (const TorrentFileEntry& f : entries) {
    size += kListHead + kStringHead + f.FileName.size() + kIntSize;
  }
  if (!fileList.Allocate(size)) return false;
  PutListHead(fileList.cursor, entries.size());
  for (const TorrentFileEntry& f : entries) {
    PutListHead(fileList.cursor, 2);
    PutString(fileList.cursor, f.FileName.data(), f.FileName.size());
    PutInt(fileList.cursor, static_cast<int64_t>(f.Length));
  }

  const std::vector<ByteRange>& a = record.VerifiedRanges.Ranges();
  const std::vector<ByteRange>& bRanges = record.UnverifiedRanges.Ranges();
  uint64_t all = 0, verified = 0;
  for (const ByteRange& r : a) verified += r.Length;
  all = verified;
  for (const ByteRange& r : bRanges) all += r.Length;
  EncodedList received;
  if (!received.Allocate(kListHead + kRangeItemSize * (uint64_t{a.size()} + bRanges.size()))) {
    return false;
  }
  PutListHead(received.cursor, a.size() + bRanges.size());
  PutRangeItems(received.cursor, a);
  PutRangeItems(received.cursor, bRanges);

  EncodedList sources;
  size = kListHead;
  for (const auto& [key, list] : record.SourceRanges) {
    size += kListHead + kStringHead + key.size() + kListHead +
            kRangeItemSize * uint64_t{list.Ranges().size()};
  }
  if (!sources.Allocate(size)) return false;
  PutListHead(sources.cursor, record.SourceRanges.size());
  for (const auto& [key, list] : record.SourceRanges) {
    PutListHead(sources.cursor, 2);
    PutString(sources.cursor, key);
    PutListHead(sources.cursor, list.Ranges().size());
    PutRangeItems(sources.cursor, list.Ranges());
  }

  return BuildCommonSection(out, kKindBt, record.TotalSize, fileList, record.HeaderWord, all,
                            received, all, verified, 0, sources);
}

bool Convert(DownloadContext& context, const TorrentInfo& torrent, const BtTaskRecord& record) {
  return ConvertWith(
      context, [&](SectionBuffer& s1) { return BuildSection1(context, torrent, s1, record); },
      [&](SectionBuffer& s2) { return BuildSection2(torrent, s2, record); });
}

// The summary without its file list, which can be most of it.
TorrentInfo WithoutFiles(const TorrentInfo& torrent) {
  TorrentInfo out;
  out.FileCount = torrent.FileCount;
  out.PieceLength = torrent.PieceLength;
  out.TotalLength = torrent.TotalLength;
  out.IsPrivate = torrent.IsPrivate;
  out.Name = torrent.Name;
  out.Pieces = torrent.Pieces;
  out.InfoHash = torrent.InfoHash;
  out.Nodes = torrent.Nodes;
  out.Trackers = torrent.Trackers;
  out.WebSeeds = torrent.WebSeeds;
  return out;
}

}  // namespace

bool BuildBtSection(const DownloadContext& context, SectionBuffer& out,
                    const BtTaskRecord& record) {
  return BuildSection1(context, context.Torrent, out, record);
}

bool BuildBtCommonSection(const DownloadContext& context, SectionBuffer& out,
                          const BtTaskRecord& record) {
  return BuildSection2(context.Torrent, out, record);
}

bool ConvertBtTask(DownloadContext& context, const BtTaskRecord& record) {
  return Convert(context, context.Torrent, record);
}

bool ImportBtTask(DownloadContext& context, const uint8_t* data, uint32_t size) {
  BtTaskRecord record;
  {
    LegacyRecords parser;
    parser.Kind = kKindBt;
    if (ReadBtConfig(parser, data, size) == kReadFailed) return false;
    record = std::move(parser.Bt);
  }
  if (context.TorrentPath.empty()) return false;

  // ReadAll fills Files from ReadFiles on the same tree, and ReadFiles only reads the
  // tree: the entries are exactly those a separate ReadFiles would give.
  const ParsedTorrent* parsed = context.ParsedTorrentCache.get();
  if (parsed && parsed->path == context.TorrentPath) {
    // Discovery read this file whole and found it valid moments ago in this call, and
    // keeps its summary for the commit's moves: the conversion reads that one, so the
    // call holds a single file list.
    const TorrentInfo& cached = parsed->info;
    MarkCompletedFiles(context, cached.Files, record);
    TrimBtRecord(record, cached.Files);
    context.Torrent = WithoutFiles(cached);
    return Convert(context, cached, record);
  }

  TorrentInfo info;
  {
    TorrentFile torrent;
    if (!torrent.Load(context.TorrentPath)) return false;
    if (!torrent.ReadAll(info, TorrentFile::PeerLists::kSkip)) return false;
  }
  info.Pieces.Compact();  // the file's bytes go; the context keeps only the hashes
  MarkCompletedFiles(context, info.Files, record);
  TrimBtRecord(record, info.Files);
  context.Torrent = std::move(info);
  return ConvertBtTask(context, record);
}

}  // namespace qv
