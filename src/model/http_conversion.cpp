#include "model/http_conversion.h"

#include <memory>

#include "api/task_files.h"
#include "legacy/download_file_name.h"
#include "legacy/legacy_config_parser.h"
#include "model/download_context.h"
#include "torrent/text.h"

namespace qv {
namespace {

// Header fields, number/type/length of the two texts, the three empty texts, the Int 0
// entry and the number of the list entry.
constexpr uint64_t kHttpSectionFixedSize = 8 + 2 * 8 + 3 * 8 + 12 + 2;

void TrimList(range_queue& list) {
  std::vector<ByteRange>& ranges = list.Ranges();
  size_t kept = 0;
  for (ByteRange r : ranges) {
    if (TrimRange(r)) ranges[kept++] = r;
  }
  ranges.resize(kept);
}

}  // namespace

void TrimHttpRecord(HttpTaskRecord& record) {
  TrimList(record.Ranges);
  for (auto it = record.SourceRanges.begin(); it != record.SourceRanges.end();) {
    TrimList(it->second);
    it = it->second.IsEmpty() ? record.SourceRanges.erase(it) : std::next(it);
  }
}

bool BuildHttpSection(SectionBuffer& out, const HttpTaskRecord& record) {
  KLValueList hashes(true);
  for (const HttpTaskRecord::BlockHash& h : record.BlockHashes) {
    auto* item = hashes.Emplace<KLValueList>(true);
    item->Emplace<KLValueInt>(static_cast<int64_t>(h.Index));
    item->Emplace<KLValueString>(std::string(h.Hash.begin(), h.Hash.end()));
  }

  const uint64_t size =
      kHttpSectionFixedSize + record.Url.size() + record.Text2.size() + hashes.EncodedSize();
  if (!BeginSection(out, size, 7)) return false;
  ByteBuffer& b = out.cursor;
  PutTextEntry(b, 1, record.Url);
  PutTextEntry(b, 2, record.Text2);
  PutEmptyStringEntry(b, 3);
  PutIntEntry(b, 4, 0);
  PutEmptyStringEntry(b, 5);
  PutEmptyStringEntry(b, 6);
  return PutValueEntry(b, 7, hashes);
}

bool BuildHttpCommonSection(const DownloadContext& context, SectionBuffer& out,
                            const HttpTaskRecord& record) {
  KLValueList fileList(true);
  auto* file = fileList.Emplace<KLValueList>(true);
  file->Emplace<KLValueString>(Utf16ToUtf8(DownloadFileName(context)));
  file->Emplace<KLValueInt>(static_cast<int64_t>(record.FileSize));

  KLValueList received(true);
  uint64_t receivedBytes = 0;
  for (const ByteRange& r : record.Ranges.Ranges()) {
    received.Add(NewRangeItem(r.Offset, r.Length));
    receivedBytes += r.Length;
  }

  KLValueList sources(true);
  for (const auto& [key, list] : record.SourceRanges) {
    auto* item = sources.Emplace<KLValueList>(true);
    item->Emplace<KLValueString>(key);
    auto* ranges = item->Emplace<KLValueList>(true);
    for (const ByteRange& r : list.Ranges()) ranges->Add(NewRangeItem(r.Offset, r.Length));
  }

  const uint64_t verified = uint64_t{record.BlockSize} * record.BlockHashes.size();
  return BuildCommonSection(out, 1, record.FileSize, fileList, record.Words[0], receivedBytes,
                            received, receivedBytes, verified, record.Counter64, sources);
}

bool ConvertHttpTask(DownloadContext& context, const HttpTaskRecord& record) {
  return ConvertWith(
      context, [&](SectionBuffer& s1) { return BuildHttpSection(s1, record); },
      [&](SectionBuffer& s2) { return BuildHttpCommonSection(context, s2, record); });
}

bool ImportHttpTask(DownloadContext& context, const uint8_t* data, uint32_t size) {
  // The parser is large and lives only for this call.
  auto parser = std::make_unique<LegacyConfigParser>();
  parser->Kind = kKindHttp;
  if (ReadHttpConfig(*parser, data, size) == kReadFailed) return false;
  // Trimming works on a copy so that the reader's own record stays as the file says.
  HttpTaskRecord record = parser->Http;
  TrimHttpRecord(record);
  return ConvertHttpTask(context, record);
}

}  // namespace qv
