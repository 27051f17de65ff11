// Migrations through QVReImport.dll while other programs hold the download's files, and
// with a read-only legacy configuration, as Windows (and Wine) enforce them: a delete is
// refused for a read-only file and for one held open without FILE_SHARE_DELETE, and a
// rename over a file held that way is refused.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/http_sample.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A CRT reader's open ("rb"): read and write shared, delete not.
HANDLE OpenAsReader(const fs::path& p) {
  return ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// Holds a file open from now on; released after releaseAfterMs by another thread, or
// only when the object goes (a negative delay).
class Reader {
 public:
  Reader(const fs::path& p, int releaseAfterMs) : handle_(OpenAsReader(p)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << p;
    if (releaseAfterMs >= 0) {
      releaser_ = std::thread([this, releaseAfterMs] {
        ::Sleep(static_cast<DWORD>(releaseAfterMs));
        Release();
      });
    }
  }
  ~Reader() {
    if (releaser_.joinable()) releaser_.join();
    Release();
  }
  void Release() {
    HANDLE h = ::InterlockedExchangePointer(&handle_, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }

 private:
  HANDLE handle_;
  std::thread releaser_;
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Download {
  fs::path temp, moved, cfg, context;
};

Download Lay(const fs::path& dir) {
  qv::writers::HttpSample sample;
  EXPECT_TRUE(
      qv::writers::WriteHttpSample(dir, "a.zip", qv::writers::RealisticHttpConfig(), sample, 4096));
  return {sample.tempPath, dir / "a.zip.qvnp", sample.cfgPath, dir / "a.zip.qvnp.cfg"};
}

// A context file that an interrupted write of the engine left cut short: not complete, so
// the migration writes its own over it, and has to wait while a reader holds it.
TEST(HeldFiles, ContextFileHeldByAReader) {
  for (int releaseAfterMs : {300, -1}) {
    SCOPED_TRACE(releaseAfterMs);
    qv::test::TempDir dir;
    const Download d = Lay(dir.path());
    qv::test::WriteFile(d.context, std::string("QDLCTX\0\0cut short", 17));
    int32_t code = -1;
    {
      Reader reader(d.context, releaseAfterMs);
      code = qv::test::CallV2(U16(d.temp), u"").code;
    }
    if (releaseAfterMs >= 0) {
      EXPECT_EQ(code, 0);
      EXPECT_FALSE(qv::test::Exists(d.cfg));
      EXPECT_GT(qv::test::ReadFile(d.context).size(), 36u);
    } else {
      // Held for longer than the call waits: the write fails and nothing is lost; the data
      // file is already under its new name, as after any failed write.
      EXPECT_EQ(code, 4);
      EXPECT_EQ(qv::test::ReadFile(d.context).size(), 17u);
      EXPECT_EQ(Names(dir.path()),
                (std::vector<std::string>{"a.zip.np.cfg", "a.zip.qvnp", "a.zip.qvnp.cfg"}));
      EXPECT_EQ(qv::test::CallV2(U16(d.temp), u"").code, 0);
      EXPECT_FALSE(qv::test::Exists(d.cfg));
    }
  }
}

// The legacy configuration cannot be deleted at once: read-only, or held by a reader for
// a moment or for longer than the call waits. A configuration left behind is stale: the
// next call deletes it and keeps the context file as it stands.
TEST(HeldFiles, LegacyConfigurationThatResistsDeletion) {
  struct Case {
    const char* name;
    std::function<void(const Download&)> before;
    int releaseAfterMs;  // a reader of the configuration; < -1: none
    bool deletedByTheFirstCall;
  } cases[] = {
      {"ReadOnly",
       [](const Download& d) {
         ASSERT_TRUE(::SetFileAttributesW(d.cfg.c_str(), FILE_ATTRIBUTE_READONLY));
       },
       -2, true},
      {"HeldForAMoment", [](const Download&) {}, 300, true},
      {"HeldForLonger", [](const Download&) {}, -1, false},
      {"ReadOnlyAndHeldForLonger",
       [](const Download& d) {
         ASSERT_TRUE(::SetFileAttributesW(d.cfg.c_str(), FILE_ATTRIBUTE_READONLY));
       },
       -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir dir;
    const Download d = Lay(dir.path());
    c.before(d);
    int32_t code = -1;
    {
      std::optional<Reader> reader;
      if (c.releaseAfterMs >= -1) reader.emplace(d.cfg, c.releaseAfterMs);
      code = qv::test::CallV2(U16(d.temp), u"").code;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(qv::test::Exists(d.cfg), !c.deletedByTheFirstCall);
    const std::vector<uint8_t> context = qv::test::ReadFile(d.context);
    if (!c.deletedByTheFirstCall) {
      // A configuration that stays keeps its attributes.
      const DWORD attributes = ::GetFileAttributesW(d.cfg.c_str());
      EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0,
                std::string(c.name).find("ReadOnly") == 0);
      const qv::test::V2Result again = qv::test::CallV2(U16(d.temp), u"");
      EXPECT_EQ(again.code, 0);
      EXPECT_EQ(again.taskType, 1u);
      EXPECT_FALSE(qv::test::Exists(d.cfg));
      EXPECT_EQ(qv::test::ReadFile(d.context), context);
    }
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.zip.qvnp", "a.zip.qvnp.cfg"}));
  }
}

}  // namespace

}  // namespace qv::test
