#include <algorithm>

#include "legacy/field_reader.h"
#include "legacy/legacy_records.h"

namespace qv {
namespace {

constexpr uint32_t kMinHeaderLength = 8;
constexpr uint32_t kBasicHeader = 8;
constexpr uint32_t kExtendedHeader = 24;
constexpr uint64_t kRangeBytes = 16;
// Without a fifth section the record holds one range and counts the section as this long.
constexpr uint32_t kDefaultFifthLength = 20;

// A section may be longer than what this reader knows of it (a newer writer appended
// fields): the surplus is skipped. A surplus that runs past the end leaves the cursor at
// the end, where any field still to come fails as a field outside the file does; the
// fields read are all inside it. A cut file never gets here: its TotalLength reaches
// past the end. A section shorter than its own contents is corrupt.
bool EndSection(FieldReader& in, uint32_t lengthAt, const char* lengthField, uint32_t sectionLength,
                uint64_t consumed) {
  if (sectionLength < consumed) {
    return in.Reject(lengthAt, lengthField, "shorter than its contents");
  }
  in.SkipAtMost(sectionLength - consumed);
  return true;
}

bool ReadFileSection(FieldReader& in, EmuleTaskRecord& rec) {
  const uint32_t at = in.Position();
  uint32_t length = 0, nameLength = 0;
  if (!in.Get(length, "file section length") || !in.Get(rec.FileSize, "file size") ||
      !in.Get(rec.UnknownAfterFileSize, "word after file size") ||
      !in.Get(rec.UnknownBeforeFileName, "word before file name") ||
      !in.Get(nameLength, "file name length") || !in.Skip(nameLength, "file name")) {
    return false;
  }
  if (!in.Get(rec.UnverifiedRangeCount, "unverified range count") ||
      !in.GetRanges(rec.UnverifiedRangeCount, rec.UnverifiedRanges, "unverified range offset",
                    "unverified range length")) {
    return false;
  }
  if (!in.Get(rec.VerifiedRangeCount, "verified range count") ||
      !in.GetRanges(rec.VerifiedRangeCount, rec.VerifiedRanges, "verified range offset",
                    "verified range length")) {
    return false;
  }
  rec.SectionLengths[0] = length;
  const uint64_t consumed =
      28 + uint64_t{nameLength} +
      kRangeBytes * (uint64_t{rec.UnverifiedRangeCount} + rec.VerifiedRangeCount);
  return EndSection(in, at, "file section length", length, consumed);
}

bool ReadSourceSection(FieldReader& in, EmuleTaskRecord& rec) {
  const uint32_t at = in.Position();
  uint32_t length = 0;
  if (!in.Get(length, "source section length") || !in.Get(rec.SourceCount, "source count")) {
    return false;
  }
  uint64_t consumed = 4;
  for (uint32_t i = 0; i < rec.SourceCount; ++i) {
    EmuleSourceEntry entry;
    uint32_t keyLength = 0;
    if (!in.Get(entry.EntryLength, "source entry length") ||
        !in.Get(keyLength, "source key length") ||
        !in.GetString(entry.Key, keyLength, "source key") ||
        !in.Get(entry.RangeCount, "source range count") ||
        !in.GetRanges(entry.RangeCount, entry.Ranges, "source range offset",
                      "source range length")) {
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
    in.SkipAtMost(entry.EntryLength - own);
    consumed += 4 + uint64_t{entry.EntryLength};
    rec.Sources.push_back(std::move(entry));
  }
  rec.SectionLengths[1] = length;
  return EndSection(in, at, "source section length", length, consumed);
}

bool ReadHashSection(FieldReader& in, EmuleTaskRecord& rec) {
  const uint32_t at = in.Position();
  uint32_t length = 0, hashCount = 0, vectorCount = 0;
  if (!in.Get(length, "hash section length") || !in.Get(hashCount, "hash list count")) {
    return false;
  }
  for (uint32_t i = 0; i < hashCount; ++i) {
    uint32_t group = 0, index = 0;
    EmuleTaskRecord::Hash20 hash{};
    if (!in.Get(group, "hash group") || !in.Get(index, "hash index") ||
        !in.GetArray(hash, "hash")) {
      return false;
    }
    rec.HashList.try_emplace({group, index}, hash);
  }
  if (!in.Get(vectorCount, "hash vector count")) return false;
  rec.HashVector.reserve(std::min<uint64_t>(vectorCount, in.Remaining() / 24));
  for (uint32_t i = 0; i < vectorCount; ++i) {
    EmuleHashItem item;
    if (!in.Get(item.Word, "hash vector word") || !in.GetArray(item.Hash, "hash vector hash")) {
      return false;
    }
    rec.HashVector.push_back(item);
  }
  rec.SectionLengths[2] = length;
  return EndSection(in, at, "hash section length", length,
                    8 + 28 * uint64_t{hashCount} + 24 * uint64_t{vectorCount});
}

bool ReadDigestSection(FieldReader& in, EmuleTaskRecord& rec) {
  const uint32_t at = in.Position();
  uint32_t length = 0, keyedCount = 0, rangeCount = 0;
  if (!in.Get(length, "digest section length") || !in.Get(keyedCount, "keyed digest count")) {
    return false;
  }
  for (uint32_t i = 0; i < keyedCount; ++i) {
    uint32_t key = 0;
    EmuleTaskRecord::Digest16 digest{};
    if (!in.Get(key, "digest key") || !in.GetArray(digest, "keyed digest")) return false;
    rec.KeyedDigests.try_emplace(key, digest);
  }
  if (!in.Get(rangeCount, "range hash count")) return false;
  for (uint32_t i = 0; i < rangeCount; ++i) {
    uint64_t first = 0, second = 0;
    EmuleTaskRecord::Hash20 hash{};
    if (!in.Get(first, "range hash first value") || !in.Get(second, "range hash second value") ||
        !in.GetArray(hash, "range hash")) {
      return false;
    }
    rec.RangeHashes.try_emplace({first, second}, hash);
  }
  rec.SectionLengths[3] = length;
  return EndSection(in, at, "digest section length", length,
                    8 + 20 * uint64_t{keyedCount} + 36 * uint64_t{rangeCount});
}

bool ReadFifthSection(FieldReader& in, EmuleTaskRecord& rec) {
  const uint32_t at = in.Position();
  uint32_t length = 0;
  if (!in.Get(length, "fifth section length") ||
      !in.Get(rec.UnknownFifthRangeCount, "fifth section range count") ||
      !in.GetRanges(rec.UnknownFifthRangeCount, rec.UnknownFifthRanges,
                    "fifth section range offset", "fifth section range length")) {
    return false;
  }
  rec.SectionLengths[4] = length;
  return EndSection(in, at, "fifth section length", length,
                    4 + kRangeBytes * rec.UnknownFifthRangeCount);
}

bool ReadRecord(FieldReader& in, EmuleTaskRecord& rec) {
  if (!in.Get(rec.TotalLength, "total length")) return false;
  if (rec.TotalLength > in.Size() - 4) {
    return in.Reject(0, "total length", "reaches past the end of the file");
  }
  if (!in.Get(rec.HeaderLength, "header length") || !in.Get(rec.Version, "version") ||
      !in.Get(rec.HeaderWord, "header word")) {
    return false;
  }
  if (rec.HeaderLength < kMinHeaderLength) return in.Reject(4, "header length", "below 8");

  uint32_t basic = kBasicHeader;
  if (rec.HeaderLength >= 9 && rec.Version >= 2) {
    if (!in.GetArray(rec.HeaderHash, "header hash")) return false;
    basic = kExtendedHeader;
  }
  uint64_t headerSize = basic;
  if (rec.HeaderLength > basic) {
    headerSize = rec.HeaderLength;
    if (!in.Skip(8 + uint64_t{rec.HeaderLength} - in.Position(), "rest of the header")) {
      return false;
    }
  }
  if (rec.TotalLength < uint64_t{rec.HeaderLength} + 4) {
    return in.Reject(0, "total length", "below the header length + 4");
  }

  if (!ReadFileSection(in, rec) || !ReadSourceSection(in, rec) || !ReadHashSection(in, rec) ||
      !ReadDigestSection(in, rec)) {
    return false;
  }
  uint64_t total = 4 + headerSize;
  for (size_t i = 0; i < 4; ++i) total += uint64_t{rec.SectionLengths[i]} + 4;

  if (rec.TotalLength > total) {
    if (!ReadFifthSection(in, rec)) return false;
  } else {
    rec.UnknownFifthRanges.assign(1, ByteRange{0, rec.FileSize});
    rec.UnknownFifthRangeCount = 1;
    rec.SectionLengths[4] = kDefaultFifthLength;
  }
  if (rec.TotalLength > total + 4 + rec.SectionLengths[4]) {
    if (!in.Get(rec.UnknownLastWord, "last word")) return false;
  }
  return true;
}

}  // namespace

uint32_t ReadEmuleConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size) {
  parser.Position = 0;
  parser.Size = size;
  FieldReader in(data, data ? size : 0);
  // Filled aside so that a failed read never leaves a half-made record behind.
  EmuleTaskRecord rec;
  const bool ok = ReadRecord(in, rec);
  if (ok) parser.Emule = std::move(rec);
  return FinishRead(parser, in, ok);
}

}  // namespace qv
