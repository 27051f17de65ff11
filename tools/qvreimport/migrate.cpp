#include <cstdio>
#include <iostream>

#include "cli.h"
#include "qvreimport.h"

namespace qvtool {
namespace {

std::u16string FromRecord(const QVReImportChar* s) {
  std::u16string out;
  if (s) {
    for (; *s; ++s) out.push_back(static_cast<char16_t>(*s));
  }
  return out;
}

}  // namespace

int RunMigrate(const MigrateOptions& options) {
  // Arguments are taken as file system paths so that relative paths and the platform's
  // own spelling both reach the library as the host would pass them.
  std::u16string temp = PathU16(std::filesystem::path(options.tempPath));
  std::u16string dir = PathU16(std::filesystem::path(options.configDir));
  ReImportResult* record = nullptr;
  int32_t code = QVReImport_V2(reinterpret_cast<const QVReImportChar*>(temp.c_str()),
                               reinterpret_cast<const QVReImportChar*>(dir.c_str()), &record);
  uint32_t type = record ? record->taskType : 0;
  std::string link = record ? ToU8(FromRecord(record->link)) : std::string();
  std::string torrent = record ? ToU8(FromRecord(record->torrentPath)) : std::string();
  std::string text = record ? ToU8(FromRecord(record->httpText)) : std::string();
  uint32_t flag = record ? record->httpFlag : 0xFFFFFFFFu;
  QVReImport_V2_Free(record);

  if (options.json) {
    nlohmann::json j = {{"path", options.tempPath},
                        {"result", ResultName(code)},
                        {"code", code},
                        {"type", type},
                        {"typeName", TypeName(type)},
                        {"link", link},
                        {"torrentPath", torrent},
                        {"httpFlag", flag},
                        {"httpText", text}};
    std::cout << j.dump() << "\n";
  } else {
    std::cout << "result:  " << ResultName(code) << " (" << code << ")\n"
              << "type:    " << TypeName(type) << " (" << type << ")\n"
              << "link:    " << link << "\n"
              << "torrent: " << torrent << "\n";
    if (flag != 0xFFFFFFFFu) std::cout << "http flag: " << flag << "\n";
    if (!text.empty()) std::cout << "http text: " << text << "\n";
  }
  return code == 0 ? 0 : kExitCodeBase + code;
}

}  // namespace qvtool
