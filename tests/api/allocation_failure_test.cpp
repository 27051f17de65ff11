// Memory running out at any allocation of a call through the exports: a call that does not
// return 0 has committed nothing (its legacy configuration is still there, and a call
// without the failure migrates it), and one that returns 0 reports the migrated download
// in full. Before, a failure in the result extraction after the commit gave 2 for a
// migrated download, and the next call 1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"

// The replacement pair below allocates with malloc and frees with free; GCC sees only the
// inlined free after a new-expression and takes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// The allocation, counted from arming, that fails; 0: none.
std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_count{0};
std::atomic<bool> g_failed{false};

// Null when this allocation is the one that fails.
void* TryAllocate(size_t n) noexcept {
  const uint64_t at = g_failAt.load();
  if (at != 0 && g_count.fetch_add(1) + 1 == at) {
    g_failed = true;
    return nullptr;
  }
  return std::malloc(n ? n : 1);
}

void* Allocate(size_t n) {
  if (void* p = TryAllocate(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) {
  return Allocate(n);
}
void* operator new[](size_t n) {
  return Allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return TryAllocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return TryAllocate(n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace qv::test {
namespace {

namespace fs = std::filesystem;

void Arm(uint64_t n) {
  g_failed = false;
  g_count = 0;
  g_failAt = n;
}
bool Disarm() {
  g_failAt = 0;
  return g_failed.load();
}

const QVReImportChar* C(const std::u16string& s) {
  return reinterpret_cast<const QVReImportChar*>(s.c_str());
}

struct Reported {
  int32_t code = -1;
  uint32_t type = 0;
  std::u16string link, torrent, text;
  uint32_t flag = 0;
  bool operator==(const Reported&) const = default;
};

std::u16string Text(const QVReImportChar* s) {
  return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string();
}

// One call through QVReImport_V2, the failure armed for the call alone.
Reported CallV2Failing(const MigrationSetup& m, uint64_t failAt, bool& failed) {
  const SharedLib& lib = SharedLib::Get();
  ReImportResult* rec = nullptr;
  Arm(failAt);
  Reported r;
  r.code = lib.ImportV2(C(m.tempPath), C(m.configDir), &rec);
  failed = Disarm();
  if (rec) {
    r.type = rec->taskType;
    r.link = Text(rec->link);
    r.torrent = Text(rec->torrentPath);
    r.text = Text(rec->httpText);
    r.flag = rec->httpFlag;
  }
  lib.Free(rec);
  return r;
}

// The same through QVReImport, with buffers large enough.
Reported CallV1Failing(const MigrationSetup& m, uint64_t failAt, bool& failed) {
  const SharedLib& lib = SharedLib::Get();
  QVReImportChar link[1024] = {}, torrent[1024] = {};
  int32_t linkLength = 1024, torrentLength = 1024;
  uint32_t type = 0;
  Arm(failAt);
  Reported r;
  r.code = lib.Import(C(m.tempPath), C(m.configDir), &type, link, &linkLength, torrent,
                      &torrentLength);
  failed = Disarm();
  if (r.code == 0) {
    r.type = type;
    r.link = Text(link);
    r.torrent = Text(torrent);
  }
  return r;
}

using Call = Reported (*)(const MigrationSetup&, uint64_t, bool&);

// The results with the scratch folder taken out of the .torrent's path.
Reported InFolder(Reported r, const fs::path& root) {
  const std::u16string prefix = U16(root);
  if (r.torrent.rfind(prefix, 0) == 0) r.torrent.erase(0, prefix.size());
  return r;
}

TEST(AllocationFailure, NeverReportsACommittedMigrationAsAFailure) {
#if defined(_WIN32)
  GTEST_SKIP() << "the DLL is linked with its own operator new, which this program cannot fail";
#endif
  const MigrationScenario scenarios[] = {
      HttpScenario("Http", "", "a.zip", writers::RealisticHttpConfig()), BtSampleScenario()};
  const std::pair<const char*, Call> calls[] = {{"V2", CallV2Failing}, {"V1", CallV1Failing}};
  for (const MigrationScenario& scenario : scenarios) {
    for (const auto& [callName, call] : calls) {
      SCOPED_TRACE(scenario.name + " " + callName);
      Reported clean;
      {
        TempDir dir;
        MigrationSetup m;
        scenario.layout(dir.path(), m);
        bool failed = false;
        clean = InFolder(call(m, 0, failed), dir.path());
        ASSERT_EQ(clean.code, 0);
      }
      uint64_t injected = 0;
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        TempDir dir;
        MigrationSetup m;
        scenario.layout(dir.path(), m);
        bool failed = false;
        const Reported r = InFolder(call(m, n, failed), dir.path());
        if (!failed) {
          EXPECT_EQ(r, clean);
          break;
        }
        ++injected;
        const DownloadFiles& d = m.downloads[0];
        if (r.code == 0) {
          // Committed: the context file is complete. A configuration whose deletion failed
          // is left stale, and the next call only deletes it.
          EXPECT_EQ(r, clean);
          EXPECT_TRUE(Exists(d.contextFile) && IsCompleteContextFile(ReadFile(d.contextFile)));
          if (Exists(d.legacyConfig)) {
            EXPECT_EQ(InFolder(call(m, 0, failed), dir.path()), clean);
            EXPECT_FALSE(Exists(d.legacyConfig));
          }
        } else {
          // Nothing committed: the configuration is there and the next call migrates it.
          EXPECT_EQ(r.code, 2);
          EXPECT_TRUE(Exists(d.legacyConfig));
          EXPECT_EQ(InFolder(call(m, 0, failed), dir.path()), clean);
        }
        if (testing::Test::HasFailure()) break;
      }
      std::printf("%s %s: %llu allocation failures injected\n", scenario.name.c_str(), callName,
                  static_cast<unsigned long long>(injected));
      // The library's allocations did reach this program's operator new.
      EXPECT_GT(injected, 10u);
    }
  }
}

}  // namespace
}  // namespace qv::test
