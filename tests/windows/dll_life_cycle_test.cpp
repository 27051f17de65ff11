// QVReImport.dll through a host's whole life cycle: loaded, called, unloaded, many times, on
// one thread and on threads that end; a call made from a DllMain. Every thread must end,
// the DLL must leave the process when it is unloaded, and no TLS index may be kept.
//
// QV_LIFE_CYCLE_ROUNDS sets the number of rounds of each loop (2,000 unless given).
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qvreimport.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/emule_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

using ImportFn = decltype(&QVReImport);
using ImportV2Fn = decltype(&QVReImport_V2);
using FreeFn = decltype(&QVReImport_V2_Free);

// A Unix path from CTest as Wine shows it (the Unix root is drive Z:).
std::wstring WindowsPath(const char* variable) {
  const char* env = std::getenv(variable);
  std::string path = env ? env : "";
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return std::wstring(path.begin(), path.end());
}

int Rounds() {
  const char* env = std::getenv("QV_LIFE_CYCLE_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 2000;
}

// The first TLS index the system would hand out now.
DWORD FirstFreeTlsIndex() {
  const DWORD index = ::TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) ::TlsFree(index);
  return index;
}

// The process's committed private memory (its heaps among it), by walking its address space.
size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION m;
  const char* at = nullptr;
  while (::VirtualQuery(at, &m, sizeof m) == sizeof m) {
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) total += m.RegionSize;
    const char* next = static_cast<const char*>(m.BaseAddress) + m.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

// Unloaded means unmapped: a thread the DLL started may hold it for the moment it takes
// to leave its code, never longer.
bool UnmappedSoon() {
  for (int i = 0; i < 500; ++i) {
    if (::GetModuleHandleW(L"QVReImport.dll") == nullptr) return true;
    ::Sleep(10);
  }
  return false;
}

const wchar_t* C(const fs::path& p) {
  return p.c_str();
}

