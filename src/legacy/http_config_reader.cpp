#include <algorithm>
#include <unordered_map>
#include <vector>

#include "legacy/field_reader.h"
#include "legacy/legacy_records.h"

namespace qv {
namespace {

constexpr uint32_t kMaxVersion = 4;
constexpr uint32_t kUrlKindWithExtraTexts = 2;
constexpr size_t kHashBytes = 20;

constexpr char kMsgVersion[] = "verno error";

// A text is its u32 byte count and that many bytes; both parts carry the text's name.
bool GetText(FieldReader& in, std::string& out, const char* lengthField, const char* field) {
  uint32_t n = 0;
  return in.Get(n, lengthField) && in.GetString(out, n, field);
}

// A finite range whose end would wrap past the largest offset is taken as reaching it:
// wrapped arithmetic would otherwise turn it into a range that ends before it begins.
void ClampToLargestOffset(std::vector<ByteRange>& ranges) {
  for (ByteRange& r : ranges) {
    if (r.Length != kAllOnes && r.Length > kAllOnes - r.Offset) r.Length = kAllOnes - r.Offset;
  }
}

// Ranges reach a list in offset order (ByteRangeList::AddAll): the list is one sorted
// vector, and adding in file order (descending, say) would move its whole tail for every
// range. The set of bytes, and so the merged list, is the same in any order.
bool GetRangeList(FieldReader& in, uint32_t count, ByteRangeList& list, const char* offsetField,
                  const char* lengthField) {
  std::vector<ByteRange> read;
  if (!in.GetRanges(count, read, offsetField, lengthField)) return false;
  ClampToLargestOffset(read);
  list.AddAll(read);
  return true;
}

// Missing ranges are merged before they are subtracted: the subtraction walks both lists
// once and needs them sorted and disjoint, which a file does not promise. For a
// well-formed file (sorted, disjoint) the merge changes nothing.
bool ReadReceivedRanges(FieldReader& in, HttpTaskRecord& rec) {
  uint32_t count = 0;
  ByteRangeList missing;
  if (!in.Get(count, "missing range count") ||
      !GetRangeList(in, count, missing, "missing range offset", "missing range length")) {
    return false;
  }
  rec.Ranges = rec.FileSize != 0 ? ByteRangeList(ByteRange{0, rec.FileSize}) : ByteRangeList();
  if (!missing.IsEmpty()) {
    std::vector<ByteRange> received;
    ByteRangeList::Difference(rec.Ranges, missing, received);
    rec.Ranges.Swap(received);
  }
  return true;
}

bool ReadSources(FieldReader& in, HttpTaskRecord& rec) {
  uint32_t count = 0;
  if (!in.Get(count, "source count")) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    uint32_t n = 0;
    if (!GetText(in, key, "source key length", "source key") || !in.Get(n, "source range count")) {
      return false;
    }
    ByteRangeList list;
    if (!GetRangeList(in, n, list, "source range offset", "source range length")) return false;
    if (!list.IsEmpty() && rec.FileSize != 0) rec.SourceRanges[key] = std::move(list);
  }
  return true;
}

bool ReadBlockHashes(FieldReader& in, HttpTaskRecord& rec) {
  uint32_t hashLength = 0, count = 0;
  if (!in.Get(hashLength, "block hash length") || !in.Get(count, "block hash count")) {
    return false;
  }
  const bool keep = rec.FileSize != 0;
  // With hashLength 20 and 240 bytes left, fit is 10, so a count of 1000000 reserves only 10. The
  // 64-bit sum matters: in 32 bits a hashLength of 0xFFFFFFFC plus 4 would wrap to a divisor of 0.
  if (keep) {
    // Never more elements than the remaining bytes can describe.
    uint64_t fit = in.Remaining() / (4 + uint64_t{hashLength});
    rec.BlockHashes.reserve(static_cast<size_t>(count < fit ? count : fit));
  }
  // Maps a block index to its position in BlockHashes. Indexes 5, 7, 5 give two elements, 5 then
  // 7, with 5 holding the hash read last.
  std::unordered_map<uint32_t, size_t> where;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t index = 0;
    if (!in.Get(index, "block hash index")) return false;
    // The cursor moves by the full stored hashLength even though at most 20 bytes are copied
    // below, so longer hashes do not put the next index out of step.
    const uint8_t* bytes = in.View(hashLength, "block hash");
    if (!bytes) return false;
    if (!keep) continue;
    HttpTaskRecord::BlockHash h;
    h.Index = index;
    std::copy_n(bytes, hashLength < kHashBytes ? hashLength : kHashBytes, h.Hash.begin());
    // The size taken before the push is the position the new element will get; for a known index
    // try_emplace leaves the stored position alone.
    auto [it, fresh] = where.try_emplace(index, rec.BlockHashes.size());
    if (fresh) {
      rec.BlockHashes.push_back(h);
    } else {
      rec.BlockHashes[it->second].Hash = h.Hash;
    }
  }
  return true;
}

