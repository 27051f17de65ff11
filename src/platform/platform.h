// The platform layer: the only code that talks to the operating system.
//
// Paths are UTF-16 strings. On POSIX they reach the system as UTF-8 and the separator
// is '/'; on Windows the wide API is used and the separator is '\'. Every operation
// reports failure by its result; none throws.
//
// Fault seam: every file operation below first consults fault::ShouldFail(). Tests arm
// it to fail the n-th operation, to prove that an interrupted migration can always be
// completed by calling again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"

namespace qv::platform {

using qv::kSeparator;

class CallScope;

// ---- files -------------------------------------------------------------------------

// A file opened with the run-time library's byte mode ("rb" or "wb"). Move-only.
// Only a regular file opens: the open never waits on a FIFO or device (it is made without
// blocking, and the kind is checked on the open file), and a folder, FIFO, socket or
// device is refused. A symbolic link is followed.
class File {
 public:
  enum class Mode { kRead, kWrite };
  File() = default;
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static File Open(const std::u16string& path, Mode mode);
  explicit operator bool() const { return handle_ != nullptr; }

  // Size by seeking to the end (64-bit); false when it cannot be determined.
  bool SizeBySeek(int64_t& size);
  bool Seek(int64_t offset);
  // Bytes actually read or written.
  size_t Read(void* buffer, size_t n);
  size_t Write(const void* buffer, size_t n);

