// QVReImport.dll as a host uses it: loaded with LoadLibraryW, its functions resolved by
// name and by ordinal, downloads migrated on drive C: with Windows paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qvreimport.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
// The support overloads beside the one below for string literals.
using qv::test::U16;

using ImportFn = decltype(&QVReImport);
using ImportV2Fn = decltype(&QVReImport_V2);
using FreeFn = decltype(&QVReImport_V2_Free);

// The DLL of this build. CTest hands over its Unix path; Wine shows the Unix root as
// drive Z:, so the Windows form is Z: and the path with backslashes.
std::wstring BuiltDll() {
  const char* env = std::getenv("QV_WINDOWS_DLL");
  std::string path = env ? env : "";
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return std::wstring(path.begin(), path.end());
}

template <class Fn>
Fn Resolve(HMODULE module, const char* nameOrOrdinal) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, nameOrOrdinal)));
}

std::u16string U16(const char* utf8) {
  return qv::test::U16(std::string(utf8));
}

std::wstring W(const std::u16string& s) {
  return std::wstring(s.begin(), s.end());
}
const wchar_t* C(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

class DllLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring path = BuiltDll();
    ASSERT_FALSE(path.empty()) << "QV_WINDOWS_DLL is not set";
    module_ = ::LoadLibraryW(path.c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibraryW failed: " << ::GetLastError();
    // Resolved by ordinal, the way the compatibility table of the host does it.
    import_ = Resolve<ImportFn>(module_, MAKEINTRESOURCEA(1));
    importV2_ = Resolve<ImportV2Fn>(module_, MAKEINTRESOURCEA(2));
    free_ = Resolve<FreeFn>(module_, MAKEINTRESOURCEA(3));
    ASSERT_TRUE(import_ && importV2_ && free_);
  }
  void TearDown() override {
    if (module_) {
      EXPECT_TRUE(::FreeLibrary(module_));
    }
  }

  HMODULE module_ = nullptr;
  ImportFn import_ = nullptr;
  ImportV2Fn importV2_ = nullptr;
  FreeFn free_ = nullptr;
};

TEST_F(DllLoadTest, NamesAndOrdinalsResolveToTheSameFunctions) {
  struct Case {
    const char* name;
    WORD ordinal;
  } cases[] = {{"QVReImport", 1}, {"QVReImport_V2", 2}, {"QVReImport_V2_Free", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FARPROC byName = ::GetProcAddress(module_, c.name);
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, ::GetProcAddress(module_, MAKEINTRESOURCEA(c.ordinal)));
  }
  // Nothing else: no fourth ordinal, no decorated or internal names.
  for (const char* name : {"DllMain", "_QVReImport", "QVReImport@28", "qvreimport"}) {
    EXPECT_EQ(::GetProcAddress(module_, name), nullptr) << name;
  }
  EXPECT_EQ(::GetProcAddress(module_, MAKEINTRESOURCEA(4)), nullptr);
  EXPECT_EQ(::GetProcAddress(module_, MAKEINTRESOURCEA(0)), nullptr);
}

// A host may keep its plug-ins in a folder whose name only the wide API can spell.
TEST_F(DllLoadTest, LoadsFromNonAsciiFolder) {
  TempDir dir;
  fs::path folder = dir.path() / fs::path(U16("插件 ü"));
  fs::create_directories(folder);
  fs::path copy = folder / "QVReImport.dll";
  ASSERT_TRUE(::CopyFileW(BuiltDll().c_str(), copy.c_str(), TRUE));
  HMODULE second = ::LoadLibraryW(copy.c_str());
  ASSERT_NE(second, nullptr) << ::GetLastError();
  EXPECT_NE(::GetProcAddress(second, "QVReImport_V2"), nullptr);
  wchar_t loaded[1024] = {};
  ASSERT_GT(::GetModuleFileNameW(second, loaded, 1024), 0u);
  EXPECT_EQ(fs::equivalent(fs::path(loaded), copy), true);
  EXPECT_TRUE(::FreeLibrary(second));
}

TEST_F(DllLoadTest, MigratesHttpDownloadOnDriveC) {
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(U16("下载 ü"));
  qv::writers::HttpConfig cfg;
  cfg.url = "http://example.com/files/电影.zip";
  qv::writers::HttpSample sample;
  ASSERT_TRUE(qv::writers::WriteHttpSample(folder, "电影 ü.zip", cfg, sample, 4096));
  const std::u16string temp = U16(sample.tempPath);
  ASSERT_EQ(temp.substr(1, 2), u":\\");  // a drive path written with backslashes
  const std::string data = qv::writers::SampleTempContent(4096);

  ReImportResult* record = nullptr;
  ASSERT_EQ(importV2_(C(temp), L"", &record), 0);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->taskType, 1u);
  ASSERT_NE(record->link, nullptr);
  EXPECT_EQ(std::wstring(record->link), W(U16(cfg.url)));
  EXPECT_EQ(record->torrentPath, nullptr);
  free_(record);

  const fs::path moved = folder / fs::path(U16("电影 ü.zip.qvnp"));
  EXPECT_EQ(qv::test::ReadFile(moved), std::vector<uint8_t>(data.begin(), data.end()));
  EXPECT_TRUE(qv::test::Exists(folder / fs::path(U16("电影 ü.zip.qvnp.cfg"))));
  EXPECT_FALSE(qv::test::Exists(sample.tempPath));
  // Its name is outside the ANSI code page, so only a delete by wide name removes it.
  EXPECT_FALSE(qv::test::Exists(sample.cfgPath));

  // Called again under the current name, through the first export: the same answers.
  uint32_t type = 0;
  wchar_t link[512];
  wchar_t torrent[8] = {L'x'};
  int32_t linkLength = 512, torrentLength = 8;
  ASSERT_EQ(import_(C(U16(moved)), nullptr, &type, link, &linkLength, torrent, &torrentLength), 0);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(std::wstring(link), W(U16(cfg.url)));
  EXPECT_EQ(linkLength, static_cast<int32_t>(W(U16(cfg.url)).size()));
  EXPECT_EQ(torrent[0], L'\0');
  EXPECT_EQ(torrentLength, 0);
}

