#include "model/bt_conversion.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/task_kind.h"
#include "context/property_catalogue.h"
#include "legacy/legacy_records.h"
#include "model/download_context.h"

namespace qv {
namespace {

// ---- encoding sizes ---------------------------------------------------------------

constexpr uint64_t kSectionHead = 8;  // u32 SectionLength, u32 EntryCount
constexpr uint64_t kNumberSize = 2;   // u16 number in front of each entry's value
// List [Int offset, Int length].
constexpr uint64_t kRangeItemSize = kListHeadSize + 2 * kIntValueSize;
// List [Int number, String hash] of a file state's extras.
constexpr uint64_t kExtraItemSize =
    kListHeadSize + kIntValueSize + BytesValueSize(sizeof(Sha1Bytes));
// List [Int FileIndex, Int FileLength, Int Word, Int ReceivedInFile, String Hash,
// String empty, List extras].
constexpr uint64_t FileStateSize(uint64_t hashBytes, uint64_t extras) {
  return kListHeadSize + 4 * kIntValueSize + BytesValueSize(hashBytes) + BytesValueSize(0) +
         kListHeadSize + kExtraItemSize * extras;
}
// List [String name, Int length].
constexpr uint64_t FileListItemSize(uint64_t nameBytes) {
  return kListHeadSize + BytesValueSize(nameBytes) + kIntValueSize;
}
// List [String key, List of ranges].
constexpr uint64_t SourceItemSize(uint64_t keyBytes, uint64_t ranges) {
  return kListHeadSize + BytesValueSize(keyBytes) + kListHeadSize + kRangeItemSize * ranges;
}

// count Int items, the values from next(), written a block at a time: the big lists are
// mostly Ints, and one bounds check per block instead of two per item is most of their
// cost.
template <typename Next>
void PutIntItems(ByteBuffer& b, uint64_t count, Next&& next) {
  constexpr size_t kBlockItems = 256;
  uint8_t block[kBlockItems * kIntValueSize];
  while (count > 0) {
    const size_t n = count < kBlockItems ? static_cast<size_t>(count) : kBlockItems;
    uint8_t* p = block;
    for (size_t k = 0; k < n; ++k, p += kIntValueSize) EncodeIntValue(p, next());
    b.PutBytes(block, n * kIntValueSize);
    count -= n;
  }
}

void PutRangeItems(ByteBuffer& b, const std::vector<ByteRange>& v) {
  for (const ByteRange& r : v) {
    PutListHead(b, 2);
    PutIntValue(b, static_cast<int64_t>(r.Offset));
    PutIntValue(b, static_cast<int64_t>(r.Length));
  }
}

// A list value that is written straight from the conversion's data into its section:
// its size comes from counts and string sizes, and nothing is built in between.
template <typename WriteItems>
class DirectList final : public PropertyValue {
 public:
  DirectList(uint64_t size, WriteItems write)
      : PropertyValue(kValueList), size_(size), write_(std::move(write)) {}
  // A list too large for a section reports the largest size, which no section holds.
  uint32_t EncodedSize() const override {
    return size_ > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size_);
  }
  bool Write(ByteBuffer& out) const override {
    const uint32_t before = out.Position();
    write_(out);
    return out.Position() - before == size_;
  }
  bool Read(ByteBuffer&) override { return false; }

