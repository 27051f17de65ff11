// One call through the shared library's QVReImport_V2 under libfiu's random failures, for
// the libfiu sweep; run with fiu_posix_preload.so and our fiu_extra_preload.so in
// LD_PRELOAD:
//   fiu_sweep_child <report> <temporary path> <configuration folder> <families>
//                   <probability or at=N> <seed>
// families is a comma-separated list of io, mm, thread and single point names, and "once"
// to have each enabled point fail at most once (libfiu's FIU_ONETIME). The points of those
// families are enabled only around the call, so that nothing of this program's own set-up
// or report fails; each consultation fails with the given probability, decided by a
// generator of our own seeded with seed, with an errno chosen by the same generator (one
// of the function's own errors: never ENOENT or EEXIST, which would tell the call a lie
// about what stands at a name). With at=N instead of a probability, the N-th consultation
// of an enabled point fails and no other; at=N+M+... names several. The report names the call's code, then one line
// "<point> <consulted> <injected>" per point consulted. Exit status: the call's code, or
// 100 and up when this program could not do its part.
#include <fiu-control.h>
#include <fiu.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qvreimport.h"

namespace {

enum Family { kIo, kMm, kThread };

struct Point {
  const char* name;
  Family family;
  // Errors to pick from; empty where the point's failure has no errno (a short transfer,
  // an allocation).
  std::vector<int> errors;
};

const std::vector<int> kOpen = {EACCES, EIO, EMFILE, ENFILE, ENOMEM, ENOSPC, EPERM, EROFS};
const std::vector<int> kPath = {EACCES, EIO, ENOMEM, EPERM, EROFS};
const std::vector<int> kFd = {EBADF, EIO, ENOMEM};
const std::vector<int> kWrite = {EIO, ENOSPC, EDQUOT, EFBIG};
const std::vector<int> kRead = {EIO, EINTR};

// Every point that the library's POSIX layer, or what it calls (the C++ runtime, ICU),
// can reach during a call: libfiu's own and those of fiu_extra_preload.
const Point kPoints[] = {
    {"posix/io/oc/open", kIo, kOpen},
    {"posix/io/oc/openat", kIo, kOpen},
    {"posix/io/oc/close", kIo, {EIO, EINTR}},
    {"posix/io/oc/fcntl", kIo, kFd},
    {"posix/io/rw/read", kIo, kRead},
    {"posix/io/rw/read/reduce", kIo, {}},
    {"posix/io/rw/pread", kIo, kRead},
    {"posix/io/rw/pread/reduce", kIo, {}},
    {"posix/io/rw/write", kIo, kWrite},
    {"posix/io/rw/write/reduce", kIo, {}},
    {"posix/io/rw/pwrite", kIo, kWrite},
    {"posix/io/rw/pwrite/reduce", kIo, {}},
    {"posix/io/rw/ftruncate", kIo, kWrite},
    {"posix/io/rw/lseek", kIo, kFd},
    {"posix/io/sync/fsync", kIo, {EIO, ENOSPC, EDQUOT}},
    {"posix/io/sync/fdatasync", kIo, {EIO, ENOSPC, EDQUOT}},
    {"posix/io/dir/opendir", kIo, {EACCES, EMFILE, ENFILE, ENOMEM}},
    {"posix/io/dir/readdir", kIo, {EBADF}},
    {"posix/io/dir/closedir", kIo, {EBADF}},
    {"posix/io/dir/unlink", kIo, kPath},
    {"posix/io/dir/unlinkat", kIo, kPath},
    {"posix/io/dir/rename", kIo, kPath},
    {"posix/io/dir/renameat", kIo, kPath},
    {"posix/io/dir/renameat2", kIo, kPath},
    {"posix/io/dir/link", kIo, kPath},
    {"posix/io/dir/linkat", kIo, kPath},
    {"posix/io/lock/flock", kIo, {EINTR, ENOLCK, EWOULDBLOCK}},
    {"posix/io/stat/stat", kIo, kPath},
    {"posix/io/stat/lstat", kIo, kPath},
    {"posix/io/stat/fstat", kIo, kFd},
    {"posix/io/stat/fstatat", kIo, kPath},
    {"posix/stdio/oc/fopen", kIo, kOpen},
    {"posix/stdio/oc/fdopen", kIo, {ENOMEM, EINVAL}},
    {"posix/stdio/oc/fclose", kIo, {EIO}},
    {"posix/stdio/rw/fread", kIo, kRead},
    {"posix/stdio/rw/fwrite", kIo, kWrite},
    {"posix/stdio/seek/fseeko", kIo, kFd},
    {"posix/stdio/seek/ftello", kIo, kFd},
    {"libc/mm/malloc", kMm, {}},
    {"libc/mm/calloc", kMm, {}},
    {"libc/mm/realloc", kMm, {}},
    {"libc/str/strdup", kMm, {}},
    {"libc/str/strndup", kMm, {}},
    {"posix/mm/mmap", kMm, {ENOMEM}},
    {"posix/thread/pthread_create", kThread, {EAGAIN}},
};
constexpr size_t kPointCount = sizeof kPoints / sizeof kPoints[0];

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_draws{0};
uint64_t g_seed = 0;
uint64_t g_threshold = 0;  // of 2^32
// The consultations to fail, in place of the probability; 0 ends the list.
uint64_t g_at[8] = {};

bool FailsHere(uint64_t consultation) {
  for (uint64_t at : g_at) {
    if (at == consultation) return true;
  }
  return false;
}
std::atomic<uint64_t> g_consulted[kPointCount];
std::atomic<uint64_t> g_injected[kPointCount];

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// libfiu's decision for every enabled point; failnum carries the point's index. Runs
// inside fiu_fail, where libfiu lets nothing fail, and touches nothing but atomics.
int Decide(const char*, int* failnum, void** failinfo, unsigned*) {
  if (!g_armed.load(std::memory_order_relaxed)) return 0;
  const size_t i = static_cast<size_t>(*failnum - 1);
  g_consulted[i].fetch_add(1, std::memory_order_relaxed);
  const uint64_t draw = g_draws.fetch_add(1, std::memory_order_relaxed);
  const uint64_t r = Mix(g_seed ^ Mix(draw));
  if (g_at[0] ? !FailsHere(draw + 1) : (r & 0xFFFFFFFFu) >= g_threshold) return 0;
  const std::vector<int>& errors = kPoints[i].errors;
  *failinfo = errors.empty()
                  ? nullptr
                  : reinterpret_cast<void*>(static_cast<intptr_t>(errors[(r >> 32) % errors.size()]));
  g_injected[i].fetch_add(1, std::memory_order_relaxed);
  return 1;
}

std::u16string U16(const char* utf8) {
  const std::string s(utf8);
  return std::filesystem::path(std::u8string(s.begin(), s.end())).u16string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 100;
  const std::string report = argv[1];
  const std::u16string temp = U16(argv[2]), dir = U16(argv[3]);
  const std::string families = std::string(",") + argv[4] + ",";
  const std::string chance = argv[5];
  if (chance.rfind("at=", 0) == 0) {
    const char* next = chance.c_str() + 2;
    for (uint64_t& at : g_at) {
      if (*next == '\0') break;
      at = std::strtoull(next + 1, const_cast<char**>(&next), 10);
    }
  }
  const double probability = g_at[0] ? 0 : std::strtod(chance.c_str(), nullptr);
  g_seed = std::strtoull(argv[6], nullptr, 10);
  g_threshold = static_cast<uint64_t>(probability * 4294967296.0);
  // The short transfers of the reduce points take their length from random().
  srandom(static_cast<unsigned>(g_seed));
  if (fiu_init(0) != 0) return 101;
  const char* familyNames[] = {"io", "mm", "thread"};
  const unsigned flags = families.find(",once,") == std::string::npos ? 0 : FIU_ONETIME;
  for (size_t i = 0; i < kPointCount; ++i) {
    const std::string family = std::string(",") + familyNames[kPoints[i].family] + ",";
    const std::string point = std::string(",") + kPoints[i].name + ",";
    if (families.find(family) == std::string::npos && families.find(point) == std::string::npos) {
      continue;
    }
    if (fiu_enable_external(kPoints[i].name, static_cast<int>(i + 1), nullptr, flags, Decide) != 0) {
      return 102;
    }
  }

  ReImportResult* result = nullptr;
  g_armed.store(true);
  const int32_t code = QVReImport_V2(temp.c_str(), dir.c_str(), &result);
  g_armed.store(false);
  for (size_t i = 0; i < kPointCount; ++i) fiu_disable(kPoints[i].name);
  QVReImport_V2_Free(result);

  FILE* out = std::fopen(report.c_str(), "w");
  if (!out) return 103;
  std::fprintf(out, "code %d\n", code);
  for (size_t i = 0; i < kPointCount; ++i) {
    const uint64_t consulted = g_consulted[i].load(), injected = g_injected[i].load();
    if (consulted) {
      std::fprintf(out, "%s %llu %llu\n", kPoints[i].name,
                   static_cast<unsigned long long>(consulted),
                   static_cast<unsigned long long>(injected));
    }
  }
  if (std::fclose(out) != 0) return 104;
  return code >= 0 && code < 100 ? code : 105;
}