// The torrent lookup takes the task's file name after the last backslash only: the same
// download named with slashes has no file name to look for.
TEST_F(DllLoadTest, TaskFileNameNeedsBackslashes) {
  TempDir dir;
  const fs::path movie = dir.path() / "movie";
  fs::create_directories(movie);
  qv::writers::TorrentRecipe desc;
  desc.name = "y.bin";
  desc.length = 1000;
  qv::test::WriteFile(movie / "m.torrent", qv::writers::BuildTorrent(desc).bytes);
  qv::test::WriteFile(movie / "y.bin.bt.np", "data");
  const std::u16string backslashed = U16(movie / "y.bin.bt.np");
  std::u16string slashed = backslashed;
  for (char16_t& c : slashed) {
    if (c == u'\\') c = u'/';
  }
  const std::u16string cfgDir = U16(dir.path() / "cfg") + u"\\";

  ReImportResult* record = nullptr;
  // Found, but there is no configuration under its info-hash.
  EXPECT_EQ(importV2_(C(backslashed), C(cfgDir), &record), QVREIMPORT_NO_TASK);
  free_(record);
  record = nullptr;
  EXPECT_EQ(importV2_(C(slashed), C(cfgDir), &record), QVREIMPORT_TORRENT_NOT_FOUND);
  free_(record);
  EXPECT_TRUE(qv::test::Exists(movie / "y.bin.bt.np"));
}

TEST_F(DllLoadTest, MissingArgumentsAndUnknownPaths) {
  ReImportResult* record = reinterpret_cast<ReImportResult*>(1);
  EXPECT_EQ(importV2_(nullptr, L"", &record), QVREIMPORT_NO_TASK);
  EXPECT_EQ(record, reinterpret_cast<ReImportResult*>(1));
  EXPECT_EQ(importV2_(L"C:\\nowhere\\a.zip.np", nullptr, &record), QVREIMPORT_NO_TASK);
  uint32_t type = 77;
  EXPECT_EQ(import_(nullptr, nullptr, &type, nullptr, nullptr, nullptr, nullptr),
            QVREIMPORT_NO_TASK);
  EXPECT_EQ(import_(L"C:\\nowhere\\a.zip.np", nullptr, &type, nullptr, nullptr, nullptr, nullptr),
            QVREIMPORT_NO_TASK);
  EXPECT_EQ(type, 77u);

  record = nullptr;
  EXPECT_EQ(importV2_(L"C:\\nowhere\\a.zip.np", L"", &record), QVREIMPORT_NO_TASK);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->taskType, 0u);
  EXPECT_EQ(record->link, nullptr);
  EXPECT_EQ(record->httpFlag, 0xFFFFFFFFu);
  free_(record);
  free_(nullptr);
}

// A host may unload the DLL between migrations and load it again: the call slot goes with
// the module and comes back with it, and each call makes its detector anew. Each round migrates a
// torrent whose undeclared name is not ASCII, so the detector is created and asked.
TEST(DllReload, UnloadAndLoadAgain) {
  const std::wstring path = BuiltDll();
  ASSERT_FALSE(path.empty()) << "QV_WINDOWS_DLL is not set";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    qv::writers::TorrentRecipe desc;
    desc.name = "\xE9t\xE9.bin";  // "été.bin" in code page 1252, the ANSI code page here
    desc.length = 3000;
    const qv::writers::BuiltTorrent torrent = qv::writers::BuildTorrent(desc);
    qv::writers::BtDownloadLayout layout;
    layout.torrentPath = dir.path() / "t.torrent";
    layout.torrentBytes = torrent.bytes;
    layout.configDir = dir.path() / "cfg";
    qv::writers::BtConfig cfg;
    cfg.totalSize = 3000;
    cfg.bitCount = 1;
    layout.cfgBytes = qv::writers::WriteBtConfig(cfg);
    ASSERT_TRUE(qv::writers::WriteBtDownload(layout, torrent.infoOffset, torrent.infoLength));
    const fs::path temp = dir.path() / fs::path(u"\u00E9t\u00E9.bin.bt.np");
    qv::test::WriteFile(temp, "data");

    HMODULE module = ::LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto importV2 = Resolve<ImportV2Fn>(module, "QVReImport_V2");
    auto release = Resolve<FreeFn>(module, "QVReImport_V2_Free");
    ASSERT_TRUE(importV2 && release);
    ReImportResult* record = nullptr;
    EXPECT_EQ(importV2(C(U16(temp)), C(U16(layout.configDir)), &record), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->taskType, 3u);
    release(record);
    EXPECT_TRUE(qv::test::Exists(dir.path() / fs::path(u"\u00E9t\u00E9.bin.bt.qvnp")));
    ASSERT_TRUE(::FreeLibrary(module));
    EXPECT_EQ(::GetModuleHandleW(L"QVReImport.dll"), nullptr) << "still loaded";
  }
}

}  // namespace

}  // namespace qv::test
