// The .bt.cfg reader: four length-prefixed blocks (version, task, resource download,
// content identifiers), each read by a function of its own through a block reader. A
// field outside the file fails at once without a message; inside a block a field is
// taken only when it fits what the block has left.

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

// A range list of the task or resource block: its count ranges are read only when the
// block holds them all, and the file must then hold them too (nothing is reserved beyond
// what it holds). ranges stays empty when they are not read.
bool ReadRangeList(BlockReader& block, uint64_t count, std::vector<ByteRange>& ranges,
                   const char* name, const char* offsetField, const char* lengthField) {
  if (!block.Fits(count * 16)) return true;
  FieldReader& in = block.File();
  return in.Need(count * 16, name) && in.GetRanges(count, ranges, offsetField, lengthField);
}

// Up to four words, the second one kept.
bool ReadVersionBlock(BlockReader& block, BtTaskRecord& rec) {
  for (int word = 0; word < 4 && block.Fits(4); ++word) {
    uint32_t v = 0;
    if (!block.Get(v, "version block word")) return false;
    if (word == 1) rec.HeaderWord = v;
  }
  return true;
}

// The total size, the piece bitmap and the two lists of received ranges.
bool ReadTaskBlock(BlockReader& block, BtTaskRecord& rec) {
  FieldReader& in = block.File();
  if (!block.GetIfFits(rec.TotalSize, "total size") ||
      !block.Get(rec.UnknownAfterTotalSize, "word after total size", kMsgBitmapLen)) {
    return false;
  }
  const uint32_t countAt = block.Position();
  uint32_t bitCount = 0;
  if (!block.Get(bitCount, "bit count", kMsgBitmapLen)) return false;
  if (bitCount == 0) return in.Reject(countAt, "bit count", "is 0", kMsgBitmapCount);
  const uint32_t lengthAt = block.Position();
  int32_t bitmapLength = 0;
  if (!block.Get(bitmapLength, "bitmap length", kMsgBitmapLen)) return false;
  // A negative length fits no block; the bitmap is then not read, as for any length
  // that does not fit.
  if (bitmapLength >= 0 && block.Fits(static_cast<uint32_t>(bitmapLength))) {
    if (bitmapLength == 0) return in.Reject(lengthAt, "bitmap length", "is 0", kMsgBitmapLen);
    const uint32_t n = static_cast<uint32_t>(bitmapLength);
    const uint8_t* bytes = block.View(n, "bitmap");
    if (bytes == nullptr) return false;
    rec.Pieces.ResizeFor(bitCount, bytes, n);
  }

  // A count the block cannot hold stays 0, and so does its list.
  uint32_t unverifiedCount = 0, verifiedCount = 0;
  std::vector<ByteRange> unverified, verified;
  if (!block.GetIfFits(unverifiedCount, "unverified range count") ||
      !ReadRangeList(block, unverifiedCount, unverified, "unverified range list",
                     "unverified range offset", "unverified range length")) {
    return false;
  }
  rec.UnverifiedRanges.AddAll(unverified);
  if (!block.GetIfFits(verifiedCount, "verified range count") ||
      !ReadRangeList(block, verifiedCount, verified, "verified range list",
                     "verified range offset", "verified range length")) {
    return false;
  }
  rec.VerifiedRanges.AddAll(verified);
  return true;
}

// One entry of the resource block: a u32 length and, inside it, the source key and its
// ranges. A part the entry cannot hold is not read.
bool ReadSourceEntry(BlockReader& resource, BtTaskRecord& rec) {
  FieldReader& in = resource.File();
  const uint32_t at = resource.Position();
  uint32_t length = 0;
  if (!resource.GetIfFits(length, "source entry length")) return false;
  // The entry's length reaching past its block is the one failure of an entry.
  if (resource.Left() < length) {
    return in.Reject(at, "source entry length", "beyond the resource block", kMsgSourceEntry);
  }
  BlockReader entry = resource.Block(length, "beyond the source entry");
  uint32_t keyLength = 0;
  if (!entry.GetIfFits(keyLength, "source key length")) return false;
  std::string key;
  const bool keyRead = entry.Fits(keyLength);
  if (keyRead) {
    if (!entry.GetString(key, keyLength, "source key")) return false;
    key.resize(std::min(key.size(), key.find('\0')));
  }
  uint32_t count = 0;
  if (!entry.GetIfFits(count, "source range count")) return false;
  if (!entry.Fits(uint64_t{count} * 16)) return true;
  // Ranges whose key was not read are read all the same, and dropped.
  std::vector<ByteRange> ranges;
  if (!ReadRangeList(entry, count, ranges, "source range list", "source range offset",
                     "source range length")) {
    return false;
  }
  if (keyRead) rec.SourceRanges[key].AddAll(ranges);
  return true;
}

