// Shared pieces of the qvreimport tool: option records of the commands, result naming,
// exit statuses and UTF conversions of paths.
//
// Exit statuses: see kExitStatusHelp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/load_status.h"

namespace qvtool {

inline constexpr int kExitFailures = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCodeBase = 10;
inline constexpr int kExitStopped = 130;

// The exit statuses, as --help lists them.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    success: every download found was migrated or read back, the whole tree scanned\n"
    "  1    scan: a download failed, conflicts with another (not migrated) or was\n"
    "       migrated only in part, or a folder or name could not be read (not scanned);\n"
    "       the summary says which; verify: a download has a problem, a folder or name\n"
    "       could not be read, or a path held nothing migrated; any command: the output\n"
    "       could not be written\n"
    "  2    bad arguments, or an input that is missing, not of its kind, or cannot be\n"
    "       read or decoded; rollback: refused or failed\n"
    "  11-15  migrate: 10 + the library's result (11 NoTask, 12 LoadFailed,\n"
    "       13 RenameFailed, 14 CommitFailed, 15 TorrentNotFound)\n"
    "  130  scan: stopped by Ctrl-C (SIGINT), SIGTERM or a closed console (Windows); the\n"
    "       calls under way were finished\n";

// Each command's own, as its --help lists them.
inline constexpr const char* kScanExitStatusHelp =
    "Exit status:\n"
    "  0    every download found was migrated whole or read back (--dry-run: would be),\n"
    "       and the whole tree was searched\n"
    "  1    a download failed, conflicts with another (not migrated) or was migrated only\n"
    "       in part, or a folder or name could not be read (not scanned), or the output\n"
    "       could not be written; the summary says which\n"
    "  2    bad arguments, a FOLDER or --config-dir that is missing or no folder, or a\n"
    "       --backup folder that cannot be used\n"
    "  130  stopped by Ctrl-C (SIGINT) or SIGTERM; the calls under way were finished\n";
inline constexpr const char* kMigrateExitStatusHelp =
    "Exit status:\n"
    "  0    migrated, or migrated before and read back\n"
    "  1    the output could not be written\n"
    "  2    bad arguments, or a TEMP_PATH or --config-dir that is missing or not of its kind\n"
    "  11-15  10 + the library's result (11 NoTask, 12 LoadFailed, 13 RenameFailed,\n"
    "       14 CommitFailed, 15 TorrentNotFound)\n";
inline constexpr const char* kVerifyExitStatusHelp =
    "Exit status:\n"
    "  0    every download checked is sound\n"
    "  1    a download has a problem, a folder or name could not be read, a PATH held\n"
    "       nothing migrated to check, or the output could not be written\n"
    "  2    bad arguments, or a PATH that is missing or neither a folder nor a\n"
    "       current-form temporary file\n";
inline constexpr const char* kInspectExitStatusHelp =
    "Exit status:\n"
    "  0    decoded\n"
    "  1    the output could not be written\n"
    "  2    bad arguments, or a FILE that is missing, of no known kind, or cannot be read\n"
    "       or decoded\n";
inline constexpr const char* kSampleExitStatusHelp =
    "Exit status:\n"
    "  0    written\n"
    "  1    the output could not be written\n"
    "  2    bad arguments, a FOLDER whose downloads or btconfig is not empty, or a write\n"
    "       that failed\n";
inline constexpr const char* kRollbackExitStatusHelp =
    "Exit status:\n"
    "  0    rolled back\n"
    "  1    the output could not be written\n"
    "  2    refused (nothing changed) or failed; the message says which\n";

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
  unsigned jobs = 0;  // 0: DefaultJobs()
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

// Parallel jobs when none are asked for: one per core, at most 8.
unsigned DefaultJobs();

// One line on standard error: "qvreimport: <path>: <reason>".
void PrintError(const std::string& path, const std::string& reason);
// The one message for a path that names nothing ("not found"), or for a --config-dir that
// is no folder; what is shown is the argument as given.
void PrintNotFound(const std::string& path);
void PrintBadConfigDir(const std::string& path);
// A byte count in binary units for people: "512 B", "1.5 MiB".
std::string HumanSize(double bytes);

std::u16string ToU16(const std::string& utf8);
std::string ToU8(const std::u16string& units);
// Why a load failed, as every command says it: "<file>: offset 13: version (needs 4
// bytes, 2 left)", without "<file>: " when the status names no file.
std::string FailureText(const qv::LoadStatus& status);
std::u16string PathU16(const std::filesystem::path& p);
// A path given on the command line (UTF-8 on every system: see main) in the platform's
// own spelling: '/' made '\' on Windows.
std::filesystem::path ArgumentPath(const std::string& utf8);
// The one rule by which a command takes an argument for a folder: what the system finds
// there is a folder, with or without a separator at the end of the name.
bool IsFolderArgument(const std::string& utf8);
// The spelling of p that the standard library's file functions reach it by (on Windows
// the "\\?\" form from 260 units on, as the library's own operations use it), for the
// calls themselves only: paths are shown and recorded as given.
std::filesystem::path Reachable(const std::filesystem::path& p);
std::filesystem::path PathFromU16(const std::u16string& units);

}  // namespace qvtool
