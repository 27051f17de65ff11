/*
 * Turns the property maps of a loaded download into what a call reports: its link, its torrent
 * path and the HTTP/FTP fields. PrepareResults gathers them from the job's context without looking
 * at done, while JobLink and JobTorrentPath stay empty until done is set.
 */
#include "api/results.h"

#include "api/import_job.h"
#include "context/property_catalogue.h"
#include "model/download_context.h"
#include "text/text.h"

namespace qv {

const PropertyValue* GetHttpProperty(const DownloadContext& context, uint32_t number) {
  // The kind is tested before the lookup because numbers repeat between kinds: 1 is the URL here
  // and the link for eMule.
  if (context.GetTaskType() != kKindHttp) return nullptr;
  const PropertyMap& map = context.Image.Maps()[kSectionOfKind];
  auto it = map.find(KeyOf(static_cast<uint16_t>(number)));
  return it == map.end() ? nullptr : it->second.get();
}

bool GetHttpTaskInfo(const DownloadContext& context, HttpTaskInfo& info) {
  if (!context.Loaded) return false;
  const PropertyValue* url = GetHttpProperty(context, HttpProperty::kUrl);
  const PropertyValue* text2 = GetHttpProperty(context, HttpProperty::kSecondUrlText);
  const PropertyValue* flags = GetHttpProperty(context, HttpProperty::kHttpFlags);
  const PropertyValue* text17 = GetHttpProperty(context, HttpProperty::kHttpText);
  // An absent or empty value leaves the field as the caller passed it.
  auto take = [](const PropertyValue* value, std::u16string& field) {
    if (!value) return;
    std::string bytes = value->GetString();
    if (!bytes.empty()) field = Utf8ToUtf16(bytes);
  };
  take(url, info.Url);
  take(text2, info.SecondUrlText);
  // Without the property the word is 0 and so is the flag; 0xFFFFFFFF remains only when the
  // function returns false. A word of 0x30 gives 3 & 1 = 1, and 0x20 gives 2 & 1 = 0.
  int64_t word = flags ? flags->GetInt() : 0;
  info.HttpFlag = static_cast<uint32_t>((word >> 4) & 1);
  take(text17, info.HttpText);
  return true;
}

bool GetEmuleLink(const DownloadContext& context, std::u16string& link) {
  if (!context.Loaded || context.GetTaskType() != kKindEmule) return false;
  const PropertyMap& map = context.Image.Maps()[kSectionOfKind];
  auto it = map.find(KeyOf(EmuleProperty::kEd2kLink));
  if (it == map.end()) return false;
  std::string bytes = it->second->GetString();
  // An empty value still returns true with link untouched: true means that the property exists.
  if (!bytes.empty()) link = Utf8ToUtf16(bytes);
  return true;
}

std::u16string GetLink(const DownloadContext& context) {
  switch (context.GetTaskType()) {
    case kKindHttp: {
      HttpTaskInfo info;
      return GetHttpTaskInfo(context, info) ? info.Url : std::u16string();
    }
    case kKindEmule: {
      std::u16string link;
      return GetEmuleLink(context, link) ? link : std::u16string();
    }
    default:
      return {};
  }
}

std::u16string JobLink(const ImportJob& job) {
  if (!job.done || !job.context) return {};
  return GetLink(*job.context);
}

std::u16string JobTorrentPath(const ImportJob& job) {
  if (!job.done || !job.context) return {};
  return job.context->TorrentPath;
}

JobResults PrepareResults(const ImportJob& job) {
  JobResults r;
  if (!job.context) return r;
  const DownloadContext& context = *job.context;
  r.taskType = context.GetTaskType();
  r.torrentPath = context.TorrentPath;
  if (r.taskType == kKindHttp) {
    r.haveHttpInfo = GetHttpTaskInfo(context, r.http);
    if (r.haveHttpInfo) r.link = r.http.Url;
  } else {
    // BitTorrent reaches GetLink's default case, so its link is empty.
    r.link = GetLink(context);
  }
  return r;
}

}  // namespace qv