// Received ranges per source.
bool ReadResourceBlock(BlockReader& block, BtTaskRecord& rec) {
  uint32_t sources = 0;
  if (!block.GetIfFits(sources, "source count")) return false;
  for (uint32_t s = 0; s < sources; ++s) {
    const uint32_t before = block.Position();
    if (!ReadSourceEntry(block, rec)) return false;
    // An entry that consumed nothing leaves the reader exactly where it was, so every
    // later entry would repeat it: stop instead of spinning through a corrupt count.
    if (block.Position() == before) break;
  }
  return true;
}

// Hashes per block of a file, then per file; a list the block cannot hold is not read.
bool ReadContentIdBlock(BlockReader& block, BtTaskRecord& rec) {
  FieldReader& in = block.File();
  uint32_t blockHashes = 0;
  if (!block.GetIfFits(blockHashes, "block hash count")) return false;
  if (block.Fits(uint64_t{blockHashes} * 28)) {
    if (!in.Need(uint64_t{blockHashes} * 28, "block hashes")) return false;
    for (uint32_t i = 0; i < blockHashes; ++i) {
      uint32_t file = 0, number = 0;
      Sha1Bytes hash{};
      if (!block.Get(file, "block hash file index") || !block.Get(number, "block hash number") ||
          !block.GetArray(hash, "block hash")) {
        return false;
      }
      rec.FileBlockHashes.insert_or_assign(std::make_pair(file, number), hash);
    }
  }
  uint32_t fileHashes = 0;
  if (!block.GetIfFits(fileHashes, "file hash count")) return false;
  if (fileHashes == 0 || !block.Fits(uint64_t{fileHashes} * 24)) return true;
  if (!in.Need(uint64_t{fileHashes} * 24, "file hashes")) return false;
  for (uint32_t i = 0; i < fileHashes; ++i) {
    uint32_t index = 0;
    BtFileHash item;
    item.Flag = 1;
    if (!block.Get(index, "file hash index") || !block.GetArray(item.Hash, "file hash")) {
      return false;
    }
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

// The four blocks in file order. Each is a u32 length and that many bytes, and with its
// length field must fit what the total length has left; the blocks before it count
// there in full, however much of them was read.
struct BlockKind {
  const char* LengthField;
  const char* Beyond;       // the rule a field breaks that the block cannot hold
  const char* NothingLeft;  // the rule when the total length ends before the block
  const char* Message;      // the older engine's text for a length beyond the total
  bool (*Read)(BlockReader&, BtTaskRecord&);
};

constexpr BlockKind kBlocks[] = {
    {"version block length", "beyond the version block", nullptr, kMsgVersionBlock,
     ReadVersionBlock},
    {"task block length", "beyond the task block", "nothing left after the version block",
     kMsgTaskBlock, ReadTaskBlock},
    {"resource block length", "beyond the resource block", "nothing left after the task block",
     kMsgResourceBlock, ReadResourceBlock},
    {"content-identifier block length", "beyond the content-identifier block",
     "nothing left after the resource block", kMsgCidBlock, ReadContentIdBlock},
};

bool Read(BtTaskRecord& rec, FieldReader& in) {
  // The number of bytes after this field.
  uint32_t total = 0;
  if (!in.Get(total, "total length")) return false;
  if (total == 0) return in.Reject(0, "total length", "is 0");
  uint64_t rest = total;
  for (const BlockKind& kind : kBlocks) {
    if (kind.NothingLeft && rest == 0) {
      return in.Reject(in.Position(), kind.LengthField, kind.NothingLeft);
    }
    const uint32_t at = in.Position();
    uint32_t length = 0;
    if (!in.Get(length, kind.LengthField)) return false;
    if (rest < uint64_t{length} + 4) {
      return in.Reject(at, kind.LengthField, "beyond the total length", kind.Message);
    }
    rest -= uint64_t{length} + 4;
    BlockReader block = in.Block(length, kind.Beyond);
    if (!kind.Read(block, rec)) return false;
  }
  return true;
}

}  // namespace

uint32_t ReadBtConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size) {
  parser.Bt = BtTaskRecord{};
  parser.Size = size;
  parser.Position = 0;
  if (data == nullptr) size = 0;
  FieldReader in(data, size);
  const bool ok = Read(parser.Bt, in);
  return FinishRead(parser, in, ok);
}

}  // namespace qv