// The downloads every round calls for. The failing ones stay as they are, so that each
// round fails the same way; the eMule and the BitTorrent one are migrated by the first call and read back
// under its current name by the later ones, with its undeclared non-ASCII name detected
// each time.
class Downloads {
 public:
  Downloads() {
    // A move that fails: the data's new name is taken by a folder (3, with a failure
    // recorded).
    qv::writers::HttpConfig cfg;
    cfg.url = "http://example.com/blocked.zip";
    ok_ = qv::writers::WriteHttpSample(dir_.path() / "blocked", "blocked.zip", cfg, blocked_, 512);
    fs::create_directories(dir_.path() / "blocked" / "blocked.zip.qvnp");

    qv::writers::TorrentRecipe desc;
    desc.name = "\xE9t\xE9.bin";  // undeclared, code page 1252
    desc.length = 3000;
    const qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(desc);
    qv::writers::BtDownloadLayout layout;
    layout.torrentPath = dir_.path() / "bt" / "t.torrent";
    layout.torrentBytes = torrent.bytes;
    layout.configDir = dir_.path() / "cfg";
    qv::writers::BtConfig bt;
    bt.totalSize = 3000;
    bt.bitCount = 1;
    layout.cfgBytes = qv::writers::WriteBtConfig(bt);
    ok_ = ok_ && qv::writers::WriteBtDownload(layout, torrent.infoOffset, torrent.infoLength);
    btLegacy_ = dir_.path() / "bt" / fs::path(u"\u00E9t\u00E9.bin.bt.np");
    btCurrent_ = dir_.path() / "bt" / fs::path(u"\u00E9t\u00E9.bin.bt.qvnp");
    qv::test::WriteFile(btLegacy_, "data");
    configDir_ = layout.configDir.wstring() + L"\\";

    const qv::writers::EmuleConfig emule = qv::writers::RealisticEmuleConfig();
    const fs::path emuleDir = dir_.path() / "emule";
    fs::create_directories(emuleDir);
    emuleLegacy_ = emuleDir / "movie.avi.emule.np";
    emuleCurrent_ = emuleDir / "movie.avi.emule.qvnp";
    std::array<uint8_t, 16> hash{};
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xF0 - 7 * i);
    ok_ = ok_ &&
          qv::writers::WriteEmuleTempFile(emuleLegacy_,
                                          qv::writers::EmuleSampleContent(emule.fileSize),
                                          emule.fileSize, hash);
    qv::test::WriteFile(emuleDir / "movie.avi.emule.np.cfg", qv::writers::WriteEmuleConfig(emule));
  }
  bool ok() const { return ok_; }

  // One call of each kind through the DLL: an HTTP migration, a failing move, an eMule and a
  // BitTorrent call, an unknown path, the first export. Empty when every answer was as expected.
  std::string CallEach(HMODULE module) {
    auto importV2 = reinterpret_cast<ImportV2Fn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "QVReImport_V2")));
    auto import = reinterpret_cast<ImportFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "QVReImport")));
    auto release = reinterpret_cast<FreeFn>(
        reinterpret_cast<void*>(::GetProcAddress(module, "QVReImport_V2_Free")));
    if (!importV2 || !import || !release) return "exports not found";

    std::string failures;
    auto expect = [&](int32_t got, int32_t want, const char* what) {
      if (got != want) {
        failures += std::string(what) + " gave " + std::to_string(got) + "; ";
      }
    };
    qv::writers::HttpConfig cfg;
    const std::string name = "r" + std::to_string(calls_++) + ".zip";
    cfg.url = "http://example.com/" + name;
    qv::writers::HttpSample http;
    if (!qv::writers::WriteHttpSample(dir_.path() / "http", name, cfg, http, 256)) {
      return "sample not written";
    }
    ReImportResult* record = nullptr;
    expect(importV2(C(http.tempPath), L"", &record), 0, "HTTP migration");
    release(record);
    record = nullptr;
    expect(importV2(C(blocked_.tempPath), L"", &record), QVREIMPORT_RENAME_FAILED, "blocked move");
    release(record);
    record = nullptr;
    const fs::path& bt = btMigrated_ ? btCurrent_ : btLegacy_;
    expect(importV2(C(bt), configDir_.c_str(), &record), 0, "BitTorrent call");
    btMigrated_ = true;
    record = nullptr;
    const fs::path& emule = emuleMigrated_ ? emuleCurrent_ : emuleLegacy_;
    expect(importV2(C(emule), L"", &record), 0, "eMule call");
    release(record);
    emuleMigrated_ = true;
    release(record);
    record = nullptr;
    expect(importV2(L"C:\\nowhere\\a.zip.np", L"", &record), QVREIMPORT_NO_TASK, "unknown path");
    release(record);
    uint32_t type = 0;
    expect(import(C(blocked_.tempPath), nullptr, &type, nullptr, nullptr, nullptr, nullptr),
           QVREIMPORT_RENAME_FAILED, "first export, blocked move");
    return failures;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
  qv::writers::HttpSample blocked_;
  fs::path btLegacy_;
  fs::path btCurrent_;
  std::wstring configDir_;
  int calls_ = 0;
  bool btMigrated_ = false;
  fs::path emuleLegacy_;
  fs::path emuleCurrent_;
  bool emuleMigrated_ = false;
};

struct Round {
  const std::wstring* dll;
  Downloads* downloads;
  int number;
  std::string failure;
};

// Load, a call of each kind, unload.
void RunRound(Round& r) {
  HMODULE module = ::LoadLibraryW(r.dll->c_str());
  if (module == nullptr) {
    r.failure = "LoadLibraryW failed: " + std::to_string(::GetLastError());
    return;
  }
  r.failure = r.downloads->CallEach(module);
  if (!::FreeLibrary(module)) r.failure += "FreeLibrary failed";
}

DWORD WINAPI RoundThread(void* round) {
  RunRound(*static_cast<Round*>(round));
  return 0;
}

