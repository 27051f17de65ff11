#include <algorithm>

#include "base/byte_buffer.h"
#include "legacy/legacy_records.h"

namespace qv {
namespace {

constexpr uint32_t kMinHeaderLength = 8;
constexpr uint32_t kBasicHeader = 8;
constexpr uint32_t kExtendedHeader = 24;
constexpr uint64_t kRangeBytes = 16;
// Without a fifth section the record holds one range and counts the section as this long.
constexpr uint32_t kDefaultFifthLength = 20;

bool GetRanges(ByteBuffer& in, uint32_t count, std::vector<ByteRange>& out) {
  // A corrupt count must not reserve more than the remaining bytes can describe.
  out.reserve(out.size() + std::min<uint64_t>(count, in.Remaining() / kRangeBytes));
  for (uint32_t i = 0; i < count; ++i) {
    ByteRange r;
    if (!in.GetU64(r.Offset) || !in.GetU64(r.Length)) return false;
    out.push_back(r);
  }
  return true;
}

template <size_t N>
bool GetArray(ByteBuffer& in, std::array<uint8_t, N>& out) {
  return in.GetBytes(out.data(), N);
}

// A section may be longer than what this reader knows of it (a newer writer appended
// fields): the surplus is skipped. A surplus that runs past the end leaves the cursor at
// the end, where any field still to come fails as a field outside the file does; the
// fields read are all inside it. A cut file never gets here: its TotalLength reaches
// past the end. A section shorter than its own contents is corrupt.
bool SkipSurplus(ByteBuffer& in, uint64_t surplus) {
  if (!in.Skip(surplus)) in.Seek(in.Size());
  return true;
}

bool EndSection(ByteBuffer& in, uint32_t sectionLength, uint64_t consumed) {
  if (sectionLength < consumed) return false;
  return SkipSurplus(in, sectionLength - consumed);
}

bool ReadFileSection(ByteBuffer& in, EmuleTaskRecord& rec) {
  uint32_t length = 0, nameLength = 0;
  if (!in.GetU32(length) || !in.GetU64(rec.FileSize) || !in.GetU32(rec.FileWord1) ||
      !in.GetU32(rec.FileWord2) || !in.GetU32(nameLength) || !in.Skip(nameLength)) {
    return false;
  }
  if (!in.GetU32(rec.RangeCountA) || !GetRanges(in, rec.RangeCountA, rec.RangesA)) return false;
  if (!in.GetU32(rec.RangeCountB) || !GetRanges(in, rec.RangeCountB, rec.RangesB)) return false;
  rec.SectionLengths[0] = length;
  const uint64_t consumed =
      28 + uint64_t{nameLength} + kRangeBytes * (uint64_t{rec.RangeCountA} + rec.RangeCountB);
  return EndSection(in, length, consumed);
}

bool ReadSourceSection(ByteBuffer& in, EmuleTaskRecord& rec) {
  uint32_t length = 0;
  if (!in.GetU32(length) || !in.GetU32(rec.SourceCount)) return false;
  uint64_t consumed = 4;
  for (uint32_t i = 0; i < rec.SourceCount; ++i) {
    EmuleSourceEntry entry;
    uint32_t keyLength = 0;
    if (!in.GetU32(entry.EntryLength) || !in.GetU32(keyLength) ||
        !in.GetString(entry.Key, keyLength) || !in.GetU32(entry.RangeCount) ||
        !GetRanges(in, entry.RangeCount, entry.Ranges)) {
      return false;
    }
    const uint64_t own = 8 + uint64_t{keyLength} + kRangeBytes * entry.RangeCount;
    // An entry that claims fewer bytes than it holds is not trusted and not kept; reading
    // goes on right after its ranges. Its bytes were read all the same and count towards
    // the section: left out, the section end rule would skip that many bytes of the next
    // section and read it out of step.
    if (entry.EntryLength < own) {
      consumed += 4 + own;
      continue;
    }
    SkipSurplus(in, entry.EntryLength - own);
    consumed += 4 + uint64_t{entry.EntryLength};
    rec.Sources.push_back(std::move(entry));
  }
  rec.SectionLengths[1] = length;
  return EndSection(in, length, consumed);
}

bool ReadHashSection(ByteBuffer& in, EmuleTaskRecord& rec) {
  uint32_t length = 0, hashCount = 0, vectorCount = 0;
  if (!in.GetU32(length) || !in.GetU32(hashCount)) return false;
  for (uint32_t i = 0; i < hashCount; ++i) {
    uint32_t group = 0, index = 0;
    EmuleTaskRecord::Hash20 hash{};
    if (!in.GetU32(group) || !in.GetU32(index) || !GetArray(in, hash)) return false;
    rec.HashList.try_emplace({group, index}, hash);
  }
  if (!in.GetU32(vectorCount)) return false;
  rec.HashVector.reserve(std::min<uint64_t>(vectorCount, in.Remaining() / 24));
  for (uint32_t i = 0; i < vectorCount; ++i) {
    EmuleHashItem item;
    if (!in.GetU32(item.Word) || !GetArray(in, item.Hash)) return false;
    rec.HashVector.push_back(item);
  }
  rec.SectionLengths[2] = length;
  return EndSection(in, length, 8 + 28 * uint64_t{hashCount} + 24 * uint64_t{vectorCount});
}

bool ReadDigestSection(ByteBuffer& in, EmuleTaskRecord& rec) {
  uint32_t length = 0, keyedCount = 0, rangeCount = 0;
  if (!in.GetU32(length) || !in.GetU32(keyedCount)) return false;
  for (uint32_t i = 0; i < keyedCount; ++i) {
    uint32_t key = 0;
    EmuleTaskRecord::Digest16 digest{};
    if (!in.GetU32(key) || !GetArray(in, digest)) return false;
    rec.KeyedDigests.try_emplace(key, digest);
  }
  if (!in.GetU32(rangeCount)) return false;
  for (uint32_t i = 0; i < rangeCount; ++i) {
    uint64_t first = 0, second = 0;
    EmuleTaskRecord::Hash20 hash{};
    if (!in.GetU64(first) || !in.GetU64(second) || !GetArray(in, hash)) return false;
    rec.RangeHashes.try_emplace({first, second}, hash);
  }
  rec.SectionLengths[3] = length;
  return EndSection(in, length, 8 + 20 * uint64_t{keyedCount} + 36 * uint64_t{rangeCount});
}

bool ReadFifthSection(ByteBuffer& in, EmuleTaskRecord& rec) {
  uint32_t length = 0;
  if (!in.GetU32(length) || !in.GetU32(rec.RangeCountC) ||
      !GetRanges(in, rec.RangeCountC, rec.RangesC)) {
    return false;
  }
  rec.SectionLengths[4] = length;
  return EndSection(in, length, 4 + kRangeBytes * rec.RangeCountC);
}

bool ReadRecord(ByteBuffer& in, EmuleTaskRecord& rec) {
  if (!in.GetU32(rec.TotalLength) || rec.TotalLength > in.Size() - 4) return false;
  if (!in.GetU32(rec.HeaderLength) || !in.GetU32(rec.Version) || !in.GetU32(rec.HeaderWord)) {
    return false;
  }
  if (rec.HeaderLength < kMinHeaderLength) return false;

  uint32_t basic = kBasicHeader;
  if (rec.HeaderLength >= 9 && rec.Version >= 2) {
    if (!GetArray(in, rec.HeaderHash)) return false;
    basic = kExtendedHeader;
  }
  uint64_t headerSize = basic;
  if (rec.HeaderLength > basic) {
    headerSize = rec.HeaderLength;
    if (!in.Skip(8 + uint64_t{rec.HeaderLength} - in.Position())) return false;
  }
  if (rec.TotalLength < uint64_t{rec.HeaderLength} + 4) return false;

  if (!ReadFileSection(in, rec) || !ReadSourceSection(in, rec) || !ReadHashSection(in, rec) ||
      !ReadDigestSection(in, rec)) {
    return false;
  }
  uint64_t total = 4 + headerSize;
  for (size_t i = 0; i < 4; ++i) total += uint64_t{rec.SectionLengths[i]} + 4;

  if (rec.TotalLength > total) {
    if (!ReadFifthSection(in, rec)) return false;
  } else {
    rec.RangesC.assign(1, ByteRange{0, rec.FileSize});
    rec.RangeCountC = 1;
    rec.SectionLengths[4] = kDefaultFifthLength;
  }
  if (rec.TotalLength > total + 4 + rec.SectionLengths[4]) {
    if (!in.GetU32(rec.TailWord)) return false;
  }
  return true;
}

}  // namespace

uint32_t ReadEmuleConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size) {
  parser.Position = 0;
  parser.Size = size;
  if (!data || size < 4) return kReadFailed;
  ByteBuffer in(data, size);
  // Filled aside so that a failed read never leaves a half-made record behind.
  EmuleTaskRecord rec;
  const bool ok = ReadRecord(in, rec);
  parser.Position = in.Position();
  if (!ok) return kReadFailed;
  parser.Emule = std::move(rec);
  return 0;
}

}  // namespace qv
