/*
 * Reduces the context of one checked HTTP/FTP or eMule download to the plain state that the export
 * writers plan from. ProveHttp loads the context, takes the URL or file hash and the total size
 * from two of its property maps, then cuts the claimed ranges to what the file on disk can hold.
 * Find and U64 let a missing property pass as null and then as zero.
 */
#include <algorithm>

#include "api/import_job.h"
#include "cli.h"
#include "context/property_catalogue.h"
#include "context/property_value.h"
#include "export_writers.h"
#include "model/download_context.h"

namespace qvtool {
namespace {

// The pointer is borrowed from the map, so it is good only while the job that owns the context
// lives.
const qv::PropertyValue* Find(const qv::PropertyMap& m, uint16_t number) {
  auto it = m.find(qv::KeyOf(number));
  return it == m.end() ? nullptr : it->second.get();
}

uint64_t U64(const qv::PropertyValue* v) {
  return v ? static_cast<uint64_t>(v->GetInt()) : 0;
}

}  // namespace

bool ProveHttp(const DownloadCheck& check, const std::u16string& configDir, ProvenHttp& out,
               std::string& why) {
  out = ProvenHttp{};
  if (check.files.size() != 1) {
    why = "its context cannot be read";
    return false;
  }
  const FileCheck& f = check.files[0];
  out.data = f.path;
  qv::ImportJob job(PathU16(check.path), configDir);
  if (job.Locate() != qv::kOk || job.Load() != qv::kOk || !job.context) {
    why = "its context cannot be read";
    if (!job.failure.ok()) why += ": " + FailureText(job.failure);
    return false;
  }
  const qv::PropertyMap& common = job.context->Image.Maps[qv::kSectionCommon];
  const qv::PropertyMap& http = job.context->Image.Maps[qv::kSectionOfKind];
  if (check.type == qv::kKindHttp) {
    if (const qv::PropertyValue* url = Find(http, qv::HttpProperty::kUrl)) {
      if (!url->GetString().empty()) out.urls.push_back(url->GetString());
    }
  } else if (const qv::PropertyValue* hash = Find(http, qv::EmuleProperty::kFileHash)) {
    out.fileHash = hash->GetString();
  }
  out.name = f.name;
  out.totalSize = U64(Find(common, qv::CommonProperty::kTotalSize));
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (const qv::PropertyValue* list = Find(common, qv::CommonProperty::kReceivedRanges)) {
    for (uint32_t i = 0; const qv::PropertyValue* item = list->GetAt(i); ++i) {
      // A missing length reads as 0 and the item is skipped.
      const uint64_t off = U64(item->GetAt(0)), len = U64(item->GetAt(1));
      if (!item->GetAt(1) || len == 0) continue;
      // The end saturates, so a huge offset plus length cannot wrap round to a small end.
      spans.push_back({off, len > UINT64_MAX - off ? UINT64_MAX : off + len});
    }
  }
  // The merge below looks only at the last range kept, which needs ascending begins.
  std::sort(spans.begin(), spans.end());
  // What the file on disk can hold of each claim, and no more than the whole.
  const uint64_t limit = f.state == FileCheck::State::kPresent
                             ? (out.totalSize ? std::min(out.totalSize, f.size) : f.size)
                             : 0;
  for (auto [b, e] : spans) {
    out.claimedBytes += std::min(e, out.totalSize ? out.totalSize : e) - std::min(b, e);
    e = std::min(e, limit);
    if (b >= e) continue;
    // Touching ranges merge too: with limit 100, [0,40), [40,60) and [90,150) become [0,60) and
    // [90,100).
    if (!out.received.empty() && b <= out.received.back().second) {
      out.received.back().second = std::max(out.received.back().second, e);
    } else {
      out.received.push_back({b, e});
    }
  }
  return true;
}

}  // namespace qvtool
