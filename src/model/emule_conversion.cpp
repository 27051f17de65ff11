/*
 * Turns the bytes of an eMule configuration into property sections and loads them into the
 * context. ImportEmuleTask drives the work: the parser fills a record, BuildEd2kLink puts the link
 * and the hash text into the context, and TrimEmuleRecord trims a copy of the record.
 * ConvertEmuleTask then hands ConvertWith one builder for each of the two sections, and both read
 * that same trimmed record. The link has to come first, since BuildEmuleSection takes link and
 * file hash from the context, not from the record.
 */
#include "model/emule_conversion.h"

#include <memory>

#include "base/task_kind.h"
#include "context/property_catalogue.h"
#include "legacy/download_file_name.h"
#include "legacy/ed2k_link.h"
#include "legacy/emule_trailer.h"
#include "legacy/legacy_records.h"
#include "model/download_context.h"
#include "text/text.h"

namespace qv {
namespace {

// Header fields, number/type/length of the five string entries, the two empty list
// entries and the number of the BlockHashes entry.
constexpr uint64_t kEmuleSectionFixedSize = 8 + 5 * 8 + 2 * 8 + 2;

// The -1 for a character that is no hexadecimal digit lies outside 0 to 15, so DecodeHex can tell
// it by its sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each removal lowers the stored count with it, so a count that matched its list keeps
// matching. A count already at 0 stays there rather than wrap.
void TrimList(std::vector<ByteRange>& ranges, uint32_t& storedCount) {
  size_t kept = 0;
  for (ByteRange r : ranges) {
    // TrimRange changes the copy r, so the result has to be stored back. Offset 100 with length
    // 10000 becomes offset 4096 with length 4096; offset 100 with length 5000 would start and end
    // at 4096 and is dropped. kept never passes the element being read, so no unread range is
    // overwritten.
    if (TrimRange(r)) {
      ranges[kept++] = r;
    } else if (storedCount != 0) {
      --storedCount;
    }
  }
  ranges.resize(kept);
}

// The text is cut at its first NUL, because DecodeHex would reject the whole hash over that one
// character.
std::string HashBytesOf(const std::u16string& hashText) {
  const size_t end = hashText.find(u'\0');
  const std::string digits =
      Utf16ToUtf8(hashText.data(), end == std::u16string::npos ? hashText.size() : end);
  return DecodeHex(digits.data(), digits.size());
}

}  // namespace

std::string DecodeHex(const char* text, size_t length) {
  if (length % 2 != 0) return {};
  std::string out;
  out.reserve(length / 2);
  for (size_t i = 0; i < length; i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    // Bytes already decoded are discarded with out, so one bad digit empties the result.
    if (hi < 0 || lo < 0) return {};
    // For "4F", hi is 4 and lo is 15, which gives 0x4F.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

void TrimEmuleRecord(EmuleTaskRecord& record) {
  TrimList(record.VerifiedRanges, record.VerifiedRangeCount);
  TrimList(record.UnverifiedRanges, record.UnverifiedRangeCount);
  size_t kept = 0;
  for (EmuleSourceEntry& entry : record.Sources) {
    TrimList(entry.Ranges, entry.RangeCount);
    // This also drops a source that had no ranges before the trimming.
    if (entry.Ranges.empty()) {
      if (record.SourceCount != 0) --record.SourceCount;
      continue;
    }
    // Until a source has been dropped, kept is the entry's own position, and moving an entry onto
    // itself could lose its contents.
    if (&record.Sources[kept] != &entry) record.Sources[kept] = std::move(entry);
    ++kept;
  }
  record.Sources.resize(kept);
}

LoadStatus BuildEd2kLink(DownloadContext& context) {
  const std::u16string name = DownloadFileName(context.DataPath);
  if (name.empty()) return LoadStatus::Whole("gives no download file name").In(context.DataPath);
  uint64_t size = 0;
  std::string hashText;
  LoadStatus trailer = ReadEmuleTrailer(context.DataPath, context.MovedDataPath, size, hashText);
  if (!trailer) return trailer;
  if (hashText.empty() || size == 0) {
    return LoadStatus::Broken(-1, "trailer stored size", "is 0").In(context.DataPath);
  }
  std::u16string hash = MultiByteToWide(hashText.data(), hashText.size(), 0);
  if (hash.empty()) return LoadStatus::Whole("the hash text does not convert").In(context.DataPath);

  context.Ed2kLink = Ed2kLinkText(name, size, hash);
  // The move leaves hash unusable, so the link, which needs its text, is made before it. Both
  // assignments follow the last check, which keeps the context unchanged on failure.
  context.Ed2kHashText = std::move(hash);
  return {};
}

bool BuildEmuleSection(const DownloadContext& context, SectionBuffer& out,
                       const EmuleTaskRecord& record) {
  const std::string link = Utf16ToUtf8(context.Ed2kLink);
  const std::string hash = HashBytesOf(context.Ed2kHashText);
  std::string root;
  if (!record.HashVector.empty()) {
    const auto& h = record.HashVector.front().Hash;
    root.assign(h.begin(), h.end());
  }

  ListValue blocks(true);
  for (const auto& [key, bytes] : record.HashList) {
    auto* item = blocks.Emplace<ListValue>(true);
    // Only the second half of the key is stored. The first half affects the order of the items but
    // is not written, so two keys that differ only there give items with equal numbers.
    item->Emplace<IntValue>(static_cast<int64_t>(key.second));
    item->Emplace<StringValue>(std::string(bytes.begin(), bytes.end()));
  }

  // The buffer is allocated once, so the size must be exact. The fixed part is 66 bytes; a link of
  // 60, a hash of 16 and a root of 20 bytes make it 162 before the encoded block list, which
  // counts its own head.
  const uint64_t size =
      kEmuleSectionFixedSize + link.size() + hash.size() + root.size() + blocks.EncodedSize();
  // The header takes its entry count from kEmuleProperties, so the entries written below must
  // match that table in number, and kEmuleSectionFixedSize must change along with them.
  if (!BeginSection(out, size, std::size(kEmuleProperties))) return false;
  ByteBuffer& b = out.cursor;
  PutTextEntry(b, EmuleProperty::kEd2kLink, link);
  PutTextEntry(b, EmuleProperty::kFileHash, hash);
  PutEmptyStringEntry(b, EmuleProperty::kUnknownText3);
  PutEmptyListEntry(b, EmuleProperty::kUnknownList4);
  PutTextEntry(b, EmuleProperty::kRootHash, root);
  PutEmptyStringEntry(b, EmuleProperty::kUnknownText6);
  PutValueEntry(b, EmuleProperty::kBlockHashes, blocks);
  b.PutU16(EmuleProperty::kUnknownList8);
  // The last entry goes through the list encoder too, so that its result tells whether
  // the section was filled to its last byte.
  return ListValue(true).Write(b);
}

bool BuildEmuleCommonSection(const DownloadContext& context, SectionBuffer& out,
                             const EmuleTaskRecord& record) {
  ListValue fileList(true);
  auto* file = fileList.Emplace<ListValue>(true);
  file->Emplace<StringValue>(Utf16ToUtf8(DownloadFileName(context.DataPath)));
  file->Emplace<IntValue>(static_cast<int64_t>(record.FileSize));

  ListValue received(true);
  uint64_t receivedBytes = 0, verifiedBytes = 0;
  for (const ByteRange& r : record.UnverifiedRanges) {
    AddRangeItem(received, r.Offset, r.Length);
    receivedBytes += r.Length;
  }
  // Verified ranges count in both totals: 4096 unverified and 8192 verified bytes give 12288
  // received and 8192 verified.
  for (const ByteRange& r : record.VerifiedRanges) {
    AddRangeItem(received, r.Offset, r.Length);
    receivedBytes += r.Length;
    verifiedBytes += r.Length;
  }

  ListValue sources(true);
  for (const EmuleSourceEntry& entry : record.Sources) {
    auto* item = sources.Emplace<ListValue>(true);
    item->Emplace<StringValue>(entry.Key);
    auto* ranges = item->Emplace<ListValue>(true);
    for (const ByteRange& r : entry.Ranges) AddRangeItem(*ranges, r.Offset, r.Length);
  }

  // receivedBytes is passed twice on purpose of the layout: once for ReceivedBytes and once for
  // DownloadedBytes.
  return BuildCommonSection(out, kKindEmule, record.FileSize, fileList, record.HeaderWord,
                            receivedBytes, received, receivedBytes, verifiedBytes, 0, sources);
}

bool ConvertEmuleTask(DownloadContext& context, const EmuleTaskRecord& record) {
  return ConvertWith(
      context, [&](SectionBuffer& s1) { return BuildEmuleSection(context, s1, record); },
      [&](SectionBuffer& s2) { return BuildEmuleCommonSection(context, s2, record); });
}

LoadStatus ImportEmuleTask(DownloadContext& context, const uint8_t* data, uint32_t size) {
  // The parser is large and lives only for this call.
  auto parser = std::make_unique<LegacyRecords>();
  parser->Kind = kKindEmule;
  if (ReadEmuleConfig(*parser, data, size) == kReadFailed) return StatusOf(parser->Error);
  // A trailer that cannot be used ends the import here, before any section is built.
  if (LoadStatus link = BuildEd2kLink(context); !link) return link;
  // Trimming works on a copy so that the reader's own record stays as the file says.
  EmuleTaskRecord record = parser->Emule;
  // This must precede the conversion, because the builders write the ranges and add up their
  // lengths just as they find them.
  TrimEmuleRecord(record);
  if (!ConvertEmuleTask(context, record)) return LoadStatus::Whole(kSectionsDoNotLoad);
  return {};
}

}  // namespace qv