 private:
  void* handle_ = nullptr;
};

// Reads a whole file through the native file API (CreateFileW with read sharing on
// Windows, the long-path form for 260 units or more). Fails when the file cannot be
// opened, is not a regular file (as File::Open: never waits on a FIFO or device; a
// symbolic link is followed), its size cannot be had, the size is limitExclusive or more,
// or it cannot be read whole.
bool ReadFileShared(const std::u16string& path, uint64_t limitExclusive, std::vector<uint8_t>& out);

// Writes data to path so that at every moment path holds either its previous content or
// the complete new content: a temporary file in the same folder (see TemporaryName),
// flushed to disk, then renamed over the target (and the folder flushed). True only when
// every byte was written and flushed.
//
// accessOf, when not empty, names the file whose readers the new one must keep (a file
// that stands in for another). On POSIX the new file takes that file's permission bits
// and, where this process may give files away (root, CAP_CHOWN), its owner and group; a
// refused change of owner is no failure, then the file stays this process's user's, with
// the group where the user may choose it. A symbolic link there is followed; when that
// file cannot be looked at, nothing is written. Without accessOf the new file has the
// system's default (0666 less the umask). On Windows accessOf is not used: a new file
// takes the inheritable access list of its folder, as every file created there does, and
// the owner is the process's user.
bool WriteFileDurable(const std::u16string& path, const uint8_t* data, size_t size,
                      const std::u16string& accessOf = {});

// Bytes of a file that their owner keeps unchanged until the write that takes them returns.
struct BytePiece {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The same durable write, for a file whose first headerSize bytes are known only once the
// rest is: the body's pieces go to the temporary file in order from offset headerSize,
// then header is asked for the header's bytes (it fills exactly headerSize bytes, or
// returns false to abandon the write) and they go to offset 0; the flush, the rename and
// the folder's flush follow as in WriteFileDurable, with the fault seam consulted at the
// same steps. A write that fails or is abandoned leaves the target as it was and no
// temporary file behind.
bool WriteFileDurableHeaderLast(const std::u16string& path, size_t headerSize,
                                const std::vector<BytePiece>& body,
                                const std::function<bool(uint8_t* header)>& header,
                                const std::u16string& accessOf = {});

// Whole-file read through the run-time library ("rb"); the size is taken as a signed
// 32-bit value. Empty (false) on failure or for an empty file.
bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>& out);
// Writes the bytes durably (temporary file, flush, rename over the target), accessOf as
// for WriteFileDurable. The number of bytes written, 0 unless every byte reached the disk.
size_t WriteWholeFile(const std::u16string& path, const uint8_t* data, size_t size,
                      const std::u16string& accessOf = {});

// Our own short-lived files. A durable write, and a move that has to copy, first write a
// temporary file in the target's folder, named ".qvtmp-" + sixteen hexadecimal digits of
// a 64-bit hash of the target's name + "-" + a slot digit (0 to kTemporarySlots - 1), for
// example ".qvtmp-0a1b2c3d4e5f6071-0": 25 units, so it fits wherever a name fits, it has
// no suffix that any reader of the library looks for, and it tells which target it was
// for (in a folder of n names, two share a hash with a chance of about n * n / 2^65).
// A taken slot (a file in use, or anything that is not ours) is passed over for the next.
// When every slot is taken (another user may have filled them: the names are
// predictable), the file gets a name nobody can foresee instead: the same prefix, "-" and
// sixteen hexadecimal digits from the system's random source (RandomTemporaryName).
// A process killed during the write leaves such a file behind; the next write or move into
// the same target removes it, but only a regular file of exactly that name that no write
// in progress holds (on POSIX also: owned by the same user, not a symbolic link, and only
// where the file system has locks: without them no one can tell an abandoned file from one
// in use, and nothing is removed). A leftover with a random part is looked for (by listing
// the folder) only when every slot is taken, or when the target has a second name that no
// slot holds.
inline constexpr unsigned kTemporarySlots = 8;
std::u16string TemporaryName(const std::u16string& targetName, unsigned slot);
std::u16string RandomTemporaryName(const std::u16string& targetName, uint64_t random);
// True when name is one of the temporary names of targetName, of either form.
bool IsTemporaryNameOf(const std::u16string& name, const std::u16string& targetName);

// Fills out with bytes from the system's random source (getrandom, or /dev/urandom where
// that is missing; RtlGenRandom on Windows). False when none can be had.
bool RandomBytes(void* out, size_t size);

enum class EntryKind { kNone, kFile, kDirectory };
// The spelling of path by which the system's own functions (and the run-time library's)
// reach the file the operations here reach: on Windows the "\\?\" form from 260 units on
// and for a last name that some Windows version reads as a device, as every operation
// here uses it; path itself otherwise and on POSIX.
std::u16string SystemSpelling(const std::u16string& path);

// What the find-first-file service reports for exactly this name.
EntryKind FindEntry(const std::u16string& path);
inline bool ExistsAsFile(const std::u16string& path) {
  return FindEntry(path) == EntryKind::kFile;
}
// The same look, telling an absent name from a look that failed. lookFailed is false when
// the system reports that nothing of this name exists (the name or a folder on the way is
// missing, a name on the way is not a folder, or no file can have the name, as for
// NodeAt's kMissing); it is true when the look failed otherwise (no permission to search
// a folder, an I/O error, no memory, a failure injected by the seam), and kNone is then no
// proof that nothing is there.
EntryKind FindEntry(const std::u16string& path, bool& lookFailed);

// What lies at exactly this name, a symbolic link (on Windows any reparse point) in the
// last component taken as itself, not followed. kRegular: a regular file. kAliased
// (Windows only): a regular file that the system found under another spelling of the
// name (its short name, other case). kOther: a folder, a link, a FIFO, a socket, a
// device. kMissing: the system reports that nothing of this name exists (the name, or a
// folder on the way to it, is missing, or a name on the way is not a folder; or no file can
// have the name: it holds a zero unit, or on POSIX one of its names is longer than the file
// system holds). kUnknown: the look failed otherwise (a folder that cannot be searched, a
// path too long for the system to take, a failure injected by the seam).
enum class NodeKind { kMissing, kRegular, kAliased, kOther, kUnknown };
NodeKind NodeAt(const std::u16string& path);

// True only when the system reports that nothing of this exact name exists (the name,
// or a folder on the way to it, is missing). False when something is there and whenever
// the answer is not certain: any other failure of the look, a name the system would
// rewrite before looking, a failure injected by the seam. Work may be skipped on true
// only.
bool IsAbsent(const std::u16string& path);

// Names (not paths) of the entries of dir whose names end with suffix (case-sensitive
// on POSIX; the platform's wildcard rules "*" + suffix on Windows), in the order the
// system lists them. dir is empty or ends with a separator; empty means the current
// directory.
std::vector<std::u16string> ListBySuffix(const std::u16string& dir, const std::u16string& suffix);

// Moves from to to, never replacing an existing target. Across volumes the data is
// copied to a temporary file in the target's folder (TemporaryName), flushed, put in place
// under the target's name without replacing anything, the folder flushed, and only then
// the source removed; whenever the process stops, the data is whole under the source's
// name or whole under the target's, never partly under either. On POSIX the copy is put
// in place as a hard link, so the temporary name stays a second name of the target until
// the source is gone: a move stopped in between is finished by the next move of the same
// names (the source is removed only when its bytes equal the target's), and so is a move
// by hard link within one volume that was stopped before the old name went. A move whose
// source is gone removes such a second name of the target (only a temporary name of the
// target that is the very file at the target's name). On Windows, and where hard links
// are missing, such a stop leaves both names whole.
//
// The copy keeps what a rename would: on POSIX the source's permission bits, owner and
// group (the owner where this process may give files away; a refusal is no failure),
// access and modification times, and its holes (a sparse file stays sparse, by
// SEEK_DATA/SEEK_HOLE); on Windows its times and attributes, while its access list is the
// target folder's inheritable one, as for any file the system copies, and every byte is
// written (a sparse source becomes a dense copy). A source that changes during the copy
// (its size, modification time or, on POSIX, change time moved, or another file put at
// its name) is not removed: the copy is taken back and the move fails. On Windows the
// source is held open without shared writing or deletion until its name goes, so no
// other program can change it meanwhile.
bool MoveNoReplace(const std::u16string& from, const std::u16string& to);

// The same move, telling why it did not happen. kSourceMissing: the system found no
// entry of the source's name (its folder may be missing too). kTargetExists: an entry of
// the target's name is there (of any kind), and nothing was changed. kFailed: any other
// failure, among them a source that is there while the target's folder is not, a name
// the system cannot hold, a move across volumes that failed part-way, and a failure
// injected by the seam (consulted once per call, as by MoveNoReplace).
enum class MoveOutcome { kMoved, kSourceMissing, kTargetExists, kFailed };
MoveOutcome MoveNoReplaceWithReason(const std::u16string& from, const std::u16string& to);

// The same move without making it durable at once: a caller that moves many files flushes
// each folder it moved into once, with FlushFolder, before it relies on the moves.
MoveOutcome MoveNoReplaceUnflushed(const std::u16string& from, const std::u16string& to);
// Makes the entries of a folder (renames into it) durable: the folder is flushed on POSIX;
// on Windows the file system journals them and nothing more is done. An empty path is
// the current folder. Consults the fault seam.
bool FlushFolder(const std::u16string& dir);

// True only when a and b are provably one download's bytes: two names of one file (the
// same volume and file number: a hard link), or two regular files of the same size whose
// bytes are equal, compared block by block in a bounded buffer. False when they differ
// and whenever that cannot be told: either name is not a regular file (a link is not
// followed, a FIFO or device is never waited on), cannot be opened or read whole, or the
// seam injects a failure (consulted once per call).
bool SameFileOrBytes(const std::u16string& a, const std::u16string& b);

// Deletes the file of exactly this name. On Windows a read-only attribute is cleared
// first (and put back if the file stays), and deletes, moves and the durable write's
// rename wait up to about 2 s for a file that another program holds open.
bool RemoveFile(const std::u16string& path);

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

// The owner of a file as the system's user and group numbers (POSIX). False where files
// have no such owner (Windows) or the file cannot be examined.
bool GetOwner(const std::u16string& path, uint32_t& user, uint32_t& group);
// Gives the file that owner; false when the system refuses (only a privileged process
// may give a file away) and on Windows.
bool SetOwner(const std::u16string& path, uint32_t user, uint32_t group);
// The user the process acts as (its effective user number). False on Windows.
bool ProcessUser(uint32_t& user);
// The id of this process (the one WriteFileDurable puts in its temporary names).
uint64_t ProcessId();

// ---- text ----------------------------------------------------------------------------

// Code page conversions as MultiByteToWideChar / WideCharToMultiByte without flags:
// invalid bytes are replaced, not refused. Code page 0 is the system ANSI code page
// (UTF-8 on POSIX). False when the code page is unknown or nothing was converted.
bool MultiByteToWide(uint32_t codePage, const char* bytes, size_t count, std::u16string& out);
bool WideToAnsi(const char16_t* units, size_t count, std::string& out);

// The charset detector: MLang's IMultiLanguage2 on Windows, uchardet then ICU's ucsdet on POSIX.
// CreateDetector returns an HRESULT-style code (0 = S_OK) and the detector handle, which
// DestroyDetector releases.
int32_t CreateDetector(void** detector);
void DestroyDetector(void* detector);
// First guess of the detector: code page and confidence (0 to 100). False when the
// detector gives no answer.
bool DetectInputCodePage(void* detector, const char* bytes, int32_t length, uint32_t& codePage,
                         int32_t& confidence);
// The detector of a scope: made by CreateDetector at its first use there (one attempt; a
// failed one leaves detection off for the rest of the scope) and released with the scope.
// Null when there is none; creationResult is CreateDetector's code. On Windows the scope
// also keeps the thread's entry into COM and the MLang object that detections there use.
void* ScopeDetector(CallScope& scope, int32_t& creationResult);
// True when a detector made by CreateDetector on one thread of a call may run beside the
// scope's on another (the call's worker). Not on Windows: MLang lives in the apartment of
// the thread that entered COM.
bool DetectorRunsOnAnyThread();

// ---- console -------------------------------------------------------------------------

// True when standard error is an interactive terminal (tools show progress only then).
bool StderrIsTerminal();
// True when the standard output (the one kept by DivertStandardOutput, once diverted) is
// an interactive terminal.
bool StdoutIsTerminal();

// Takes the process's standard output (descriptor 1, and the run-time library's stdout,
// made unbuffered) away from what writes to it: from now on it leads to a private
// temporary file, and the standard output the process had stays reachable through
// WriteStandardOutput only. For a program whose own records must not mix with what
// library code prints. False, and nothing changed, when it cannot be done.
bool DivertStandardOutput();
// Writes to the standard output the process had before DivertStandardOutput (to the
// current one when nothing was diverted). False unless every byte was written.
bool WriteStandardOutput(const char* data, size_t size);
// Appends to out the bytes written to the diverted output since the last take. With
// restart the file is emptied too; the caller makes sure that nothing writes to the
// diverted output meanwhile.
void TakeDivertedOutput(std::string& out, bool restart);

// Turns the interrupt and termination requests (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break,
// closing the console and shutting down on Windows) into a flag that StopRequested reads;
// a second request ends the process as the system would (on POSIX, one that comes within
// a quarter of a second of the first counts as the same request). On Windows a closed
// console or a shutdown ends the process about 4.5 s after the request at the latest (the
// system allows about 5): the program has that long to finish and exit on its own.
void CatchStopRequests();
bool StopRequested();

// The program's arguments (argv[0] first) as UTF-8. On Windows they are taken from the
// wide command line, since main's argv is in the ANSI code page, which cannot spell every
// name; on POSIX they are argv's bytes as they are.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// ---- the call's own state -------------------------------------------------------------

// The file operations that change files (moves, durable writes, removals) record the last
// step that failed and the system's error into the record of the call running on the
// thread, when its caller gave one, so that a program calling the library can say why a
// migration failed. Nothing of it reaches the exported interface.
struct LastFailure {
  // "move", "create", "write", "copy", "remove", "link"; null: none
  const char* operation = nullptr;
  std::u16string path;
  int systemError = 0;  // errno on POSIX, GetLastError() on Windows
};

// What one call of the library keeps while it runs on its thread: the failure record its
// caller owns (or none), and the text services the call's names need (code page
// converters, the charset detector and on Windows the thread's entry into COM), made at
// their first use and released when the scope ends. Nothing of it outlives the scope.
//
// The scope is found through one system thread slot (a TLS index on Windows, a POSIX
// thread key) that holds a plain pointer to it: no thread-local object, nothing the run
// time registers or runs at thread exit, no allocation. A scope is made and destroyed on
// one thread, and puts back the scope it replaced. Where the slot cannot be had (the
// system has none left) the call runs without a scope: failures go unrecorded and each
// name's text services are made for it alone.
class CallScope {
 public:
  explicit CallScope(LastFailure* failures = nullptr);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The scope of the calling thread; null outside every scope. Leaves the system's
  // current error (errno, GetLastError) as it was.
  static CallScope* Current();

