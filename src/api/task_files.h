// Naming of a download's temporary and configuration files.
//
//   kind  legacy temp  current temp  legacy config   current config
//   1     np           qvnp          np.cfg          qvnp.cfg
//   2     emule.np     emule.qvnp    emule.np.cfg    qvemule.cfg
//   3     bt.np        bt.qvnp       bt.cfg          qvbt.cfg
// A dot separates a suffix from what precedes it. Every comparison is an exact
// comparison of UTF-16 units (case-sensitive), and the kind tests look anywhere in the
// path, so a folder name can decide the kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

enum class TempForm : uint32_t { kNone = 0, kLegacy = 1, kCurrent = 2 };
enum TaskKind : uint32_t { kKindNone = 0, kKindHttp = 1, kKindEmule = 2, kKindBt = 3 };

struct TaskFiles {
  std::u16string tempPath;
  std::u16string cfgPath;

  TempForm Form() const;
  TaskKind LegacyKind() const;
  TaskKind CurrentKind() const;
  std::u16string TempSuffix() const;
  std::u16string BaseName() const;
  std::u16string TaskFileName() const;
  std::u16string ConfigSuffix() const;
  std::u16string ConfigPathFor() const;
  std::u16string NewConfigPath() const;
  std::u16string NewTempPath() const;
  void RemoveLegacyConfig() const;
};

bool IsBtConfigPath(const std::u16string& cfgPath);

// Whole-file read through the run-time library ("rb"); the size is taken as a signed
// 32-bit value. Empty (false) on failure or for an empty file.
bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>& out);
// Writes the bytes durably (temporary file, flush, rename over the target). The number
// of bytes written, 0 unless every byte reached the disk.
size_t WriteWholeFile(const std::u16string& path, const uint8_t* data, size_t size);

// Position of the last occurrence of needle in hay, or npos.
size_t FindLast(const std::u16string& hay, const std::u16string& needle);
inline bool Contains(const std::u16string& hay, const std::u16string& needle) {
  return FindLast(hay, needle) != std::u16string::npos;
}
// Index of the last separator (the later of '\' and '/' on Windows, '/' on POSIX), or
// npos.
size_t LastSeparator(const std::u16string& path);

// The folder the .torrent search climbs to from folder (which ends with a separator): its
// parent, with the separator. Empty when there is none: folder is a root (of a drive, of
// a share such as \\server\share\, of a "\\?\" or "\\.\" path, or "\" on its
// own) or lies above one, or no separator is left.
std::u16string SearchParent(const std::u16string& folder);

}  // namespace qv
