// Files: opening and reading, durable writes, what lies at a name, moves that never
// replace, removal, and who owns a file. The only file operations the library makes.
//
// Paths are UTF-16 strings. On POSIX they reach the system as UTF-8 and the separator
// is '/'; on Windows the wide API is used and the separator is '\'. Every operation
// reports failure by its result; none throws.
//
// Fault seam (fault.h): every file operation below first consults fault::ShouldFail().
// Tests arm it to fail the n-th operation, to prove that an interrupted migration can
// always be completed by calling again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/paths.h"

namespace qv::platform {

using qv::kSeparator;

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

enum class EntryKind { kNone, kFile, kDirectory };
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

// The owner of a file as the system's user and group numbers (POSIX). False where files
// have no such owner (Windows) or the file cannot be examined.
bool GetOwner(const std::u16string& path, uint32_t& user, uint32_t& group);
// The user the process acts as (its effective user number). False on Windows.
bool ProcessUser(uint32_t& user);

}  // namespace qv::platform