  LastFailure* failures() const { return failures_; }
  // The text services, owned by the platform's text code (null until first used).
  void*& textState() { return textState_; }
  // Room for the C++ run time's per-thread exception state while the call runs in the
  // Windows DLL (see win32_dll.cpp); zero at the start of the scope.
  void* runtimeState() { return runtime_; }

 private:
  CallScope* previous_ = nullptr;
  LastFailure* failures_ = nullptr;
  void* textState_ = nullptr;
  bool installed_ = false;
  alignas(void*) unsigned char runtime_[4 * sizeof(void*)] = {};
};

// Releases what the text services of a scope hold; called by ~CallScope.
void ReleaseTextState(void* textState);

// Records a failure into the record of the calling thread's scope (nothing without one).
// Leaves the system's current error (errno, and GetLastError on Windows) as it was. The
// second form takes a path in the system's own encoding (UTF-8 on POSIX).
void RecordFailure(const char* operation, const std::u16string& path, int systemError);
void RecordFailure(const char* operation, const std::string& nativePath, int systemError);
// The system's own text for an error code, in UTF-8, without a line end.
std::string SystemErrorText(int systemError);

// ---- threads ---------------------------------------------------------------------------

// A plain lock (an SRW lock on Windows, a POSIX mutex elsewhere): no allocation, no
// handle, nothing kept by the run time, so it may live in a static or in any object.
// Not recursive. BasicLockable, for std::lock_guard.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  alignas(void*) unsigned char storage_[64];
};

