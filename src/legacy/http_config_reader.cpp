#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "base/byte_buffer.h"
#include "legacy/legacy_records.h"

namespace qv {
namespace {

constexpr uint32_t kMaxVersion = 4;
constexpr uint32_t kUrlKindWithAltTexts = 2;
constexpr size_t kHashBytes = 20;

bool GetText(ByteBuffer& in, std::string& out) {
  uint32_t n = 0;
  return in.GetU32(n) && in.GetString(out, n);
}

// A finite range whose end would wrap past the largest offset is taken as reaching it:
// wrapped arithmetic would otherwise turn it into a range that ends before it begins.
bool GetRange(ByteBuffer& in, ByteRange& r) {
  if (!in.GetU64(r.Offset) || !in.GetU64(r.Length)) return false;
  if (r.Length != kAllOnes && r.Length > kAllOnes - r.Offset) r.Length = kAllOnes - r.Offset;
  return true;
}

// Ranges reach a list in offset order: the list is one sorted vector, and adding in file
// order (descending, say) would move its whole tail for every range. The set of bytes,
// and so the merged list, is the same in any order.
void AddInOffsetOrder(ByteRangeList& list, std::vector<ByteRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.Offset < b.Offset; });
  for (const ByteRange& r : ranges) list.Add(r);
}

// Missing ranges are merged before they are subtracted: the subtraction walks both lists
// once and needs them sorted and disjoint, which a file does not promise. For a
// well-formed file (sorted, disjoint) the merge changes nothing.
bool ReadReceivedRanges(ByteBuffer& in, HttpTaskRecord& rec) {
  uint32_t count = 0;
  if (!in.GetU32(count)) return false;
  ByteRangeList missing;
  std::vector<ByteRange> read;
  for (uint32_t i = 0; i < count; ++i) {
    ByteRange r;
    if (!GetRange(in, r)) return false;
    if (r.Length != 0) read.push_back(r);
  }
  AddInOffsetOrder(missing, read);
  rec.Ranges = rec.FileSize != 0 ? ByteRangeList(ByteRange{0, rec.FileSize}) : ByteRangeList();
  if (!missing.IsEmpty()) {
    std::vector<ByteRange> received;
    ByteRangeList::Difference(rec.Ranges, missing, received);
    rec.Ranges.Swap(received);
  }
  return true;
}

bool ReadSources(ByteBuffer& in, HttpTaskRecord& rec) {
  uint32_t count = 0;
  if (!in.GetU32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    uint32_t n = 0;
    if (!GetText(in, key) || !in.GetU32(n)) return false;
    ByteRangeList list;
    std::vector<ByteRange> read;
    for (uint32_t j = 0; j < n; ++j) {
      ByteRange r;
      if (!GetRange(in, r)) return false;
      if (r.Length != 0) read.push_back(r);
    }
    AddInOffsetOrder(list, read);
    if (!list.IsEmpty() && rec.FileSize != 0) rec.SourceRanges[key] = std::move(list);
  }
  return true;
}

bool ReadBlockHashes(ByteBuffer& in, HttpTaskRecord& rec) {
  uint32_t hashLength = 0, count = 0;
  if (!in.GetU32(hashLength) || !in.GetU32(count)) return false;
  const bool keep = rec.FileSize != 0;
  if (keep) {
    // Never more elements than the remaining bytes can describe.
    uint64_t fit = in.Remaining() / (4 + uint64_t{hashLength});
    rec.BlockHashes.reserve(static_cast<size_t>(count < fit ? count : fit));
  }
  std::unordered_map<uint32_t, size_t> where;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index = 0;
    if (!in.GetU32(index)) return false;
    const uint8_t* bytes = in.View(hashLength);
    if (!bytes) return false;
    if (!keep) continue;
    HttpTaskRecord::BlockHash h;
    h.Index = index;
    std::copy_n(bytes, hashLength < kHashBytes ? hashLength : kHashBytes, h.Hash.begin());
    auto [it, fresh] = where.try_emplace(index, rec.BlockHashes.size());
    if (fresh) {
      rec.BlockHashes.push_back(h);
    } else {
      rec.BlockHashes[it->second].Hash = h.Hash;
    }
  }
  return true;
}

bool ReadNamedValues(ByteBuffer& in, HttpTaskRecord& rec) {
  uint32_t count = 0;
  if (!in.GetU32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint64_t value = 0;
    if (!GetText(in, name) || !in.GetU64(value)) return false;
    rec.NamedValues.insert_or_assign(std::move(name), value);
  }
  return true;
}

bool ReadTail(ByteBuffer& in, HttpTaskRecord& rec) {
  std::string text1, text2;
  if (!in.GetU8(rec.TailFlag) || !GetText(in, text1) || !GetText(in, text2)) return false;
  if (!text1.empty()) rec.TailText1 = std::move(text1);
  if (!text2.empty()) rec.TailText2 = std::move(text2);
  return in.GetU32(rec.TailWord1) && in.GetU64(rec.TailValue1) && in.GetU64(rec.TailValue2) &&
         in.GetU64(rec.TailValue3) && in.GetU8(rec.TailByte1) && in.GetU64(rec.TailValue4) &&
         in.GetU16(rec.TailShort) && in.GetU8(rec.TailByte2) && in.GetU32(rec.TailWord2);
}

bool ReadRecord(ByteBuffer& in, HttpTaskRecord& rec) {
  uint32_t unused = 0;
  uint8_t flag12 = 0;
  if (!in.GetU32(unused) || !in.GetU64(rec.FileSize) || !in.GetU8(flag12)) return false;
  rec.HasFileSize = rec.FileSize != 0;
  rec.Flag12 = flag12 != 0;

  uint32_t versionAndLength = 0;
  if (!in.GetU32(versionAndLength)) return false;
  if ((versionAndLength >> 16) > kMaxVersion) {
    std::printf("verno error");
    return false;
  }
  const uint32_t headerLength = versionAndLength & 0xFFFF;
  if (!in.GetString(rec.HeaderText, headerLength)) return false;
  rec.HasHeaderText = headerLength != 0;

  uint8_t urlKind = 0;
  if (!in.GetU8(urlKind)) return false;
  rec.UrlKind = urlKind;
  if (rec.UrlKind == kUrlKindWithAltTexts) {
    if (!GetText(in, rec.AltText1) || !in.GetU32(rec.AltWord1) || !GetText(in, rec.AltText2) ||
        !in.GetU32(rec.AltWord2)) {
      return false;
    }
  }
  if (!GetText(in, rec.Url) || !in.GetU32(rec.UrlWord) || !GetText(in, rec.Text2) ||
      !in.GetU32(rec.Text2Word) || !in.GetU32(rec.BlockSize)) {
    return false;
  }

  if (!ReadReceivedRanges(in, rec) || !ReadSources(in, rec) || !ReadBlockHashes(in, rec)) {
    return false;
  }

  if (!in.GetU64(rec.Counter64) || !in.GetU32(rec.CounterWord)) return false;
  for (uint32_t& w : rec.Words) {
    if (!in.GetU32(w)) return false;
  }
  return ReadNamedValues(in, rec) && ReadTail(in, rec);
}

}  // namespace

uint32_t ReadHttpConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size) {
  ByteBuffer in(data, size);
  parser.Size = in.Size();
  parser.Position = 0;
  const bool ok = ReadRecord(in, parser.Http);
  parser.Position = in.Position();
  return ok ? 0 : kReadFailed;
}

}  // namespace qv
