// The backup folder's lock and the hard link rollback gives a name back with: a lock that
// another holder does not see, or one taken on something planted at its name, would let
// a rollback work on a journal still being written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform_tool/files.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::platform::FileLock;
using Outcome = qv::platform::FileLock::Outcome;

TEST(FileLock, IsHeldUntilItsHolderGoes) {
  TempDir dir;
  const std::u16string name = U16(dir / "lock");
  {
    FileLock first, second;
    ASSERT_EQ(FileLock::Take(name, first), Outcome::kLocked);
    EXPECT_TRUE(first);
    EXPECT_EQ(FileLock::Take(name, second), Outcome::kHeld);
    EXPECT_FALSE(second);
    // Moved, the lock goes with it and is still held.
    FileLock moved = std::move(first);
    EXPECT_EQ(FileLock::Take(name, second), Outcome::kHeld);
  }
  FileLock again;
  EXPECT_EQ(FileLock::Take(name, again), Outcome::kLocked);
  EXPECT_TRUE(Exists(dir / "lock"));
}

TEST(FileLock, TakesOnlyARegularFileOfItsOwn) {
  struct Case {
    const char* name;
    const char* at;                            // the lock's name in the folder
    std::function<void(const fs::path&)> lay;  // what stands at the name first
    Outcome expected;
  };
  std::vector<Case> cases = {
      {"nothing", "lock", [](const fs::path&) {}, Outcome::kLocked},
      {"a file", "lock", [](const fs::path& p) { WriteFile(p, std::string("x")); },
       Outcome::kLocked},
      {"a folder", "lock", [](const fs::path& p) { fs::create_directory(p); }, Outcome::kFailed},
      {"a missing folder on the way", "missing/lock", [](const fs::path&) {}, Outcome::kFailed},
  };
#if !defined(_WIN32)
  cases.push_back({"a FIFO", "lock",
                   [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                   Outcome::kFailed});
  cases.push_back({"a link to a file", "lock",
                   [](const fs::path& p) {
                     WriteFile(p.parent_path() / "target", std::string("x"));
                     fs::create_symlink(p.parent_path() / "target", p);
                   },
                   Outcome::kFailed});
#endif
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path name = dir / c.at;
    c.lay(name);
    FileLock lock;
    EXPECT_EQ(FileLock::Take(U16(name), lock), c.expected) << c.name;
    EXPECT_EQ(static_cast<bool>(lock), c.expected == Outcome::kLocked) << c.name;
  }
}

TEST(AddHardLink, GivesTheFileASecondNameAndNeverReplaces) {
  TempDir dir;
  WriteFile(dir / "data.np", std::string("bytes"));
  ASSERT_TRUE(qv::platform::AddHardLink(U16(dir / "data.np"), U16(dir / "data.qvnp")));
  EXPECT_TRUE(fs::equivalent(dir / "data.np", dir / "data.qvnp"));

  WriteFile(dir / "other", std::string("mine"));
  EXPECT_FALSE(qv::platform::AddHardLink(U16(dir / "data.np"), U16(dir / "other")));
  EXPECT_EQ(ReadFile(dir / "other"), std::vector<uint8_t>({'m', 'i', 'n', 'e'}));
  EXPECT_FALSE(qv::platform::AddHardLink(U16(dir / "missing"), U16(dir / "new")));
  EXPECT_FALSE(Exists(dir / "new"));
}

}  // namespace
}  // namespace qv::test
