// Windows file operations through the wide Win32 API and the run-time library's wide
// functions. Paths arrive as UTF-16, which is what the wide API takes.
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/call_scope.h"
#include "platform/durable_write.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/name_tables.h"
#include "platform/temporary_names.h"
#include "platform/win32_long_form.h"

namespace qv::platform {
namespace {

// Below this length a path goes to the API as it is, unless its last name is one that
// some Windows version reads as a device (name_tables.h); from here on, and for such a
// name, only the "\\?\" form reaches the file. Every operation follows the same rule: a
// file that the torrent load reaches must also be found, moved and deleted by the rest of
// the migration.
constexpr size_t kLongPathFrom = 260;

// An empty name would mean the current folder and an embedded NUL would silently cut
// the name short: neither can name the file the caller meant.
bool ToNative(const std::u16string& path, std::wstring& out) {
  if (path.empty() || path.find(u'\0') != std::u16string::npos) return false;
  out.assign(path.begin(), path.end());
  return true;
}

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// What GetFullPathNameW makes of path; empty when it fails.
std::wstring FullPathName(const std::wstring& path) {
  std::wstring full(path.size() + 1, L'\0');
  DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.assign(n, L'\0');
    n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

bool IsDeviceForm(const std::wstring& path) {
  return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
         (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3]);
}

bool NamesADevice(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/");
  const size_t start = sep == std::wstring::npos ? 0 : sep + 1;
  return IsDeviceName(std::u16string_view(reinterpret_cast<const char16_t*>(path.c_str()) + start,
                                          path.size() - start));
}

// The "\\?\" form turns off every rewriting of the name, so the name is first rewritten
// the way the system would have read it: GetFullPathNameW is the normalisation every
// plain name goes through (a relative name made absolute against the current folder, "."
// and ".." resolved, slashes made backslashes and repeated ones collapsed, the trailing
// dot of a folder name and trailing dots and spaces of the last name dropped). Without it
// a folder such as "Co. Inc." would be one folder below 260 units and another from 260
// on. A UNC name takes the "\\?\UNC\" form; a name already in a device form stays as it
// is.
std::wstring LongForm(const std::wstring& path) {
  if (path.size() < kLongPathFrom && !NamesADevice(path)) return path;
  if (IsDeviceForm(path)) return path;
  std::wstring full = FullPathName(path);
  if (full.empty()) return path;
  if (IsDeviceForm(full)) {
    // The last name is one that this system reads as a device (NUL, and up to Windows 10
    // CON.txt), which the plain form would open instead of a file. Only this form names a
    // file of that name on every version (the legacy engine made such files through it),
    // and moving data onto a device would lose it: the folder is normalised on its own
    // and the name kept as it is.
    const size_t cut = path.find_last_of(L"\\/");
    const std::wstring folder =
        FullPathName(cut == std::wstring::npos ? std::wstring(L".\\") : path.substr(0, cut + 1));
    if (folder.empty() || IsDeviceForm(folder) || folder.back() != L'\\') return path;
    full = folder + path.substr(cut == std::wstring::npos ? 0 : cut + 1);
  }
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.size() >= 3 && full[0] == L'\\' && full[1] == L'\\') {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return path;
}

// Readers, indexers, backup and antivirus tools hold files open without FILE_SHARE_DELETE
// for moments at a time, and a rename or delete that meets one fails with a sharing
// violation or an access denial. Such a failure is tried again with growing pauses, for
// at most kBusyBudgetMs in all; an access denial only while `name` is not a folder, which
// no retry would make a file of. The last error is that of the last attempt.
constexpr DWORD kBusyFirstPauseMs = 10;
constexpr DWORD kBusyLongestPauseMs = 400;
constexpr DWORD kBusyBudgetMs = 2000;

template <typename Attempt>
bool RetryWhileBusy(const std::wstring& name, Attempt attempt) {
  DWORD waited = 0;
  for (DWORD pause = kBusyFirstPauseMs;; pause = std::min(2 * pause, kBusyLongestPauseMs)) {
    if (attempt()) return true;
    const DWORD error = ::GetLastError();
    bool busy = error == ERROR_SHARING_VIOLATION;
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = ::GetFileAttributesW(name.c_str());
      busy = attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    if (!busy || waited + pause > kBusyBudgetMs) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(pause);
    waited += pause;
  }
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now and reports whether the system accepted the close.
  bool Close() {
    bool ok = !valid() || ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// Sets a file's attributes through a handle opened with FILE_WRITE_ATTRIBUTES; its times
// (zero here) stay as they are.
bool SetAttributesOf(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO info{};
  info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) != 0;
}

}  // namespace

bool WriteAll(HANDLE h, const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

namespace {

// False for a reparse point that is not the file's own data (name_tables.h): a link, or
// a special file of WSL. A tag the test seam supplies for the name stands for the entry's.
bool HoldsItsOwnData(DWORD attributes, DWORD tag, const wchar_t* name) {
  uint32_t supplied = 0;
  if (fault::SuppliedReparseTag(reinterpret_cast<const char16_t*>(name), supplied)) {
    return KindOfReparseTag(supplied) == ReparseKind::kData;
  }
  return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
         KindOfReparseTag(tag) == ReparseKind::kData;
}

// Names that hold a wildcard character match other entries in a find-first-file search;
// no file can have such a name, so none exists.
bool HasWildcard(const std::wstring& path) {
  size_t start = path.find_last_of(L"\\/");
  start = start == std::wstring::npos ? 0 : start + 1;
  return path.find_first_of(L"*?<>\"", start) != std::wstring::npos;
}

// Deletes the file of exactly this name (as the API takes it), waiting for a moment
// while it is held.
bool DeleteName(const std::wstring& name) {
  // DeleteFileW refuses a read-only file (restored from a disc, or marked in Explorer):
  // the attribute is cleared first, and put back if the file still cannot be deleted.
  // The attribute is the file's, not the name's: under another hard link (a backup made
  // by linking) the file outlives the delete and must keep it, so it is cleared and put
  // back through a handle held across the delete.
  DWORD readOnly = INVALID_FILE_ATTRIBUTES;
  HANDLE held = INVALID_HANDLE_VALUE;
  bool linked = false;
  const bool removed = RetryWhileBusy(name, [&] {
    if (::DeleteFileW(name.c_str())) return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED || readOnly != INVALID_FILE_ATTRIBUTES) {
      return false;
    }
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) !=
            FILE_ATTRIBUTE_READONLY) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    held = ::CreateFileW(name.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!SetAttributesOf(held, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      ::CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
      ::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    linked = ::GetFileInformationByHandle(held, &info) && info.nNumberOfLinks > 1;
    readOnly = attributes;
    return ::DeleteFileW(name.c_str()) != 0;
  });
  if (held != INVALID_HANDLE_VALUE) {
    if (!removed || linked) SetAttributesOf(held, readOnly);
    ::CloseHandle(held);
  }
  return removed;
}

// A target and its name (the part after the last separator).
bool SplitTarget(const std::u16string& path, std::wstring& target, std::u16string& name) {
  if (!ToNative(path, target)) return false;
  const size_t sep = target.find_last_of(L"\\/");
  name = path.substr(sep == std::wstring::npos ? 0 : sep + 1);
  return !name.empty() && name != u"." && name != u"..";
}

// The temporary file is named in the form its target is named in (the name cut from the
// target's own final form), so that the two always lie in the same folder even where the
// plain and the long form read the folder's name differently.
std::wstring TemporaryPathNamed(const std::wstring& target, const std::u16string& temp) {
  const std::wstring final = LongForm(target);
  const size_t sep = final.find_last_of(L"\\/");
  std::wstring path = final.substr(0, sep == std::wstring::npos ? 0 : sep + 1);
  path.append(temp.begin(), temp.end());
  // Already in the long form, it stays as it is; in the plain form it may need the long
  // form where the target did not.
  return LongForm(path);
}

std::wstring TemporaryPath(const std::wstring& target, const std::u16string& name, unsigned slot) {
  return TemporaryPathNamed(target, TemporaryName(name, slot));
}

// Deletes the file open at h, whatever name it has now: only the very file that was opened
// goes.
bool DeleteOpen(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// A temporary file is removed only when it is provably an abandoned one of ours: a plain
// file at that exact name (no folder, no reparse point, not read-only) that no one holds
// open. A write in progress keeps its file open from its creation to its rename, so the
// open made here, which shares nothing, is refused then; once it succeeds no one else can
// open the file, and it is deleted through that open.
bool RemoveIfAbandoned(const std::wstring& path) {
  Handle h(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) return false;
  constexpr DWORD kNotOurs =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
  return (info.dwFileAttributes & kNotOurs) == 0 && DeleteOpen(h.get());
}

void RemoveAbandonedTemporaries(const std::wstring& target, const std::u16string& name) {
  for (unsigned slot = 0; slot < kTemporarySlots; ++slot) {
    RemoveIfAbandoned(TemporaryPath(target, name, slot));
  }
}

// The random-form temporary files of the target in its folder (by a search for the
// target's prefix), for when every fixed slot is taken.
void RemoveAbandonedRandomTemporaries(const std::wstring& target, const std::u16string& name) {
  std::u16string any = TemporaryName(name, 0);
  any.back() = u'*';
  const std::wstring pattern = TemporaryPathNamed(target, any);
  const size_t sep = pattern.find_last_of(L"\\/");
  const std::wstring folder = pattern.substr(0, sep == std::wstring::npos ? 0 : sep + 1);
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> found;
  do {
    const std::u16string entry(data.cFileName, data.cFileName + ::wcslen(data.cFileName));
    if (IsTemporaryNameOf(entry, name)) {
      found.push_back(folder + data.cFileName);
    }
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
  for (const std::wstring& path : found) RemoveIfAbandoned(path);
}

// Creates temp afresh and holds it open until it is renamed into place or deleted
// through the handle. The creation and the hold are one step, and the file is shared for
// deletion only, which lets this write rename it while it is open: a clean-up's open,
// which shares nothing, is refused all that time, so no other call can take the file for
// abandoned, and no look at its file id is needed.
HANDLE CreateNew(const std::wstring& temp) {
  return ::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// After a failed CreateNew: whether it failed because something is at the name. A folder
// there is refused as access denied; anything else that fails while nothing is at the
// name (no room, no folder) fails every name alike. A file that was there when the create
// was refused and is gone now (another write's temporary file, renamed into place) was
// there.
bool Taken(const std::wstring& temp) {
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
         ::GetFileAttributesW(temp.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates a fresh temporary file for the target, open without sharing. A taken slot is
// freed when it holds an abandoned file of ours, and passed over otherwise; with every
// slot taken, the name gets a random part that no one can have laid in wait.
HANDLE CreateTemporary(const std::wstring& target, const std::u16string& name, std::wstring& temp) {
  for (unsigned slot = 0; slot < kTemporarySlots; ++slot) {
    temp = TemporaryPath(target, name, slot);
    for (int attempt = 0; attempt < 2; ++attempt) {
      HANDLE h = CreateNew(temp);
      if (h != INVALID_HANDLE_VALUE) return h;
      if (!Taken(temp)) return INVALID_HANDLE_VALUE;
      if (!RemoveIfAbandoned(temp)) break;
    }
  }
  RemoveAbandonedRandomTemporaries(target, name);
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint64_t random = 0;
    if (!RandomBytes(&random, sizeof random)) return INVALID_HANDLE_VALUE;
    temp = TemporaryPathNamed(target, RandomTemporaryName(name, random));
    HANDLE h = CreateNew(temp);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (!Taken(temp)) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Two looks at one open file that saw it unchanged: its size and its last write time.
bool Unchanged(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow && a.nFileSizeHigh == b.nFileSizeHigh &&
         a.nFileSizeLow == b.nFileSizeLow &&
         a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
         a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

LARGE_INTEGER TimeOf(const FILETIME& t) {
  LARGE_INTEGER v{};
  v.LowPart = t.dwLowDateTime;
  v.HighPart = static_cast<LONG>(t.dwHighDateTime);
  return v;
}

// The attributes a copy takes over from its source; the others (compressed, sparse,
// encrypted) describe how a file is stored, which the copy decides for itself. Read-only
// comes last, once the copy carries its name, so that a temporary file of ours is never
// read-only.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The copy stands in for a rename, which keeps the file's times and attributes.
bool KeepTimes(HANDLE out, const BY_HANDLE_FILE_INFORMATION& source) {
  FILE_BASIC_INFO basic{};
  basic.CreationTime = TimeOf(source.ftCreationTime);
  basic.LastAccessTime = TimeOf(source.ftLastAccessTime);
  basic.LastWriteTime = TimeOf(source.ftLastWriteTime);
  basic.FileAttributes = source.dwFileAttributes & kKeptAttributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The move of a file to another volume: the system's own copying move creates the copy
// under the target's name, where a copy cut short would pass for a moved file. Every step
// that fails before the source is removed leaves the source as it was and removes what
// this call made; only a complete, flushed copy ever carries the target's name.
bool IsDiskFile(HANDLE h);

MoveOutcome CopyAcross(const std::wstring& src, const std::u16string& to) {
  std::wstring target;
  std::u16string name;
  if (!SplitTarget(to, target, name)) return MoveOutcome::kFailed;
  const std::wstring dst = LongForm(target);
  RemoveAbandonedTemporaries(target, name);

  if (fault::ShouldFail()) return MoveOutcome::kFailed;
  // A link is not followed: the rename this copy stands in for would move the link
  // itself, never its target's data.
  Handle entry(::CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry.valid()) {
    return IsMissing(::GetLastError()) ? MoveOutcome::kSourceMissing : MoveOutcome::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!IsDiskFile(entry.get()) || !::GetFileInformationByHandle(entry.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
       !::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &tag, sizeof tag))) {
    return MoveOutcome::kFailed;
  }
  const size_t sep = src.find_last_of(L"\\/");
  const wchar_t* last = src.c_str() + (sep == std::wstring::npos ? 0 : sep + 1);
  if (!HoldsItsOwnData(info.dwFileAttributes, tag.ReparseTag, last)) return MoveOutcome::kFailed;
  // The data of a deduplicated, compressed or cloud file is what its filter gives on an
  // ordinary open; the entry opened above does not let the name go meanwhile (no delete
  // sharing), and the second open must be the same file.
  uint32_t supplied = 0;
  const bool dataFilter =
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      fault::SuppliedReparseTag(reinterpret_cast<const char16_t*>(last), supplied);
  Handle reopened(dataFilter ? ::CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                             : INVALID_HANDLE_VALUE);
  if (dataFilter) {
    BY_HANDLE_FILE_INFORMATION same{};
    if (!reopened.valid() || !IsDiskFile(reopened.get()) ||
        !::GetFileInformationByHandle(reopened.get(), &same) ||
        same.dwVolumeSerialNumber != info.dwVolumeSerialNumber ||
        same.nFileIndexHigh != info.nFileIndexHigh || same.nFileIndexLow != info.nFileIndexLow) {
      return MoveOutcome::kFailed;
    }
  }
  Handle& in = dataFilter ? reopened : entry;
  if (::GetFileAttributesW(dst.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return MoveOutcome::kTargetExists;
  }
  if (fault::ShouldFail()) return MoveOutcome::kFailed;
  std::wstring temp;
  Handle out(CreateTemporary(target, name, temp));
  if (!out.valid()) {
    RecordFailure("create", to, static_cast<int>(::GetLastError()));
    return MoveOutcome::kFailed;
  }
  bool ok = true;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (fault::ShouldFail() || !WriteAll(out.get(), buf.data(), got)) {
      ok = false;
      break;
    }
  }
  ok = ok && KeepTimes(out.get(), info) && !fault::ShouldFail() &&
       ::FlushFileBuffers(out.get()) != 0;
  if (!ok) RecordFailure("copy", to, static_cast<int>(::GetLastError()));
  // The source is open without shared writing or deletion: no one can change it, rename it
  // or put another file at its name until it is closed, right before its name goes. A
  // writer that had it open before could have made the open fail, but not this look.
  BY_HANDLE_FILE_INFORMATION now{};
  if (ok && !(::GetFileInformationByHandle(in.get(), &now) && Unchanged(info, now))) {
    RecordFailure("copy", to, ERROR_BUSY);
    ok = false;
  }
  bool placed = false;
  MoveOutcome failure = MoveOutcome::kFailed;
  if (ok && !fault::ShouldFail()) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail. A scanner
    // that opens the fresh file may hold it for a moment.
    placed = RetryWhileBusy(
        dst, [&] { return ::MoveFileExW(temp.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH) != 0; });
    const DWORD error = placed ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      failure = MoveOutcome::kTargetExists;
    }
  }
  if (!placed) {
    DeleteOpen(out.get());
    return failure;
  }
  out.Close();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(dst.c_str(),
                         (info.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_READONLY);
  }
  // The copy's new name must be on the disk before the source goes: a temporary name
  // left alone after a power cut is removed by the next move as abandoned. Both handles
  // of the source keep its name from going until they are closed, right before it goes.
  const bool flushed = !fault::ShouldFail();
  if (flushed) FlushMovedFile(to);
  if (flushed && !fault::ShouldFail() && ::GetFileInformationByHandle(in.get(), &now) &&
      Unchanged(info, now) && reopened.Close() && entry.Close() && DeleteName(src)) {
    return MoveOutcome::kMoved;
  }
  reopened.Close();
  entry.Close();
  // Put in place but the source could not go: the copy is taken back, so that the move
  // either happened or did not. Should the source have vanished meanwhile, the copy is all
  // there is and stays.
  if (::GetFileAttributesW(src.c_str()) == INVALID_FILE_ATTRIBUTES && IsMissing(::GetLastError())) {
    return MoveOutcome::kMoved;
  }
  DeleteName(dst);
  return MoveOutcome::kFailed;
}

// A file on a disk: devices (CON, a COM port) and pipes have other types. Folders never
// get this far: neither open here is made with the flag that folders need.
bool IsDiskFile(HANDLE h) {
  return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetFileType(h) == FILE_TYPE_DISK;
}

}  // namespace

File File::Open(const std::u16string& path, Mode mode) {
  File f;
  if (fault::ShouldFail()) return f;
  std::wstring native;
  if (!ToNative(path, native)) return f;
  FILE* fp = ::_wfopen(LongForm(native).c_str(), mode == Mode::kRead ? L"rb" : L"wb");
  // A device name (CON, a COM port, a pipe) opens too; only a file on a disk is kept.
  if (fp && !IsDiskFile(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(fp))))) {
    ::fclose(fp);
    fp = nullptr;
  }
  f.handle_ = fp;
  return f;
}

bool File::SizeBySeek(int64_t& size) {
  if (!handle_) return false;
  FILE* fp = static_cast<FILE*>(handle_);
  if (::_fseeki64(fp, 0, SEEK_END) != 0) return false;
  __int64 pos = ::_ftelli64(fp);
  if (pos < 0) return false;
  size = pos;
  return true;
}

bool File::Seek(int64_t offset) {
  return handle_ && ::_fseeki64(static_cast<FILE*>(handle_), offset, SEEK_SET) == 0;
}

bool ReadFileShared(const std::u16string& path, uint64_t limitExclusive,
                    std::vector<uint8_t>& out) {
  out.clear();
  if (fault::ShouldFail()) return false;
  std::wstring native;
  if (!ToNative(path, native)) return false;
  const std::wstring name = LongForm(native);
  Handle file(::CreateFileW(name.c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || !IsDiskFile(file.get())) return false;
  LARGE_INTEGER size{};
  {
    // Opened for attributes only, so it neither takes part in nor is refused by sharing.
    Handle sizeHandle(
        ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!sizeHandle.valid() || !::GetFileSizeEx(sizeHandle.get(), &size)) return false;
  }
  if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) >= limitExclusive ||
      static_cast<uint64_t>(size.QuadPart) > MAXDWORD) {
    return false;
  }
  out.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!out.empty() &&
      (!::ReadFile(file.get(), out.data(), static_cast<DWORD>(out.size()), &got, nullptr) ||
       got != out.size())) {
    out.clear();
    return false;
  }
  return true;
}

namespace {

bool SeekTo(HANDLE h, size_t at) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(at);
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

// The header, when there is one, is written after the body, so that whoever makes it may
// take until the body is on its way.
// accessOf is not used: the new file takes its folder's inheritable access list, as the
// legacy configuration did when the engine created it there.
bool WriteDurable(const std::u16string& path, size_t headerSize, const BytePiece* body,
                  size_t pieces, const std::function<bool(uint8_t*)>* header,
                  const std::u16string&) {
  if (fault::ShouldFail()) return false;
  std::wstring target;
  std::u16string name;
  if (!SplitTarget(path, target, name)) return false;
  for (size_t i = 0; i < pieces; ++i) {
    if (body[i].data == nullptr && body[i].size != 0) return false;
  }
  RemoveAbandonedTemporaries(target, name);
  std::wstring temp;
  Handle file(CreateTemporary(target, name, temp));
  if (!file.valid()) RecordFailure("create", path, static_cast<int>(::GetLastError()));
  if (!file.valid()) return false;
  bool ok = headerSize == 0 || SeekTo(file.get(), headerSize);
  for (size_t i = 0; ok && i < pieces; ++i) ok = WriteAll(file.get(), body[i].data, body[i].size);
  if (ok && header) {
    std::vector<uint8_t> bytes(headerSize);
    ok = *header && (*header)(bytes.data()) && SeekTo(file.get(), 0) &&
         WriteAll(file.get(), bytes.data(), bytes.size());
  }
  ok = ok && ::FlushFileBuffers(file.get()) != 0;
  if (ok && fault::ShouldFail()) ok = false;
  // Renamed while still open, so that no other call takes it for abandoned. Write-through:
  // the call returns only once the new name is on the disk.
  if (ok) {
    const std::wstring final = LongForm(target);
    ok = RetryWhileBusy(final, [&] {
      return ::MoveFileExW(temp.c_str(), final.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
  }
  if (!ok) RecordFailure("write", path, static_cast<int>(::GetLastError()));
  if (!ok) DeleteOpen(file.get());
  ok = file.Close() && ok;
  if (ok) FlushMovedFile(path);
  return ok;
}

EntryKind FindEntry(const std::u16string& path) {
  bool lookFailed = false;
  return FindEntry(path, lookFailed);
}

EntryKind FindEntry(const std::u16string& path, bool& lookFailed) {
  lookFailed = true;
  if (fault::ShouldFail()) return EntryKind::kNone;
  std::wstring native;
  lookFailed = false;
  // No file can have an empty name, a zero unit or a wildcard character in its name.
  if (!ToNative(path, native) || HasWildcard(native)) return EntryKind::kNone;
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileW(LongForm(native).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    // As NodeAt: a name on the way that is a file is answered as a name that cannot exist.
    const DWORD error = ::GetLastError();
    lookFailed = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
                 error != ERROR_INVALID_NAME && error != ERROR_DIRECTORY;
    return EntryKind::kNone;
  }
  ::FindClose(h);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kDirectory
                                                            : EntryKind::kFile;
}

NodeKind NodeAt(const std::u16string& path) {
  if (fault::ShouldFail()) return NodeKind::kUnknown;
  std::wstring native;
  // A name with a zero unit cannot be a file's: a torrent may still list one, and the old
  // engine wrote no file there.
  if (!ToNative(path, native)) return path.empty() ? NodeKind::kUnknown : NodeKind::kMissing;
  // No file can carry a wildcard character in its name.
  if (HasWildcard(native)) return NodeKind::kMissing;
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileW(LongForm(native).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    // A name on the way that is a file, not a folder, is answered as a name that cannot
    // exist (ERROR_INVALID_NAME under Wine, ERROR_DIRECTORY on some systems): nothing is
    // there either way.
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                   error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY
               ? NodeKind::kMissing
               : NodeKind::kUnknown;
  }
  ::FindClose(h);
  const size_t sep = native.find_last_of(L"\\/");
  const wchar_t* last = native.c_str() + (sep == std::wstring::npos ? 0 : sep + 1);
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    return NodeKind::kOther;
  }
  if (!HoldsItsOwnData(data.dwFileAttributes, data.dwReserved0, data.cFileName)) {
    return NodeKind::kOther;
  }
  return std::wstring(data.cFileName) == last ? NodeKind::kRegular : NodeKind::kAliased;
}

bool IsAbsent(const std::u16string& path) {
  if (fault::ShouldFail()) return false;
  std::wstring native;
  if (!ToNative(path, native) || HasWildcard(native)) return false;
  // Trailing dots and spaces of a name are dropped before the system looks, so such a
  // name could be found under another spelling: nothing is claimed about it.
  for (size_t i = 0; i < native.size(); ++i) {
    const bool last = i + 1 == native.size() || IsSeparator(native[i + 1]);
    if (last && (native[i] == L'.' || native[i] == L' ')) return false;
  }
  if (::GetFileAttributesW(LongForm(native).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

std::vector<std::u16string> ListBySuffix(const std::u16string& dir, const std::u16string& suffix) {
  std::vector<std::u16string> names;
  if (fault::ShouldFail()) return names;
  if (dir.find(u'\0') != std::u16string::npos || suffix.find(u'\0') != std::u16string::npos) {
    return names;
  }
  std::wstring pattern(dir.begin(), dir.end());
  pattern += L'*';
  pattern.append(suffix.begin(), suffix.end());
  _wfinddata64_t entry{};
  intptr_t search = ::_wfindfirst64(LongForm(pattern).c_str(), &entry);
  if (search == -1) return names;
  // Closed however the listing ends: memory running out while the names are gathered
  // must not leave the host a handle short.
  struct Closer {
    intptr_t search;
    ~Closer() { ::_findclose(search); }
  } closer{search};
  do {
    const wchar_t* n = entry.name;
    std::u16string name;
    for (; *n; ++n) name.push_back(static_cast<char16_t>(*n));
    names.push_back(std::move(name));
  } while (::_wfindnext64(search, &entry) == 0);
  return names;
}

MoveOutcome MoveNoReplaceWithReason(const std::u16string& from, const std::u16string& to) {
  const MoveOutcome outcome = MoveWithoutFlush(from, to);
  if (outcome == MoveOutcome::kMoved) FlushMovedFile(to);
  return outcome;
}

MoveOutcome MoveWithoutFlush(const std::u16string& from, const std::u16string& to) {
  if (fault::ShouldFail()) return MoveOutcome::kFailed;
  std::wstring src, dst;
  if (!ToNative(from, src) || !ToNative(to, dst)) return MoveOutcome::kFailed;
  if (fault::CopyFallbackForced()) return CopyAcross(LongForm(src), to);
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail. Across
  // volumes the move is refused and the copy is made here instead (CopyAcross).
  const std::wstring source = LongForm(src), target = LongForm(dst);
  if (RetryWhileBusy(target, [&] {
        return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    return MoveOutcome::kMoved;
  }
  RecordFailure("move", from, static_cast<int>(::GetLastError()));
  switch (::GetLastError()) {
    case ERROR_NOT_SAME_DEVICE:
      return CopyAcross(source, to);
    case ERROR_FILE_NOT_FOUND:
      return MoveOutcome::kSourceMissing;
    case ERROR_PATH_NOT_FOUND: {
      // Also the answer for a missing folder of the target; within one folder that is the
      // source's folder, elsewhere only a look at the source tells the two apart.
      const size_t a = src.find_last_of(L"\\/"), b = dst.find_last_of(L"\\/");
      if (a == b && src.compare(0, a, dst, 0, b) == 0) return MoveOutcome::kSourceMissing;
      const DWORD error = ::GetFileAttributesW(LongForm(src).c_str()) == INVALID_FILE_ATTRIBUTES
                              ? ::GetLastError()
                              : ERROR_SUCCESS;
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                 ? MoveOutcome::kSourceMissing
                 : MoveOutcome::kFailed;
    }
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return MoveOutcome::kTargetExists;
    default:
      return MoveOutcome::kFailed;
  }
}

bool MoveNoReplace(const std::u16string& from, const std::u16string& to) {
  return MoveNoReplaceWithReason(from, to) == MoveOutcome::kMoved;
}

bool SameFileOrBytes(const std::u16string& a, const std::u16string& b) {
  if (fault::ShouldFail()) return false;
  std::wstring na, nb;
  if (!ToNative(a, na) || !ToNative(b, nb)) return false;
  // A link is taken as itself, and a file that another program writes is not compared.
  auto open = [](const std::wstring& name) {
    return ::CreateFileW(LongForm(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  };
  Handle ha(open(na));
  Handle hb(open(nb));
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  constexpr DWORD kNotAFile = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  if (!IsDiskFile(ha.get()) || !IsDiskFile(hb.get()) ||
      !::GetFileInformationByHandle(ha.get(), &ia) ||
      !::GetFileInformationByHandle(hb.get(), &ib) || (ia.dwFileAttributes & kNotAFile) != 0 ||
      (ib.dwFileAttributes & kNotAFile) != 0) {
    return false;
  }
  if (ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
      ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow) {
    return true;
  }
  if (ia.nFileSizeHigh != ib.nFileSizeHigh || ia.nFileSizeLow != ib.nFileSizeLow) return false;
  std::vector<uint8_t> x(1 << 16), y(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(ha.get(), x.data(), static_cast<DWORD>(x.size()), &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD have = 0;
    while (have < got) {
      DWORD more = 0;
      if (!::ReadFile(hb.get(), y.data() + have, got - have, &more, nullptr) || more == 0) {
        return false;
      }
      have += more;
    }
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
  }
}

bool RemoveFile(const std::u16string& path) {
  if (fault::ShouldFail()) return false;
  std::wstring native;
  if (!ToNative(path, native)) return false;
  return DeleteName(LongForm(native));
}

bool SystemName(const std::u16string& path, std::wstring& out) {
  std::wstring native;
  if (!ToNative(path, native)) return false;
  out = LongForm(native);
  return true;
}

}  // namespace qv::platform
