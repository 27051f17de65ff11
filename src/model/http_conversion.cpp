/*
 * Turns the bytes of an HTTP/FTP configuration into property sections and loads them into the
 * context. ImportHttpTask parses the bytes, trims a copy of the record and passes it to
 * ConvertHttpTask, whose two builders both read that copy. The context supplies only DataPath, for
 * the file name in the shared section. Trimming has to come before the builders, since they write
 * and total the ranges as they stand.
 */
#include "model/http_conversion.h"

#include <memory>

#include "base/task_kind.h"
#include "context/property_catalogue.h"
#include "legacy/download_file_name.h"
#include "legacy/legacy_records.h"
#include "model/download_context.h"
#include "text/text.h"

namespace qv {
namespace {

// Header fields, number/type/length of the two texts, the three empty texts, the Int 0
// entry and the number of the list entry.
constexpr uint64_t kHttpSectionFixedSize = 8 + 2 * 8 + 3 * 8 + 12 + 2;

void TrimList(ByteRangeList& list) {
  std::vector<ByteRange>& ranges = list.Ranges();
  size_t kept = 0;
  for (ByteRange r : ranges) {
    // Offset 0 with length 5000 shrinks to length 4096, while offset 100 with length 3000 stays as
    // it is, being no longer than one block. Survivors move down over the dropped ranges in their
    // old order.
    if (TrimRange(r)) ranges[kept++] = r;
  }
  ranges.resize(kept);
}

}  // namespace

void TrimHttpRecord(HttpTaskRecord& record) {
  TrimList(record.Ranges);
  for (auto it = record.SourceRanges.begin(); it != record.SourceRanges.end();) {
    TrimList(it->second);
    // erase returns the element after the removed one; stepping on from an erased iterator would
    // be undefined.
    it = it->second.IsEmpty() ? record.SourceRanges.erase(it) : std::next(it);
  }
}

bool BuildHttpSection(SectionBuffer& out, const HttpTaskRecord& record) {
  ListValue hashes(true);
  for (const HttpTaskRecord::BlockHash& h : record.BlockHashes) {
    auto* item = hashes.Emplace<ListValue>(true);
    item->Emplace<IntValue>(static_cast<int64_t>(h.Index));
    item->Emplace<StringValue>(std::string(h.Hash.begin(), h.Hash.end()));
  }

  // The fixed part is 62 bytes, to which come the two texts and the encoded list. An entry added
  // below has to be counted in it, or the allocation no longer fits what is written.
  const uint64_t size = kHttpSectionFixedSize + record.Url.size() + record.SecondUrlText.size() +
                        hashes.EncodedSize();
  // False here means that the size does not fit the 32-bit length field; nothing has been written
  // then.
  if (!BeginSection(out, size, std::size(kHttpProperties))) return false;
  ByteBuffer& b = out.cursor;
  PutTextEntry(b, HttpProperty::kUrl, record.Url);
  PutTextEntry(b, HttpProperty::kSecondUrlText, record.SecondUrlText);
  PutEmptyStringEntry(b, HttpProperty::kUnknownText3);
  PutIntEntry(b, HttpProperty::kUnknownInt4, 0);
  PutEmptyStringEntry(b, HttpProperty::kUnknownText5);
  PutEmptyStringEntry(b, HttpProperty::kUnknownText6);
  // The list goes last, so the result of its write stands for the whole section.
  return PutValueEntry(b, HttpProperty::kBlockHashes, hashes);
}

bool BuildHttpCommonSection(const DownloadContext& context, SectionBuffer& out,
                            const HttpTaskRecord& record) {
  ListValue fileList(true);
  auto* file = fileList.Emplace<ListValue>(true);
  file->Emplace<StringValue>(Utf16ToUtf8(DownloadFileName(context.DataPath)));
  file->Emplace<IntValue>(static_cast<int64_t>(record.FileSize));

  ListValue received(true);
  uint64_t receivedBytes = 0;
  for (const ByteRange& r : record.Ranges.Ranges()) {
    AddRangeItem(received, r.Offset, r.Length);
    receivedBytes += r.Length;
  }

  ListValue sources(true);
  for (const auto& [key, list] : record.SourceRanges) {
    auto* item = sources.Emplace<ListValue>(true);
    item->Emplace<StringValue>(key);
    auto* ranges = item->Emplace<ListValue>(true);
    for (const ByteRange& r : list.Ranges()) AddRangeItem(*ranges, r.Offset, r.Length);
  }

  // Widened before multiplying, so that the product is not cut to 32 bits: blocks of 1048576 bytes
  // with 5000 hashes give 5242880000. The figure comes from the hashes, so trimming the ranges
  // does not alter it.
  const uint64_t verified = uint64_t{record.BlockSize} * record.BlockHashes.size();
  // With no separate download count in use here, receivedBytes fills both ReceivedBytes and
  // DownloadedBytes.
  return BuildCommonSection(out, kKindHttp, record.FileSize, fileList, record.LegacyWords[0],
                            receivedBytes, received, receivedBytes, verified, record.LegacyCounter,
                            sources);
}

bool ConvertHttpTask(DownloadContext& context, const HttpTaskRecord& record) {
  return ConvertWith(
      context, [&](SectionBuffer& s1) { return BuildHttpSection(s1, record); },
      [&](SectionBuffer& s2) { return BuildHttpCommonSection(context, s2, record); });
}

LoadStatus ImportHttpTask(DownloadContext& context, const uint8_t* data, uint32_t size) {
  // The parser is large and lives only for this call.
  auto parser = std::make_unique<LegacyRecords>();
  parser->Kind = kKindHttp;
  // The status carries the parser's error, and the context's maps have not been touched yet.
  if (ReadHttpConfig(*parser, data, size) == kReadFailed) return StatusOf(parser->Error);
  // Trimming works on a copy so that the reader's own record stays as the file says.
  HttpTaskRecord record = parser->Http;
  TrimHttpRecord(record);
  if (!ConvertHttpTask(context, record)) return LoadStatus::Whole(kSectionsDoNotLoad);
  return {};
}

}  // namespace qv