bool ReadNamedValues(FieldReader& in, HttpTaskRecord& rec) {
  uint32_t count = 0;
  if (!in.Get(count, "named value count")) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint64_t value = 0;
    if (!GetText(in, name, "value name length", "value name") || !in.Get(value, "named value")) {
      return false;
    }
    // A repeated name keeps the value read last.
    rec.NamedValues.insert_or_assign(std::move(name), value);
  }
  return true;
}

bool ReadTail(FieldReader& in, HttpTaskRecord& rec) {
  std::string text1, text2;
  if (!in.Get(rec.UnknownAfterNamedValues, "byte after named values") ||
      !GetText(in, text1, "first closing text length", "first closing text") ||
      !GetText(in, text2, "second closing text length", "second closing text")) {
    return false;
  }
  // An empty text does not touch the record's field.
  if (!text1.empty()) rec.UnknownFirstClosingText = std::move(text1);
  if (!text2.empty()) rec.UnknownSecondClosingText = std::move(text2);
  // The operands run left to right and stop at the first failure, so their order is the stored
  // order and must not be rearranged.
  return in.Get(rec.UnknownAfterClosingTexts, "word after closing texts") &&
         in.Get(rec.UnknownClosingValue1, "closing value 1") &&
         in.Get(rec.UnknownClosingValue2, "closing value 2") &&
         in.Get(rec.UnknownClosingValue3, "closing value 3") &&
         in.Get(rec.UnknownAfterClosingValue3, "byte after closing value 3") &&
         in.Get(rec.UnknownClosingValue4, "closing value 4") &&
         in.Get(rec.UnknownAfterClosingValue4, "u16 after closing value 4") &&
         in.Get(rec.UnknownLastByte, "last byte") && in.Get(rec.UnknownLastWord, "last word");
}

bool ReadRecord(FieldReader& in, HttpTaskRecord& rec) {
  // Read only to move the cursor past it; the value is dropped.
  uint32_t unused = 0;
  uint8_t flagAt12 = 0;
  if (!in.Get(unused, "first word") || !in.Get(rec.FileSize, "file size") ||
      !in.Get(flagAt12, "flag at 12")) {
    return false;
  }
  rec.HasFileSize = rec.FileSize != 0;
  rec.UnknownFlagAt12 = flagAt12 != 0;

  // Taken before the read, so that a rejected version is reported at the start of its field,
  // offset 13, and not behind it.
  const uint32_t versionAt = in.Position();
  uint32_t versionAndLength = 0;
  if (!in.Get(versionAndLength, "version")) return false;
  // One word holds two values: the version in the upper 16 bits, the header text's byte count in
  // the lower 16. 0x00040010 is version 4 with 16 bytes of text; 0x00050010 is rejected.
  if ((versionAndLength >> 16) > kMaxVersion) {
    return in.Reject(versionAt, "version", "above 4", kMsgVersion);
  }
  const uint32_t headerLength = versionAndLength & 0xFFFF;
  if (!in.GetString(rec.HeaderText, headerLength, "header text")) return false;
  rec.HasHeaderText = headerLength != 0;

  uint8_t urlKind = 0;
  if (!in.Get(urlKind, "url kind")) return false;
  rec.UrlKind = urlKind;
  // Only this kind stores the four extra fields. Reading them for another kind, or not reading
  // them for this one, would take the url length from the wrong bytes.
  if (rec.UrlKind == kUrlKindWithExtraTexts) {
    if (!GetText(in, rec.UnknownExtraText1, "extra text 1 length", "extra text 1") ||
        !in.Get(rec.UnknownAfterExtraText1, "word after extra text 1") ||
        !GetText(in, rec.UnknownExtraText2, "extra text 2 length", "extra text 2") ||
        !in.Get(rec.UnknownAfterExtraText2, "word after extra text 2")) {
      return false;
    }
  }
  if (!GetText(in, rec.Url, "url length", "url") ||
      !in.Get(rec.UnknownAfterUrl, "word after url") ||
      !GetText(in, rec.SecondUrlText, "second url text length", "second url text") ||
      !in.Get(rec.UnknownAfterSecondUrlText, "word after second url text") ||
      !in.Get(rec.BlockSize, "block size")) {
    return false;
  }

  // These need rec.FileSize, set above.
  if (!ReadReceivedRanges(in, rec) || !ReadSources(in, rec) || !ReadBlockHashes(in, rec)) {
    return false;
  }

  if (!in.Get(rec.LegacyCounter, "legacy counter") ||
      !in.Get(rec.UnknownAfterLegacyCounter, "word after legacy counter")) {
    return false;
  }
  // The size of LegacyWords decides how many words are consumed, so changing it shifts every field
  // after them.
  for (uint32_t& w : rec.LegacyWords) {
    if (!in.Get(w, "legacy words")) return false;
  }
  return ReadNamedValues(in, rec) && ReadTail(in, rec);
}

}  // namespace

uint32_t ReadHttpConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size) {
  FieldReader in(data, size);
  parser.Size = in.Size();
  parser.Position = 0;
  // The record is filled in place, so after a failure parser.Http already holds the fields read
  // before it when FinishRead is called.
  const bool ok = ReadRecord(in, parser.Http);
  return FinishRead(parser, in, ok);
}

}  // namespace qv
