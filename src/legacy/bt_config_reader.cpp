// The .bt.cfg reader: four length-prefixed blocks (version, task, resource download,
// content identifiers). Every field is read through one field reader over the file;
// a field outside the file fails at once without a message. Inside a block the reader
// also counts the declared bytes not yet read, and a field is taken only when it fits
// what the block has left.

#include <algorithm>
#include <vector>

#include "legacy/field_reader.h"
#include "legacy/legacy_records.h"

namespace qv {
namespace {

// The messages are the older engine's own texts, kept byte for byte (code page 936).
constexpr char kMsgVersionBlock[] =
    "total_body_len \xD0\xA1\xD3\xDA {\xB0\xE6\xB1\xBE\xD0\xC5\xCF\xA2}"
    "\xBF\xE9\xB5\xC4\xB3\xA4\xB6\xC8\xA3\xAC\xB6\xC1\xC5\xE4\xD6\xC3\xD2\xEC\xB3\xA3!";
constexpr char kMsgTaskBlock[] = "total_body_len \xC5\xE4\xD6\xC3\xD2\xEC\xB3\xA3!";
constexpr char kMsgBitmapLen[] = " Bitmap_len error: Bitmap_len = 0.";
constexpr char kMsgBitmapCount[] = " bitmap_count error: bitmap_count = 0";
constexpr char kMsgResourceBlock[] =
    "total_body_len \xD0\xA1\xD3\xDA {\xD7\xCA\xD4\xB4\xCF\xC2\xD4\xD8\xD0\xC5\xCF\xA2}"
    "\xBF\xE9\xB5\xC4\xB3\xA4\xB6\xC8\xA3\xAC\xB6\xC1\xC5\xE4\xD6\xC3\xD2\xEC\xB3\xA3!";
constexpr char kMsgSourceEntry[] = "\xB6\xC1\xC5\xE4\xD6\xC3\xD2\xEC\xB3\xA3!";
constexpr char kMsgCidBlock[] =
    "total_body_len \xD0\xA1\xD3\xDA {CID\xD0\xC5\xCF\xA2}"
    "\xBF\xE9\xB5\xC4\xB3\xA4\xB6\xC8\xA3\xAC\xB6\xC1\xC5\xE4\xD6\xC3\xD2\xEC\xB3\xA3!";

// No valid torrent under the 30 MiB size limit (31,457,280 bytes) lists a file at this
// position or beyond. In a valid torrent every element of the files list up to the file
// at index i is a file dictionary with an integer "length" and a path list whose last
// string is not empty (any other element gives an entry without a name, which makes the
// torrent invalid). The smallest such element is the 23 bytes of
// "d6:lengthie4:pathl1:aee", so a file at index i needs 23 * (i + 1) bytes, plus at
// least "d4:infod5:filesl" before them and "eee" after: 23 * (i + 1) + 19 bytes, below
// the limit only for i <= 1,367,705, while this bound is 1,367,707. Honouring an item for
// such an index would let a few bytes demand gigabytes of fillers. Below the bound, an
// item for an index the torrent does not list reaches no result either: the conversion
// takes fillers for hashes only up to the last hash read for one of the torrent's files.
constexpr uint32_t kMaxFileIndex = 31457280u / 23u;

// The cursor over the whole file plus the bytes left in the current block.
class Reader {
 public:
  Reader(const uint8_t* data, uint32_t size) : in_(data, size) {}

  // Reads a field that must lie inside the file.
  template <typename T>
  bool Get(T& v, const char* field) {
    return in_.Get(v, field);
  }
  bool Fits(uint64_t n) const { return n <= block_; }
  void Enter(uint64_t declared) { block_ = declared; }
  void Took(uint64_t n) { block_ -= n; }
  uint64_t BlockLeft() const { return block_; }
  FieldReader& Cursor() { return in_; }
  const FieldReader& Cursor() const { return in_; }
  // Keeps a broken rule of the field at offset as the failure.
  bool Reject(uint32_t offset, const char* field, const char* rule, const char* message = nullptr) {
    return in_.Reject(offset, field, rule, message);
  }

 private:
  FieldReader in_;
  uint64_t block_ = 0;
};

struct RangeFields {
  const char* list;
  const char* offset;
  const char* length;
};

// Reads count ranges (u64 offset, u64 length). False when one lies outside the file.
bool ReadRanges(FieldReader& in, uint64_t count, std::vector<ByteRange>& out, RangeFields names) {
  // The caller has checked that count * 16 fits the block; the file may still be
  // shorter than the block claims, so nothing is reserved beyond what it holds.
  if (uint64_t{in.Remaining()} / 16 < count) return in.Need(count * 16, names.list);
  out.reserve(out.size() + static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    ByteRange r;
    if (!in.Get(r.Offset, names.offset) || !in.Get(r.Length, names.length)) return false;
    out.push_back(r);
  }
  return true;
}

// Adds the ranges to the list. The result is that of adding them one by one in file
// order; they are added in offset order (a stable sort), so that each add meets only
// the tail of the list and a file of ranges stored backwards cannot make the reading
// quadratic.
void AddAll(ByteRangeList& list, std::vector<ByteRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.Offset < b.Offset; });
  for (const ByteRange& r : ranges) list.Add(r);
}

