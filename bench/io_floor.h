// The I/O floors of the migration benchmarks: the file operations a migration cannot
// avoid, done directly through the platform layer's thin calls (each one system call or
// two: open + read, rename, create + write + fsync, fsync of a folder, unlink), with none
// of the library's own checks, temporary-name slots or conversions in between.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform_tool/files.h"

namespace qv::test {

inline std::u16string U16(const std::filesystem::path& p) {
  const std::string s = p.string();  // the benchmarks' paths are ASCII
  return std::u16string(s.begin(), s.end());
}

// Reads a whole file as the library's reader does (open, size, read); its size or 0.
inline size_t FloorRead(const std::filesystem::path& p, std::vector<uint8_t>& out) {
  out.clear();
  return qv::platform::ReadFileShared(U16(p), uint64_t{1} << 40, out) ? out.size() : 0;
}

// A durable write of bytes under target: a new file beside it, written and flushed, then
// renamed over target. The folder is flushed after the rename when flushFolder is set.
inline bool FloorDurableWrite(const std::filesystem::path& target, const std::string& bytes,
                              bool flushFolder) {
  // Named after the target: parallel floors write into one folder.
  std::filesystem::path temp = target;
  temp += ".qvbench-tmp";
  {
    qv::platform::AppendFile f;
    if (!qv::platform::AppendFile::Create(U16(temp), f, false)) return false;
    if (!f.Append(bytes.data(), bytes.size()) || !f.Sync()) return false;
  }
  if (!qv::platform::MoveReplacing(U16(temp), U16(target))) return false;
  return !flushFolder || qv::platform::FlushFolder(U16(target.parent_path()));
}

}  // namespace qv::test