// Runs body on a thread of its own and waits for that thread to end, at most deadlineMs.
bool OnThreadThatEnds(LPTHREAD_START_ROUTINE body, void* argument, DWORD deadlineMs) {
  HANDLE thread = ::CreateThread(nullptr, 0, body, argument, 0, nullptr);
  if (thread == nullptr) return false;
  const bool ended = ::WaitForSingleObject(thread, deadlineMs) == WAIT_OBJECT_0;
  ::CloseHandle(thread);
  return ended;
}

class DllLifeCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dll_ = WindowsPath("QV_WINDOWS_DLL");
    ASSERT_FALSE(dll_.empty()) << "QV_WINDOWS_DLL is not set";
    ASSERT_TRUE(downloads_.ok());
    ASSERT_EQ(::GetModuleHandleW(L"QVReImport.dll"), nullptr) << "loaded before the test";
  }

  std::wstring dll_;
  Downloads downloads_;
};

TEST_F(DllLifeCycle, RoundsOnOneThread) {
  const int rounds = Rounds();
  const DWORD before = FirstFreeTlsIndex();
  const size_t memoryBefore = CommittedPrivateBytes();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    Round r{&dll_, &downloads_, i, {}};
    RunRound(r);
    ASSERT_EQ(r.failure, "") << "round " << i;
    ASSERT_TRUE(UnmappedSoon()) << "still mapped after round " << i;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(FirstFreeTlsIndex(), before) << "TLS indexes kept over " << rounds << " rounds";
  std::printf("%d rounds on one thread in %.1f s; committed private memory %zu -> %zu KB\n",
              rounds, seconds, memoryBefore >> 10, CommittedPrivateBytes() >> 10);
}

