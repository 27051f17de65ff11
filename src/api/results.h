// What the exported functions report, read from a migrated download's property maps.
//
//   TaskType   map 2 key 0   Int      1 HTTP/FTP, 2 eMule, 3 BitTorrent
//   property 1 map 1 key 0   String   URL (HTTP/FTP) or ed2k link (eMule)
//   property 2 map 1 key 1   String   HTTP/FTP second text
//   property 9 map 1 key 8   Int      HTTP/FTP flag word; bit 4 is reported
//   property 17 map 1 key 16 String   HTTP/FTP text property 17
// A value of another type than expected reads as 0 or empty.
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

const PropertyValue* GetHttpProperty(const DownloadContext& context, uint32_t number);
bool GetHttpTaskInfo(const DownloadContext& context, HttpTaskInfo& info);
bool GetEmuleLink(const DownloadContext& context, std::u16string& link);
std::u16string GetLink(const DownloadContext& context);

std::u16string JobLink(const ImportJob& job);
std::u16string JobTorrentPath(const ImportJob& job);

}  // namespace qv
