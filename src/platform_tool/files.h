// The file operations only the tool makes, for its backup, its journal and its rollback:
// files that only grow, replacing moves, hard links, folder times, owners given away,
// locks between its processes, and the spelling by which other file code reaches a path.
// Only the tool uses these; the library cannot include this folder.
//
// Paths are UTF-16 strings, as for the library's file operations (platform/files.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::platform {

// A file that only grows, for journals: created new (never over an existing file), each
// Append goes to its end, Sync makes what was appended durable. Move-only; closed by the
// destructor. These do not consult the fault seam.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // False when the file exists already or cannot be created. With flushFolder the new
  // name is flushed to its folder before this returns; a caller that renames the file
  // afterwards flushes that folder itself.
  static bool Create(const std::u16string& path, AppendFile& out, bool flushFolder = true);
  explicit operator bool() const { return handle_ != nullptr; }
  // True only when every byte was written.
  bool Append(const void* data, size_t size);
  bool Sync();

 private:
  void* handle_ = nullptr;
};

// Moves from to to, replacing a file of that name; the caller makes it durable with
// FlushFolder.
bool MoveReplacing(const std::u16string& from, const std::u16string& to);

// Gives the file named existing a second name, link (a hard link), never replacing an
// entry of that name; the caller makes it durable with FlushFolder. False when the
// system refuses (an entry of that name is there, the file system has no such links,
// the names lie on different volumes) and when the seam fails it.
bool AddHardLink(const std::u16string& existing, const std::u16string& link);

// A folder's modification time in nanoseconds since 1970-01-01 UTC, read and set in the
// same unit (on Windows in steps of 100 ns); a symbolic link in the last component is
// followed. False when path is not a folder or the time cannot be had or set. These do
// not consult the fault seam.
bool GetFolderTime(const std::u16string& folder, int64_t& nanoseconds);
bool SetFolderTime(const std::u16string& folder, int64_t nanoseconds);

// An exclusive advisory lock on a file, for one process to tell others that it works on
// what the file stands for. It is held until the object is destroyed or the process ends,
// however it ends: a killed process leaves no lock behind (the file stays). The file is
// made when missing; only a regular file is locked, never one reached through a link.
// Only others that take the lock are kept out: the file's bytes stay readable. Move-only.
// These do not consult the fault seam.
class FileLock {
 public:
  // kHeld: another process holds it (this call never waits); kFailed: the file cannot be
  // made or opened, or is not a regular file.
  enum class Outcome { kLocked, kHeld, kFailed };
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  static Outcome Take(const std::u16string& path, FileLock& out);
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// Gives the file that owner (the system's user and group numbers, as GetOwner reads
// them); false when the system refuses (only a privileged process may give a file away)
// and on Windows.
bool SetOwner(const std::u16string& path, uint32_t user, uint32_t group);
// The id of this process (the backup's journal records it).
uint64_t ProcessId();

// The spelling of path by which the system's own functions (and the run-time library's)
// reach the file the library's file operations reach: on Windows the "\\?\" form from 260
// units on and for a last name that some Windows version reads as a device, as every
// such operation uses it; path itself otherwise and on POSIX.
std::u16string SystemSpelling(const std::u16string& path);

}  // namespace qv::platform