// What the DLL takes from the host's heap when it loads (the C++ run time's emergency
// exception pool among it) goes back when it unloads: 200 rounds that kept 73 KB each
// would hold 14 MB.
TEST_F(DllLifeCycle, LoadAndUnloadKeepNoMemory) {
  HMODULE first = ::LoadLibraryW(dll_.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(::FreeLibrary(first));
  const size_t before = CommittedPrivateBytes();
  for (int i = 0; i < 200; ++i) {
    HMODULE module = ::LoadLibraryW(dll_.c_str());
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(::FreeLibrary(module));
  }
  const size_t after = CommittedPrivateBytes();
  EXPECT_LT(after, before + (size_t{1} << 20)) << before << " -> " << after << " bytes";
}

TEST_F(DllLifeCycle, RoundsOnThreadsThatEnd) {
  const int rounds = Rounds();
  const DWORD before = FirstFreeTlsIndex();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    Round r{&dll_, &downloads_, i, {}};
    ASSERT_TRUE(OnThreadThatEnds(RoundThread, &r, 60000)) << "round " << i << "'s thread hangs";
    ASSERT_EQ(r.failure, "") << "round " << i;
    ASSERT_TRUE(UnmappedSoon()) << "still mapped after round " << i;
    // A LoadLibraryW on another thread goes on working.
    HMODULE probe = ::LoadLibraryW(dll_.c_str());
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(::FreeLibrary(probe));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(FirstFreeTlsIndex(), before) << "TLS indexes kept over " << rounds << " rounds";
  std::printf("%d rounds on threads that end in %.1f s\n", rounds, seconds);
}

struct Calls {
  HMODULE module;
  Downloads* downloads;
  std::string failure;
};

DWORD WINAPI CallThread(void* calls) {
  Calls& c = *static_cast<Calls*>(calls);
  c.failure = c.downloads->CallEach(c.module);
  return 0;
}

// The DLL stays loaded while threads that called it end; it is called again afterwards and
// then leaves the process.
TEST_F(DllLifeCycle, CallersEndWhileTheDllStaysLoaded) {
  HMODULE module = ::LoadLibraryW(dll_.c_str());
  ASSERT_NE(module, nullptr);
  for (int i = 0; i < 20; ++i) {
    Calls c{module, &downloads_, {}};
    ASSERT_TRUE(OnThreadThatEnds(CallThread, &c, 60000)) << "caller " << i << " hangs";
    EXPECT_EQ(c.failure, "") << "caller " << i;
  }
  EXPECT_EQ(downloads_.CallEach(module), "");
  ASSERT_TRUE(::FreeLibrary(module));
  EXPECT_TRUE(UnmappedSoon());
}

struct HostLoad {
  std::wstring path;
  HMODULE module = nullptr;
};

DWORD WINAPI LoadHost(void* load) {
  HostLoad& h = *static_cast<HostLoad*>(load);
  h.module = ::LoadLibraryExW(h.path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return 0;
}

// A BitTorrent migration from a host DLL's DllMain, with a torrent whose info dictionary is
// large enough (2.4 MB of piece hashes) that the call hands its digest to a thread: that
// thread cannot begin while the loader lock is held, and the call must not wait for it.
TEST(DllUnderLoaderLock, CallFromDllMainEnds) {
  // The host DLL is built beside QVReImport.dll.
  std::wstring host = WindowsPath("QV_WINDOWS_DLL");
  ASSERT_FALSE(host.empty()) << "QV_WINDOWS_DLL is not set";
  host = host.substr(0, host.rfind(L'\\') + 1) + L"test_windows_loader_lock_host.dll";
  TempDir dir;
  constexpr int64_t kPieces = 120000;
  constexpr int64_t kPieceLength = 16384;
  qv::writers::TorrentRecipe desc;
  desc.name = "big.bin";
  desc.pieceLength = kPieceLength;
  desc.length = kPieces * kPieceLength;
  const qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(desc);
  ASSERT_GT(torrent.infoLength, size_t{2} << 20);
  qv::writers::BtDownloadLayout layout;
  layout.torrentPath = dir.path() / "t.torrent";
  layout.torrentBytes = torrent.bytes;
  layout.configDir = dir.path() / "cfg";
  qv::writers::BtConfig cfg;
  cfg.totalSize = static_cast<uint64_t>(desc.length);
  cfg.bitCount = static_cast<uint32_t>(kPieces);
  layout.cfgBytes = qv::writers::WriteBtConfig(cfg);
  ASSERT_TRUE(qv::writers::WriteBtDownload(layout, torrent.infoOffset, torrent.infoLength));
  qv::test::WriteFile(dir.path() / "big.bin.bt.np", "data");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QV_HOST_TASK", (dir.path() / "big.bin.bt.np").c_str()));
  ASSERT_TRUE(::SetEnvironmentVariableW(
      L"QV_HOST_CONFIG", (layout.configDir.wstring() + L"\\").c_str()));

  HostLoad load{host};
  const auto start = std::chrono::steady_clock::now();
  HANDLE thread = ::CreateThread(nullptr, 0, LoadHost, &load, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  if (::WaitForSingleObject(thread, 120000) != WAIT_OBJECT_0) {
    // The loader lock stays taken for good: the process cannot even end normally.
    std::fprintf(stderr, "the call from DllMain did not end within 120 s\n");
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  ::CloseHandle(thread);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(load.module, nullptr) << "the host DLL did not load";
  auto* result = reinterpret_cast<int32_t*>(
      reinterpret_cast<void*>(::GetProcAddress(load.module, "HostResult")));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(qv::test::Exists(dir.path() / "big.bin.bt.qvnp"));
  EXPECT_TRUE(::FreeLibrary(load.module));
  EXPECT_TRUE(UnmappedSoon());
  std::printf("the call from DllMain took %.2f s\n", seconds);
  ::SetEnvironmentVariableW(L"QV_HOST_TASK", nullptr);
  ::SetEnvironmentVariableW(L"QV_HOST_CONFIG", nullptr);
}

}  // namespace
}  // namespace qv::test
