// The invariant every call must keep, whatever the file system holds, checked around one
// call over a whole scratch root:
//   1. Nothing but the download's own files is created, renamed, changed or deleted. Its
//      own files are those MigrationSetup::downloads names (legacy configuration, context
//      file, every data file under its legacy and current name), any further names a
//      layout lists in alsoOwn, and the library's short-lived files (".qvtmp-...") in
//      the folders of those. A crash may leave new files in the folders of its own files;
//      a call that returns leaves none but those.
//   2. Every data file is wholly under its legacy or its current name: each of the two
//      names holds, if anything, the file's original content (or what it held before the
//      call), and one of them holds the original. The download keeps its legacy
//      configuration or a complete context file.
//   3. The call returns: it runs in a child process (a thread on Windows) under a
//      deadline, so a call that blocks fails the test instead of hanging it.
//   4. Time and memory stay small: the call returns within the deadline (30 s by default
//      for a small layout), and on Linux its peak memory growth stays below a coarse bound.
//      Linear cost is measured by the benchmarks, not here.
// The tree compared is every entry under the root, of every kind: folders, symbolic links
// (by their target text, never followed), FIFOs, sockets and regular files (by content),
// each with its permission bits.
//
//   qv::test::InvariantLayout l;        // root, setup, alsoOwn
//   ... lay files out under l.root, fill l.setup as for the migration harness ...
//   qv::test::InvariantOutcome o = qv::test::CheckInvariant(l);          // in process
//   qv::test::CheckInvariant(l, {.run = qv::test::RunThroughExports});   // the C ABI
//   EXPECT_EQ(o.code, 0);
//
// Failures are non-fatal GoogleTest failures. The fault seam lives in this process, so
// failAt and killAfter work only with the in-process runner (RunImportJob).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/migration_harness.h"

namespace qv::test {

struct Node {
  enum class Kind { kFile, kFolder, kLink, kFifo, kSocket, kOther };
  Kind kind = Kind::kOther;
  // A regular file's content (size and time for one too large to read); a link's target.
  std::vector<uint8_t> bytes;
  uint32_t permissions = 0;
  bool operator==(const Node&) const = default;
};
// Every entry under root by relative path (generic form); links are not followed.
using FullTree = std::map<std::string, Node>;
FullTree SnapshotAll(const std::filesystem::path& root);
// The root to walk a tree from: on Windows its long form, the only one that reaches paths
// of 260 units or more; elsewhere root itself.
std::filesystem::path WalkableRoot(const std::filesystem::path& root);

// A data file that another writer (a download engine left running) appends to during the
// call: once it has appended, it creates mark (a file the layout lists in alsoOwn), and
// from then on the data file's content is its original followed by appended.
struct Growth {
  std::filesystem::path file;
  std::vector<uint8_t> appended;
  std::filesystem::path mark;
};

struct InvariantLayout {
  std::filesystem::path root;
  MigrationSetup setup;
  std::vector<std::filesystem::path> alsoOwn;
  std::vector<Growth> grows;
};

struct InvariantCall {
  Runner run = RunImportJob;
  // Arms the fault seam before the call (in-process runner only); 0 leaves it disarmed.
  uint64_t failAt = 0;
  // POSIX: the child is killed with SIGKILL once this many file operations have been
  // consulted (at about that point: a watcher thread sees the count); 0 never.
  uint64_t killAfter = 0;
  // POSIX: the call runs as the user nobody (the root user ignores read-only folders).
  bool asNobody = false;
  int deadlineSeconds = 30;
  // Linux: the most the call's peak resident memory may grow. Far above what a small
  // layout needs, far below what a copy per element of a large input takes.
  uint64_t peakGrowthLimitKiB = 1u << 20;
};

struct InvariantOutcome {
  bool returned = false;
  bool killed = false;
  int32_t code = -1;
  double seconds = 0;
  uint64_t peakGrowthKiB = 0;
};

// The call through the shared library's QVReImport_V2, as a host makes it.
int32_t RunThroughExports(const std::u16string& tempPath, const std::u16string& configDir);

// Snapshots, runs the call and checks the four rules above. On code 0 it also checks that
// the migration is complete: legacy configurations gone, context files complete, every
// data file listed under its current name only.
InvariantOutcome CheckInvariant(const InvariantLayout& layout, const InvariantCall& call = {});

// Special files for hostile layouts (parents are created). False where the system has no
// such file type or cannot make one.
bool MakeFifo(const std::filesystem::path& p);
bool MakeSocket(const std::filesystem::path& p);
// Hands every entry under root to the user nobody, so that a call run asNobody can work
// there; false when that is impossible (not root, or no such user).
bool GiveToNobody(const std::filesystem::path& root);

}  // namespace qv::test
