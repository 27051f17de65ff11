/*
 * Turns result codes, sizes, paths and load failures into the text the tool shows, and
 * command-line arguments into paths the file system accepts. An argument passes through
 * ArgumentPath and then Reachable before a file check, while messages keep the spelling that was
 * typed. Error lines are all built in PrintError. Nothing here keeps state between calls.
 */
#include <algorithm>
#include <cstdio>
#include <thread>

#include "api/import_job.h"
#include "cli.h"
#include "output.h"
#include "platform_tool/files.h"
#include "text/text.h"

namespace qvtool {

// Divides by 1024 until the value drops below it: 1536 becomes 1.5 with u = 1, so "1.5 KiB". The
// bound on u keeps the index inside units, so 2048 TiB stays "2048.0 TiB". Plain bytes get no
// decimal.
std::string HumanSize(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = n;
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}

// The spellings also stand in kExitStatusHelp, so change both together.
const char* ResultName(int32_t code) {
  switch (code) {
    case qv::kOk:
      return "Ok";
    case qv::kNoTask:
      return "NoTask";
    case qv::kLoadFailed:
      return "LoadFailed";
    case qv::kRenameFailed:
      return "RenameFailed";
    case qv::kCommitFailed:
      return "CommitFailed";
    case qv::kTorrentNotFound:
      return "TorrentNotFound";
    default:
      return "Unknown";
  }
}

// A failed call leaves CallOutcome::type at 0, which reads "none" here.
const char* TypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "none";
    case 1:
      return "http";
    case 2:
      return "emule";
    case 3:
      return "bittorrent";
    default:
      return "unknown";
  }
}

// hardware_concurrency may return 0 when the count is unknown; the lower bound turns that into one
// job.
unsigned DefaultJobs() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

void PrintError(const std::string& path, const std::string& reason) {
  PrintErrorLine("qvreimport: " + path + ": " + reason);
}

void PrintNotFound(const std::string& path) {
  PrintError(TextField(path), "not found");
}

void PrintBadConfigDir(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and is reported as
  // "not a folder".
  const bool exists =
      std::filesystem::exists(std::filesystem::symlink_status(Reachable(ArgumentPath(path)), ec));
  PrintError(TextField(path), exists ? "--config-dir: not a folder" : "--config-dir: not found");
}

std::u16string ToU16(const std::string& utf8) {
  return qv::Utf8ToUtf16(utf8);
}
std::string ToU8(const std::u16string& units) {
  return qv::Utf16ToUtf8(units);
}

std::string FailureText(const qv::LoadStatus& status) {
  const std::string where = qv::Describe(status);
  return status.File.empty() ? where : ToU8(status.File) + ": " + where;
}

std::u16string PathU16(const std::filesystem::path& p) {
  return p.u16string();
}
std::filesystem::path PathFromU16(const std::u16string& units) {
  return std::filesystem::path(units);
}

std::filesystem::path ArgumentPath(const std::string& utf8) {
  // As char8_t the bytes are read as UTF-8 on Windows and kept as they are on POSIX; as
  // char, Windows would read them in the ANSI code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).make_preferred();
}

// is_directory follows links, so a link to a folder is accepted; an error yields false instead of
// an exception.
bool IsFolderArgument(const std::string& utf8) {
  std::error_code ec;
  return std::filesystem::is_directory(Reachable(ArgumentPath(utf8)), ec);
}

std::filesystem::path Reachable(const std::filesystem::path& p) {
  return PathFromU16(qv::platform::SystemSpelling(PathU16(p)));
}

}  // namespace qvtool
