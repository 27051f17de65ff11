// Shared pieces of the qvreimport tool: option records of the commands, result naming,
// exit statuses and UTF conversions of paths.
//
// Exit statuses: 0 success; 2 bad arguments or an input that cannot be read or decoded;
// migrate: 10 + the library's result code; scan: 1 when any download failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qvtool {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitCodeBase = 10;

struct MigrateOptions {
  std::string tempPath;
  std::string configDir;
  bool json = false;
};

struct ScanOptions {
  std::string folder;
  std::string configDir;
  std::string backupDir;
  bool dryRun = false;
  bool json = false;
  unsigned jobs = 1;
};

struct InspectOptions {
  std::string file;
  std::string torrent;  // a .bt.cfg is converted against this .torrent
  bool json = false;
};

int RunMigrate(const MigrateOptions& options);
int RunScan(const ScanOptions& options);
int RunInspect(const InspectOptions& options);
struct SampleOptions {
  std::string folder;
  unsigned copies = 1;  // sets of downloads, each in its own subfolder when more than one
};

int RunSample(const SampleOptions& options);
int RunRollback(const std::string& backupDir);

// "Ok", "NoTask", ... for the library's result codes; "Unknown" otherwise.
const char* ResultName(int32_t code);
// "none", "http", "emule", "bittorrent" for task types 0..3; "unknown" otherwise.
const char* TypeName(uint32_t type);

// One line on standard error: "qvreimport: <path>: <reason>".
void PrintError(const std::string& path, const std::string& reason);

std::u16string ToU16(const std::string& utf8);
std::string ToU8(const std::u16string& units);
std::u16string PathU16(const std::filesystem::path& p);
std::filesystem::path PathFromU16(const std::u16string& units);

}  // namespace qvtool
