// Making renames durable on Windows. A journaling file system (NTFS, ReFS) keeps its
// metadata consistent after a power cut, but only what its log has written is kept, and
// the logs of two volumes are written independently: a call that renames data files on
// one volume and then deletes the configuration on another must have the renames on the
// disk first. FAT32 and exFAT keep no log at all. What the system lets a program flush is
// flushed: the renamed file's handle (FlushFileBuffers writes the file's directory entry,
// and on NTFS the log up to the rename) and its folder through a handle opened with
// FILE_FLAG_BACKUP_SEMANTICS (NTFS flushes a folder only through a handle with write
// access). A flush the system refuses (a read-only file, a file held without write
// sharing, a folder the user may not open for writing, a file system that flushes no
// folders) is skipped: the rename is then as durable as the file system makes it alone.
#include <windows.h>

#include <string>

#include "platform/fault.h"
#include "platform/files.h"
#include "platform/win32_long_form.h"

namespace qv::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Flushes what name (in the form the system takes) opens as; false only when nothing is
// there to flush.
bool FlushName(const std::wstring& name, DWORD flags) {
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
  return true;
}

bool FlushDirectory(const std::u16string& dir) {
  std::wstring name;
  if (!SystemName(dir.empty() ? u"." : dir, name)) return false;
  return FlushName(name, FILE_FLAG_BACKUP_SEMANTICS);
}

}  // namespace

void FlushMovedFile(const std::u16string& path) {
  std::wstring name;
  if (!SystemName(path, name)) return;
  FlushName(name, 0);
  const size_t sep = path.find_last_of(u"\\/");
  FlushDirectory(sep == std::u16string::npos ? std::u16string() : path.substr(0, sep + 1));
}

MoveOutcome MoveNoReplaceUnflushed(const std::u16string& from, const std::u16string& to) {
  return MoveWithoutFlush(from, to);
}

bool FlushFolder(const std::u16string& dir) {
  if (fault::ShouldFail()) return false;
  return FlushDirectory(dir);
}

}  // namespace qv::platform