bool Read(BtTaskRecord& rec, Reader& rd) {
  FieldReader& in = rd.Cursor();

  // 1. Total length: the number of bytes after this field.
  uint32_t total = 0;
  if (!rd.Get(total, "total length")) return false;
  if (total == 0) return rd.Reject(0, "total length", "is 0");

  // 2. Version block: up to four words, the second one kept.
  uint32_t l1 = 0;
  if (!rd.Get(l1, "version block length")) return false;
  if (uint64_t{total} < uint64_t{l1} + 4) {
    return rd.Reject(4, "version block length", "beyond the total length", kMsgVersionBlock);
  }
  rd.Enter(l1);
  for (int word = 0; word < 4 && rd.Fits(4); ++word) {
    uint32_t v = 0;
    if (!rd.Get(v, "version block word")) return false;
    rd.Took(4);
    if (word == 1) rec.HeaderWord = v;
  }

  // 3.
  uint64_t rest = uint64_t{total} - 4 - l1;
  if (rest == 0) {
    return rd.Reject(in.Position(), "task block length", "nothing left after the version block");
  }

  // 4. Task block.
  uint32_t at = in.Position();
  uint32_t l2 = 0;
  if (!rd.Get(l2, "task block length")) return false;
  if (rest < uint64_t{l2} + 4) {
    return rd.Reject(at, "task block length", "beyond the total length", kMsgTaskBlock);
  }
  rest -= uint64_t{l2} + 4;
  rd.Enter(l2);
  if (rd.Fits(8)) {
    if (!rd.Get(rec.TotalSize, "total size")) return false;
    rd.Took(8);
  }
  if (!rd.Fits(4)) {
    return rd.Reject(in.Position(), "word after total size", "beyond the task block",
                     kMsgBitmapLen);
  }
  if (!rd.Get(rec.UnknownAfterTotalSize, "word after total size")) return false;
  rd.Took(4);
  if (!rd.Fits(4)) {
    return rd.Reject(in.Position(), "bit count", "beyond the task block", kMsgBitmapLen);
  }
  at = in.Position();
  uint32_t bitCount = 0;
  if (!rd.Get(bitCount, "bit count")) return false;
  rd.Took(4);
  if (bitCount == 0) return rd.Reject(at, "bit count", "is 0", kMsgBitmapCount);
  if (!rd.Fits(4)) {
    return rd.Reject(in.Position(), "bitmap length", "beyond the task block", kMsgBitmapLen);
  }
  at = in.Position();
  int32_t bitmapLength = 0;
  if (!rd.Get(bitmapLength, "bitmap length")) return false;
  rd.Took(4);
  // A negative length fits no block; the bitmap is then not read, as for any length
  // that does not fit.
  if (bitmapLength >= 0 && rd.Fits(static_cast<uint32_t>(bitmapLength))) {
    if (bitmapLength == 0) return rd.Reject(at, "bitmap length", "is 0", kMsgBitmapLen);
    const uint32_t n = static_cast<uint32_t>(bitmapLength);
    const uint8_t* bytes = in.View(n, "bitmap");
    if (bytes == nullptr) return false;
    rd.Took(n);
    rec.Pieces.ResizeFor(bitCount, bytes, n);
  }

  std::vector<ByteRange> ranges;
  uint32_t c1 = 0;
  bool firstRead = false;
  if (rd.Fits(4)) {
    if (!rd.Get(c1, "unverified range count")) return false;
    rd.Took(4);
  }
  if (rd.Fits(uint64_t{c1} * 16)) {
    if (!ReadRanges(
            in, c1, ranges,
            {"unverified range list", "unverified range offset", "unverified range length"})) {
      return false;
    }
    rd.Took(uint64_t{c1} * 16);
    AddAll(rec.UnverifiedRanges, ranges);
    firstRead = true;
  }
  uint32_t c2 = firstRead ? 0 : c1;
  if (rd.Fits(4)) {
    if (!rd.Get(c2, "verified range count")) return false;
    rd.Took(4);
  }
  if (c2 != 0 && rd.Fits(uint64_t{c2} * 16)) {
    ranges.clear();
    if (!ReadRanges(in, c2, ranges,
                    {"verified range list", "verified range offset", "verified range length"})) {
      return false;
    }
    rd.Took(uint64_t{c2} * 16);
    AddAll(rec.VerifiedRanges, ranges);
  }

  // 5.
  if (rest == 0) {
    return rd.Reject(in.Position(), "resource block length", "nothing left after the task block");
  }

  // 6. Resource download block: received ranges per source.
  at = in.Position();
  uint32_t l3 = 0;
  if (!rd.Get(l3, "resource block length")) return false;
  if (rest < uint64_t{l3} + 4) {
    return rd.Reject(at, "resource block length", "beyond the total length", kMsgResourceBlock);
  }
  rest -= uint64_t{l3} + 4;
  if (l3 >= 4) {
    rd.Enter(l3);
    uint32_t sources = 0;
    if (!rd.Get(sources, "source count")) return false;
    rd.Took(4);
    for (uint32_t s = 0; s < sources; ++s) {
      const uint64_t blockBefore = rd.BlockLeft();
      const uint32_t entryAt = in.Position();
      // The entry's length reaching past its block is the one failure of an entry.
      auto tooLong = [&] {
        return rd.Reject(entryAt, "source entry length", "beyond the resource block",
                         kMsgSourceEntry);
      };
      uint64_t e = 0;
      if (rd.Fits(4)) {
        uint32_t v = 0;
        if (!rd.Get(v, "source entry length")) return false;
        rd.Took(4);
        e = v;
      }
      uint32_t k = 0;
      if (e >= 4) {
        if (rd.BlockLeft() < e) return tooLong();
        if (!rd.Get(k, "source key length")) return false;
        rd.Took(4);
        e -= 4;
      }
      bool keyRead = false;
      std::string key;
      if (e >= k) {
        if (rd.BlockLeft() < e) return tooLong();
        if (!in.GetString(key, k, "source key")) return false;
        rd.Took(k);
        e -= k;
        key.resize(std::min(key.size(), key.find('\0')));
        keyRead = true;
      }
      uint32_t r = 0;
      if (e >= 4) {
        if (rd.BlockLeft() < e) return tooLong();
        if (!rd.Get(r, "source range count")) return false;
        rd.Took(4);
        e -= 4;
      }
      ranges.clear();
      if (e >= uint64_t{r} * 16) {
        if (rd.BlockLeft() < e) return tooLong();
        if (!ReadRanges(in, r, ranges,
                        {"source range list", "source range offset", "source range length"})) {
          return false;
        }
        rd.Took(uint64_t{r} * 16);
        e -= uint64_t{r} * 16;
        if (keyRead) AddAll(rec.SourceRanges[key], ranges);
      }
      // An entry that consumed nothing leaves the reader exactly where it was, so every
      // later entry would repeat it: stop instead of spinning through a corrupt count.
      if (rd.BlockLeft() == blockBefore) break;
    }
  }

  // 7.
  if (rest == 0) {
    return rd.Reject(in.Position(), "content-identifier block length",
                     "nothing left after the resource block");
  }

  // 8. Content-identifier block: hashes per file.
  at = in.Position();
  uint32_t l4 = 0;
  if (!rd.Get(l4, "content-identifier block length")) return false;
  if (rest < uint64_t{l4} + 4) {
    return rd.Reject(at, "content-identifier block length", "beyond the total length",
                     kMsgCidBlock);
  }
  rd.Enter(l4);
  uint32_t h1 = 0;
  if (rd.Fits(4)) {
    if (!rd.Get(h1, "block hash count")) return false;
    rd.Took(4);
  }
  uint32_t h2 = h1;
  if (rd.Fits(uint64_t{h1} * 28)) {
    if (uint64_t{in.Remaining()} / 28 < h1) return in.Need(uint64_t{h1} * 28, "block hashes");
    for (uint32_t i = 0; i < h1; ++i) {
      uint32_t file = 0, number = 0;
      Sha1Bytes hash{};
      if (!rd.Get(file, "block hash file index") || !rd.Get(number, "block hash number") ||
          !in.GetArray(hash, "block hash")) {
        return false;
      }
      rec.FileBlockHashes.insert_or_assign(std::make_pair(file, number), hash);
    }
    rd.Took(uint64_t{h1} * 28);
    h2 = 0;
  }
  if (rd.Fits(4)) {
    if (!rd.Get(h2, "file hash count")) return false;
    rd.Took(4);
  }
  if (h2 == 0 || !rd.Fits(uint64_t{h2} * 24)) return true;
  if (uint64_t{in.Remaining()} / 24 < h2) return in.Need(uint64_t{h2} * 24, "file hashes");
  for (uint32_t i = 0; i < h2; ++i) {
    uint32_t index = 0;
    BtFileHash item;
    item.Flag = 1;
    if (!rd.Get(index, "file hash index") || !in.GetArray(item.Hash, "file hash")) return false;
    if (index >= kMaxFileIndex) continue;
    if (rec.FileHashes.size() < size_t{index} + 1) {
      rec.FileHashes.resize(index);  // fillers: Flag 0, zero hash
      rec.FileHashes.push_back(item);
    } else {
      rec.FileHashes[index] = item;
    }
  }
  return true;
}

}  // namespace

uint32_t ReadBtConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size) {
  parser.Bt = BtTaskRecord{};
  parser.Size = size;
  parser.Position = 0;
  if (data == nullptr) size = 0;
  Reader rd(data, size);
  const bool ok = Read(parser.Bt, rd);
  return FinishRead(parser, rd.Cursor(), ok);
}

}  // namespace qv