// One task run on a thread of its own, so that a long computation over memory (a digest)
// overlaps the caller's own work. The task must not touch what the caller changes before
// Join; Join (or the destructor) is its only synchronisation. A Worker neither copies nor
// moves.
//
// Join never waits for a thread that has not begun: the task is claimed by whichever
// comes first, the thread or Join, and a Join that finds it unclaimed runs it on the
// calling thread. So a call made where no new thread can begin (under the Windows loader
// lock, from a DllMain) still ends. A thread that begins after that finds nothing to do;
// on Windows it holds a reference to the module whose code it runs, so that a DLL
// unloaded meanwhile stays mapped until the thread has left it. Otherwise Join waits
// until the thread has ended.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Join(); }

  // Runs task on a thread of its own, or here before returning when the system starts no
  // thread; either way Join waits for it. One task at a time: a task still running is
  // waited for first. True when the task went to a thread.
  bool Start(std::function<void()> task);
  // Waits until the task has ended (running it here if no thread has taken it); returns at
  // once when none is running.
  void Join();

 private:
  void* handle_ = nullptr;
  void* shared_ = nullptr;  // what the thread and Join share (the task, who took it)
};

// ---- fault seam (tests only arm it) -------------------------------------------------

namespace fault {
// Arms the seam: the n-th file operation from now (1-based) fails; 0 disarms.
void FailAt(uint64_t n);
// File operations consulted since the seam was last armed or reset.
uint64_t Count();
void Reset();
// Called by every file operation; true when this one must fail. The copy of a move
// across volumes consults it at each of its steps: opening the source, creating the
// temporary file, each block written, its flush, putting it in place, the folder's flush
// and removing the source.
bool ShouldFail();
// Test hook: the n-th file operation from now (1-based, counted as FailAt counts; arming
// it restarts the count and disarms FailAt) calls hook(arg) and goes on without failing;
// 0 or a null hook disarms. Tests use it to act at an exact step of a copy, as another
// program would.
void RunAt(uint64_t n, void (*hook)(void*), void* arg);
// Makes every move take the road of a move across volumes (copy, flush, put in place,
// remove the source), so that tests reach it on one file system.
void ForceCopyFallback(bool on);
bool CopyFallbackForced();
// Windows: every entry whose last name is exactly name (64 units at most) reads as a
// reparse point with this tag wherever the tag decides (what lies at a name, the source
// of a copy), so that tests reach the tags of filters that the file system at hand
// cannot make (deduplication, compression, cloud files). An empty name ends it. False
// when the name is too long. Not consulted on POSIX.
bool SupplyReparseTag(const std::u16string& name, uint32_t tag);
bool SuppliedReparseTag(std::u16string_view name, uint32_t& tag);
// Makes every lock of a temporary file fail as on a file system without locks (ENOLCK
// on POSIX; nothing changes on Windows, where holding a file open is its lock).
void ForceNoLocks(bool on);
bool NoLocksForced();
}  // namespace fault

}  // namespace qv::platform