 private:
  uint64_t size_;
  WriteItems write_;
};

// ---- layout and ranges --------------------------------------------------------------

uint64_t SatAdd(uint64_t a, uint64_t b) {
  return b > kAllOnes - a ? kAllOnes : a + b;
}

// End of a range, stopping at the largest offset instead of wrapping round.
uint64_t SatEnd(const ByteRange& r) {
  return r.Length == kAllOnes ? kAllOnes : SatAdd(r.Offset, r.Length);
}

// Where each file's bytes lie in the content: ends are non-decreasing (each file starts
// where the one before it ends), so every lookup is a bisection. Made once per
// conversion and shared by the steps that need it.
class FileLayout {
 public:
  explicit FileLayout(const std::vector<TorrentFileEntry>& files) {
    ends_.reserve(files.size());
    uint64_t pos = 0;
    for (const TorrentFileEntry& f : files) {
      if (f.Length > kAllOnes - pos) saturated_ = true;
      pos = SatAdd(pos, f.Length);
      ends_.push_back(pos);
    }
  }
  size_t size() const { return ends_.size(); }
  uint64_t Start(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  uint64_t End(size_t i) const { return ends_[i]; }
  uint64_t Total() const { return ends_.empty() ? 0 : ends_.back(); }
  bool Saturated() const { return saturated_; }  // the byte total does not fit in 64 bits
  // First file whose end lies after x: the first file that can hold byte x. The search
  // starts at hint when no file before it can hold x, else at the first file: lookups
  // in ascending order pass the last answer and cost the log of the step, not of n.
  size_t FirstEndingAfter(uint64_t x, size_t hint = 0) const {
    if (hint > ends_.size() || (hint > 0 && ends_[hint - 1] > x)) hint = 0;
    return Gallop(hint, [x](uint64_t end) { return end <= x; });
  }
  // First file at or after from whose end is at or after x; every file before from ends
  // before x.
  size_t FirstEndingAtOrAfter(size_t from, uint64_t x) const {
    return Gallop(from, [x](uint64_t end) { return end < x; });
  }

 private:
  // The first index at or after from whose end is not before(end), where every end
  // before from is: steps of 1, 2, 4, ... out from from, then a bisection of the last.
  template <typename Before>
  size_t Gallop(size_t from, Before before) const {
    const size_t n = ends_.size();
    size_t lo = from, step = 1;
    while (lo + step <= n && before(ends_[lo + step - 1])) {
      lo += step;
      step *= 2;
    }
    const size_t hi = std::min(lo + step, n);
    return static_cast<size_t>(std::partition_point(ends_.begin() + static_cast<std::ptrdiff_t>(lo),
                                                    ends_.begin() + static_cast<std::ptrdiff_t>(hi),
                                                    before) -
                               ends_.begin());
  }

  std::vector<uint64_t> ends_;
  bool saturated_ = false;
};

// Sorted by offset, no empty range, each ending strictly before the next begins: what
// ByteRangeList::Add leaves, and what the bisections and merges below rely on.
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
// a file, in file order. A range that ends beyond the content yields nothing. hint is
// the first file of the range before (see FirstEndingAfter), and becomes this one's.
template <typename Part>
void SplitRange(const FileLayout& layout, uint64_t limit, uint64_t start, uint64_t length,
                size_t& hint, Part&& part) {
  if (length == kAllOnes || length > kAllOnes - start) return;
  const uint64_t end = start + length;
  if (end > limit) return;
  const size_t n = layout.size();
  const size_t i = layout.FirstEndingAfter(start, hint);
  hint = i;
  if (i >= n) return;
  if (end <= layout.End(i)) {
    part(i, length);
    return;
  }
  const size_t j = layout.FirstEndingAtOrAfter(i + 1, end);
  if (i + 1 < n && layout.Start(i + 1) - start != 0) part(i, layout.Start(i + 1) - start);
  for (size_t k = i + 1; k < j && k < n; ++k) {
    if (layout.End(k) != layout.Start(k)) part(k, layout.End(k) - layout.Start(k));
  }
  if (j < n && end - layout.Start(j) != 0) part(j, end - layout.Start(j));
}

void TrimList(std::vector<ByteRange>& v, const FileLayout& layout,
              const std::vector<TorrentFileEntry>& files) {
  const size_t n = layout.size();
  size_t w = 0;
  size_t k = 0;
  for (size_t r = 0; r < v.size(); ++r) {
    ByteRange x = v[r];
    k = layout.FirstEndingAfter(x.Offset, k);
    if (k < n && layout.Start(k) <= x.Offset && files[k].Index < n) {
      const uint64_t base = layout.Start(files[k].Index);
      ByteRange rel{x.Offset - base, x.Length};
      if (!TrimRange(rel)) continue;
      x = ByteRange{rel.Offset + base, rel.Length};
    }
    v[w++] = x;
  }
  v.resize(w);
}

void TrimRecord(BtTaskRecord& record, const std::vector<TorrentFileEntry>& files,
                const FileLayout& layout) {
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

// ---- done pieces --------------------------------------------------------------------

// Pieces first .. last - 1, all done.
struct PieceSpan {
  uint64_t first = 0;
  uint64_t last = 0;
};

// The torrent's pieces as the conversion counts them: piece i starts at length * i and
// is length long, except that the last one is the content's tail when that is shorter.
// Pieces whose start does not fit in 64 bits have no place in the content.
struct PieceGrid {
  uint64_t count = 0;   // pieces with a place
  uint64_t listed = 0;  // pieces the torrent lists
  uint64_t length = 0;
  uint64_t tail = 0;  // length of the listed last piece when shorter, else 0

  explicit PieceGrid(const TorrentInfo& torrent) : length(torrent.PieceLength) {
    listed = torrent.Pieces.size() / 20;
    if (length == 0 || listed == 0) return;
    tail = torrent.TotalLength % length;
    const uint64_t lastStart = kAllOnes / length;  // the last index whose start fits
    count = listed - 1 > lastStart ? lastStart + 1 : listed;
  }
  uint64_t Length(uint64_t i) const { return (i + 1 == listed && tail != 0) ? tail : length; }
  uint64_t End(uint64_t i) const { return SatAdd(length * i, Length(i)); }

  // The pieces that lie wholly inside r: those starting at or after its start and ending
  // at or before its end. Both starts and ends ascend with the index, so they are one
  // span.
  PieceSpan Inside(const ByteRange& r) const {
    const uint64_t end = SatEnd(r);
    const uint64_t first = r.Offset / length + (r.Offset % length != 0 ? 1 : 0);
    uint64_t last = count;
    if (end != kAllOnes) {
      // A piece of full length ends at length * (i + 1): inside when i < end / length.
      last = std::min(count, end / length);
      // The short last piece can end inside r where a full one would not.
      if (tail != 0 && last + 1 == listed && last < count && End(last) <= end) ++last;
    }
    return first < last ? PieceSpan{first, last} : PieceSpan{};
  }
};

// The pieces that lie wholly inside one range of verified, as ascending spans.
std::vector<PieceSpan> DoneSpans(const TorrentInfo& torrent, const ByteRangeList& verified) {
  std::vector<PieceSpan> spans;
  const PieceGrid grid(torrent);
  if (grid.count == 0) return spans;
  const std::vector<ByteRange>& v = verified.Ranges();
  if (IsNormal(v)) {
    // Disjoint ranges in order: no piece lies in two of them, and the spans ascend.
    for (const ByteRange& r : v) {
      const PieceSpan s = grid.Inside(r);
      if (s.last > s.first) spans.push_back(s);
    }
    return spans;
  }
  // A list kept as read: each piece is looked for among the ranges around the first one
  // not sorting before it, which only moves forward as the pieces do.
  auto sortsBefore = [](const ByteRange& r, uint64_t start, uint64_t length) {
    return r.Offset < start || (r.Offset == start && r.Length < length);
  };
  auto contains = [](const ByteRange& r, uint64_t start, uint64_t end) {
    return r.Offset <= start && SatEnd(r) >= end;
  };
  size_t pos = 0;
  for (uint64_t i = 0; i < grid.count; ++i) {
    const uint64_t start = grid.length * i;
    const uint64_t length = grid.Length(i);
    const uint64_t end = SatAdd(start, length);
    while (pos < v.size() && sortsBefore(v[pos], start, length)) ++pos;
    if ((pos < v.size() && contains(v[pos], start, end)) ||
        (pos > 0 && contains(v[pos - 1], start, end))) {
      if (!spans.empty() && spans.back().last == i) {
        ++spans.back().last;
      } else {
        spans.push_back({i, i + 1});
      }
    }
  }
  return spans;
}

uint64_t SpanPieces(const std::vector<PieceSpan>& spans) {
  uint64_t n = 0;
  for (const PieceSpan& s : spans) n += s.last - s.first;
  return n;
}

// ---- file states --------------------------------------------------------------------

// What the unverified and the verified ranges put into each file, by file index.
// A file is touched when a range has a part in it, even of no bytes.
struct FileReceipts {
  std::vector<uint64_t> received;
  std::vector<uint8_t> touched;
  size_t files = 0;  // the files that can have a state: indices are i32 in a state
  // The record's file hashes that count. A list longer than the torrent's files was made
  // so by an item for an index the torrent does not list (only a corrupt configuration
  // has one), and that item made fillers up to it: the list then counts up to the last
  // hash read for one of the torrent's files, as it would had that item never been read.
  size_t hashes = 0;
};

FileReceipts Receipts(const BtTaskRecord& record, const TorrentInfo& torrent,
                      const FileLayout& layout) {
  FileReceipts out;
  const size_t n = layout.size();
  const uint64_t limit = layout.Saturated() ? layout.Total() : torrent.TotalLength;
  out.files = std::min(n, static_cast<size_t>(INT32_MAX) + 1);
  out.received.assign(n, 0);
  out.touched.assign(n, 0);
  out.hashes = record.FileHashes.size();
  if (out.hashes > n) {
    out.hashes = n;
    while (out.hashes > 0 && record.FileHashes[out.hashes - 1].Flag == 0) --out.hashes;
  }
  auto add = [&](size_t f, uint64_t bytes) {
    out.received[f] += bytes;
    out.touched[f] = 1;
  };
  for (const ByteRangeList* list : {&record.UnverifiedRanges, &record.VerifiedRanges}) {
    size_t hint = 0;
    for (const ByteRange& r : list->Ranges()) {
      SplitRange(layout, limit, r.Offset, r.Length, hint, add);
    }
  }
  return out;
}

using BlockHashes = std::map<std::pair<uint32_t, uint32_t>, Sha1Bytes>;

// The bytes of file f's hash: none (empty) past the hashes that count.
size_t HashBytes(const FileReceipts& receipts, size_t f) {
  return f < receipts.hashes ? sizeof(Sha1Bytes) : 0;
}

// Calls state(file, firstExtra, endOfExtras) for each file with a state, in ascending
// file index, with the record's block hashes of that file. The hashes are ordered by
// file index, so one walk beside the files finds them all.
template <typename State>
void ForEachFileState(const BtTaskRecord& record, const FileReceipts& receipts, State&& state) {
  const BlockHashes& hashes = record.FileBlockHashes;
  auto it = hashes.begin();
  for (size_t f = 0; f < receipts.files; ++f) {
    if (!receipts.touched[f]) continue;
    while (it != hashes.end() && it->first.first < f) ++it;
    auto end = it;
    while (end != hashes.end() && end->first.first == f) ++end;
    state(f, it, end);
    it = end;
  }
}

uint64_t FileStatesSize(const BtTaskRecord& record, const FileReceipts& receipts, uint64_t& count) {
  uint64_t size = kListHeadSize;
  count = 0;
  ForEachFileState(
      record, receipts,
      [&](size_t f, BlockHashes::const_iterator first, BlockHashes::const_iterator end) {
        ++count;
        size +=
            FileStateSize(HashBytes(receipts, f), static_cast<uint64_t>(std::distance(first, end)));
      });
  return size;
}

void PutFileStates(ByteBuffer& b, const BtTaskRecord& record, const TorrentInfo& torrent,
                   const FileReceipts& receipts, uint64_t count) {
  PutListHead(b, count);
  ForEachFileState(
      record, receipts,
      [&](size_t f, BlockHashes::const_iterator first, BlockHashes::const_iterator end) {
        PutListHead(b, 7);
        PutIntValue(b, static_cast<int64_t>(f));
        PutIntValue(b, static_cast<int64_t>(torrent.Files[f].Length));
        PutIntValue(b, static_cast<int64_t>(uint64_t{record.HeaderWord}));
        PutIntValue(b, static_cast<int64_t>(receipts.received[f]));
        PutStringValue(b, HashBytes(receipts, f) != 0 ? record.FileHashes[f].Hash.data() : nullptr,
                  HashBytes(receipts, f));
        PutStringValue(b, nullptr, 0);
        PutListHead(b, static_cast<uint64_t>(std::distance(first, end)));
        for (auto it = first; it != end; ++it) {
          PutListHead(b, 2);
          PutIntValue(b, static_cast<int64_t>(uint64_t{it->first.second}));
          PutStringValue(b, it->second.data(), it->second.size());
        }
      });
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
  const std::vector<ByteRange>& v = *a;
  // next: the first range starting after the file's offset. Offsets ascend in a file
  // list as read, so it only moves forward; where one does not (offsets that wrapped
  // round), it is found again by bisection.
  size_t next = 0;
  uint64_t previous = 0;
  for (const TorrentFileEntry& f : files) {
    if (f.Offset < previous) {
      next = static_cast<size_t>(
          std::upper_bound(v.begin(), v.end(), f.Offset,
                           [](uint64_t o, const ByteRange& r) { return o < r.Offset; }) -
          v.begin());
    } else {
      while (next < v.size() && v[next].Offset <= f.Offset) ++next;
    }
    previous = f.Offset;
    if (next == 0) continue;
    const ByteRange& r = v[next - 1];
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
  TrimRecord(record, files, FileLayout(files));
}

std::vector<uint64_t> DonePieces(const TorrentInfo& torrent, const ByteRangeList& verified) {
  const std::vector<PieceSpan> spans = DoneSpans(torrent, verified);
  std::vector<uint64_t> done;
  done.reserve(SpanPieces(spans));
  for (const PieceSpan& s : spans) {
    for (uint64_t i = s.first; i < s.last; ++i) done.push_back(i);
  }
  return done;
}

void BuildFileStates(const BtTaskRecord& record, const TorrentInfo& torrent, FileStateMap& states) {
  const FileLayout layout(torrent.Files);
  const FileReceipts receipts = Receipts(record, torrent, layout);
  ForEachFileState(
      record, receipts,
      [&](size_t f, BlockHashes::const_iterator first, BlockHashes::const_iterator end) {
        const int32_t index = static_cast<int32_t>(f);
        auto [it, inserted] = states.try_emplace(index);
        FileState& s = it->second;
        if (!inserted) {
          s.ReceivedInFile += receipts.received[f];
          return;
        }
        s.FileIndex = index;
        s.FileLength = torrent.Files[f].Length;
        s.Word = record.HeaderWord;
        s.ReceivedInFile = receipts.received[f];
        if (HashBytes(receipts, f) != 0) {
          const Sha1Bytes& h = record.FileHashes[f].Hash;
          s.Hash.assign(reinterpret_cast<const char*>(h.data()), h.size());
        }
        for (auto e = first; e != end; ++e) {
          s.Extras.emplace(
              e->first.second,
              std::string(reinterpret_cast<const char*>(e->second.data()), e->second.size()));
        }
      });
}

namespace {

// The sections of a context whose torrent summary is torrent (the context's own Torrent,
// or the summary discovery kept for this call), laid out by layout.
bool BuildSection1(const DownloadContext& context, const TorrentInfo& torrent,
                   const FileLayout& layout, SectionBuffer& out, const BtTaskRecord& record) {
  const std::string hex = HexUpper(torrent.InfoHash);
  const std::vector<PieceSpan> pieces = DoneSpans(torrent, record.VerifiedRanges);
  const uint64_t pieceCount = SpanPieces(pieces);
  const std::vector<uint32_t>& doneFiles = context.CompletedFiles;
  const FileReceipts receipts = Receipts(record, torrent, layout);
  uint64_t stateCount = 0;
  const uint64_t statesSize = FileStatesSize(record, receipts, stateCount);

  const uint64_t size = kSectionHead + kNumberSize + BytesValueSize(hex.size()) + kNumberSize +
                        IntListSize(pieceCount) + kNumberSize + IntListSize(doneFiles.size()) +
                        kNumberSize + statesSize;
  if (!BeginSection(out, size, static_cast<uint32_t>(std::size(kBtProperties)))) return false;
  ByteBuffer& b = out.cursor;
  b.PutU16(BtProperty::kInfoHashHex);
  PutStringValue(b, hex.data(), hex.size());
  b.PutU16(BtProperty::kDonePieces);
  PutListHead(b, pieceCount);
  auto span = pieces.begin();
  uint64_t piece = pieceCount != 0 ? span->first : 0;
  PutIntItems(b, pieceCount, [&] {
    if (piece == span->last) piece = (++span)->first;
    return static_cast<int64_t>(piece++);
  });
  b.PutU16(BtProperty::kDoneFiles);
  PutListHead(b, doneFiles.size());
  auto file = doneFiles.begin();
  PutIntItems(b, doneFiles.size(), [&] { return static_cast<int64_t>(uint64_t{*file++}); });
  b.PutU16(BtProperty::kFileStates);
  PutFileStates(b, record, torrent, receipts, stateCount);
  // The size above and the bytes written follow the same lists: a difference is a fault
  // here, and a section cut short is never handed on as whole.
  return b.AtEnd();
}

bool BuildSection2(const TorrentInfo& torrent, SectionBuffer& out, const BtTaskRecord& record) {
  const std::vector<TorrentFileEntry>& entries = torrent.Files;
  uint64_t fileListSize = kListHeadSize;
  for (const TorrentFileEntry& f : entries) fileListSize += FileListItemSize(f.FileName.size());
  const DirectList fileList(fileListSize, [&](ByteBuffer& b) {
    PutListHead(b, entries.size());
    for (const TorrentFileEntry& f : entries) {
      PutListHead(b, 2);
      PutStringValue(b, f.FileName.data(), f.FileName.size());
      PutIntValue(b, static_cast<int64_t>(f.Length));
    }
  });

  const std::vector<ByteRange>& a = record.VerifiedRanges.Ranges();
  const std::vector<ByteRange>& bRanges = record.UnverifiedRanges.Ranges();
  uint64_t all = 0, verified = 0;
  for (const ByteRange& r : a) verified += r.Length;
  all = verified;
  for (const ByteRange& r : bRanges) all += r.Length;
  const uint64_t rangeCount = uint64_t{a.size()} + bRanges.size();
  const DirectList received(kListHeadSize + kRangeItemSize * rangeCount, [&](ByteBuffer& b) {
    PutListHead(b, rangeCount);
    PutRangeItems(b, a);
    PutRangeItems(b, bRanges);
  });

  uint64_t sourcesSize = kListHeadSize;
  for (const auto& [key, list] : record.SourceRanges) {
    sourcesSize += SourceItemSize(key.size(), list.Ranges().size());
  }
  const DirectList sources(sourcesSize, [&](ByteBuffer& b) {
    PutListHead(b, record.SourceRanges.size());
    for (const auto& [key, list] : record.SourceRanges) {
      PutListHead(b, 2);
      PutStringValue(b, key.data(), key.size());
      PutListHead(b, list.Ranges().size());
      PutRangeItems(b, list.Ranges());
    }
  });

  return BuildCommonSection(out, kKindBt, record.TotalSize, fileList, record.HeaderWord, all,
                            received, all, verified, 0, sources);
}

// The layout is the conversion's own: it goes once section 1, its last user, is built,
// so that it is not held while the sections are loaded.
bool Convert(DownloadContext& context, const TorrentInfo& torrent,
             std::optional<FileLayout>& layout, const BtTaskRecord& record) {
  return ConvertWith(
      context,
      [&](SectionBuffer& s1) {
        const bool built = BuildSection1(context, torrent, *layout, s1, record);
        layout.reset();
        return built;
      },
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

// The steps that need the record before trimming, the trimming, and the sections.
bool ConvertWithLayout(DownloadContext& context, const TorrentInfo& torrent, BtTaskRecord& record) {
  std::optional<FileLayout> layout(std::in_place, torrent.Files);
  MarkCompletedFiles(context, torrent.Files, record);
  TrimRecord(record, torrent.Files, *layout);
  return Convert(context, torrent, layout, record);
}

}  // namespace

bool BuildBtSection(const DownloadContext& context, SectionBuffer& out,
                    const BtTaskRecord& record) {
  return BuildSection1(context, context.Torrent, FileLayout(context.Torrent.Files), out, record);
}

bool BuildBtCommonSection(const DownloadContext& context, SectionBuffer& out,
                          const BtTaskRecord& record) {
  return BuildSection2(context.Torrent, out, record);
}

bool ConvertBtTask(DownloadContext& context, const BtTaskRecord& record) {
  std::optional<FileLayout> layout(std::in_place, context.Torrent.Files);
  return Convert(context, context.Torrent, layout, record);
}

LoadStatus ImportBtTask(DownloadContext& context, const uint8_t* data, uint32_t size) {
  BtTaskRecord record;
  {
    LegacyRecords parser;
    parser.Kind = kKindBt;
    if (ReadBtConfig(parser, data, size) == kReadFailed) return StatusOf(parser.Error);
    record = std::move(parser.Bt);
  }
  if (context.TorrentPath.empty()) return LoadStatus::Whole(kNoTorrentGiven);

  // ReadAll fills Files from ReadFiles on the same tree, and ReadFiles only reads the
  // tree: the entries are exactly those a separate ReadFiles would give.
  const ParsedTorrent* parsed = context.ParsedTorrentCache.get();
  if (parsed && parsed->path == context.TorrentPath) {
    // Discovery read this file whole and found it valid moments ago in this call, and
    // keeps its summary for the commit's moves: the conversion reads that one, so the
    // call holds a single file list.
    const TorrentInfo& cached = parsed->info;
    context.Torrent = WithoutFiles(cached);
    if (!ConvertWithLayout(context, cached, record)) return LoadStatus::Whole(kSectionsDoNotLoad);
    return {};
  }

  TorrentInfo info;
  {
    TorrentFile torrent;
    if (!torrent.Load(context.TorrentPath)) {
      return LoadStatus(torrent.LoadFailure()).In(context.TorrentPath);
    }
    if (!torrent.ReadAll(info, TorrentFile::PeerLists::kSkip)) {
      return LoadStatus::Broken(-1, kTorrentInfoField, WhyNotValid(info)).In(context.TorrentPath);
    }
  }
  info.Pieces.Compact();  // the file's bytes go; the context keeps only the hashes
  context.Torrent = std::move(info);
  if (!ConvertWithLayout(context, context.Torrent, record)) {
    return LoadStatus::Whole(kSectionsDoNotLoad);
  }
  return {};
}

}  // namespace qv
