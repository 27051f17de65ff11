// What the exported functions report, read from a migrated download's property maps
// (names from context/property_catalogue.h):
//
//   TaskType        common section   Int      1 HTTP/FTP, 2 eMule, 3 BitTorrent
//   property 1      section of kind  String   Url (HTTP/FTP) or Ed2kLink (eMule)
//   SecondUrlText   HTTP/FTP         String
//   HttpFlags       HTTP/FTP         Int      a flag word; bit 4 is reported
//   HttpText        HTTP/FTP         String
// The last two are written only by the current engine, never by a conversion. A value
// of another type than expected reads as 0 or empty.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

class DownloadContext;
class ImportJob;
class PropertyValue;

struct HttpTaskInfo {
  std::u16string Url;
  std::u16string SecondUrlText;    // property 2
  std::u16string HttpText;         // property 17, exported as httpText
  uint32_t HttpFlag = 0xFFFFFFFF;  // bit 4 of property 9, exported as httpFlag
};

// Property number of the HTTP/FTP section (HttpProperty), or null when the download is
// of another kind or has no such property.
const PropertyValue* GetHttpProperty(const DownloadContext& context, uint32_t number);
bool GetHttpTaskInfo(const DownloadContext& context, HttpTaskInfo& info);
bool GetEmuleLink(const DownloadContext& context, std::u16string& link);
std::u16string GetLink(const DownloadContext& context);

std::u16string JobLink(const ImportJob& job);
std::u16string JobTorrentPath(const ImportJob& job);

// Everything a call reports, taken from a job whose Load returned kOk and built before its
// Commit: the commit changes none of it, and once the migration is committed nothing may
// fail (memory running out there would report a migrated download as not importable).
// Throws only what allocation throws.
struct JobResults {
  uint32_t taskType = 0;
  std::u16string link;
  std::u16string torrentPath;
  bool haveHttpInfo = false;  // an HTTP/FTP download: http holds its properties
  HttpTaskInfo http;
};
JobResults PrepareResults(const ImportJob& job);

}  // namespace qv
