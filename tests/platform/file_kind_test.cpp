// What lies at a name, and which entries the reads accept: the commit moves only what
// NodeAt calls a regular file, and every read takes only a regular file without waiting
// on anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/invariant_harness.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::platform::NodeKind;

struct KindCase {
  const char* name;
  // Lays the entry at p; false when this system cannot make it.
  std::function<bool(const fs::path& dir, const fs::path& p)> lay;
  NodeKind kind;
  bool readable;  // File::Open and ReadFileShared accept it
};

bool Symlink(const fs::path& target, const fs::path& p, bool folder = false) {
  std::error_code ec;
  if (folder) {
    fs::create_directory_symlink(target, p, ec);
  } else {
    fs::create_symlink(target, p, ec);
  }
  return !ec;
}

const KindCase kKinds[] = {
    {"RegularFile",
     [](const fs::path&, const fs::path& p) {
       qv::test::WriteFile(p, std::string("data"));
       return true;
     },
     NodeKind::kRegular, true},
    {"Missing", [](const fs::path&, const fs::path&) { return true; }, NodeKind::kMissing, false},
    {"UnderAFileInsteadOfAFolder",
     [](const fs::path& dir, const fs::path&) {
       qv::test::WriteFile(dir / "plain", std::string("a file"));
       return true;
     },
     NodeKind::kMissing, false},
    {"Folder",
     [](const fs::path&, const fs::path& p) {
       fs::create_directories(p);
       return true;
     },
     NodeKind::kOther, false},
    {"Fifo", [](const fs::path&, const fs::path& p) { return qv::test::MakeFifo(p); },
     NodeKind::kOther, false},
    {"Socket", [](const fs::path&, const fs::path& p) { return qv::test::MakeSocket(p); },
     NodeKind::kOther, false},
    // A link is itself to the look, and followed by a read.
    {"LinkToAFile",
     [](const fs::path& dir, const fs::path& p) {
       qv::test::WriteFile(dir / "real", std::string("data"));
       return Symlink(dir / "real", p);
     },
     NodeKind::kOther, true},
    {"LinkToAFifo",
     [](const fs::path& dir, const fs::path& p) {
       return qv::test::MakeFifo(dir / "pipe") && Symlink(dir / "pipe", p);
     },
     NodeKind::kOther, false},
    {"LinkToAFolder",
     [](const fs::path& dir, const fs::path& p) {
       fs::create_directories(dir / "real");
       return Symlink(dir / "real", p, true);
     },
     NodeKind::kOther, false},
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

class FileKind : public testing::TestWithParam<KindCase> {};

TEST_P(FileKind, LookAndReadsAgree) {
  TempDir dir;
  const fs::path p = std::string(GetParam().name) == "UnderAFileInsteadOfAFolder"
                         ? dir / "plain" / "x.bin.bt.np"
                         : dir / "x.bin.bt.np";
  if (!GetParam().lay(dir.path(), p)) GTEST_SKIP() << "this system cannot make the entry";
  EXPECT_EQ(qv::platform::NodeAt(U16(p)), GetParam().kind);
  EXPECT_EQ(static_cast<bool>(qv::platform::File::Open(U16(p), qv::platform::File::Mode::kRead)),
            GetParam().readable);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(qv::platform::ReadFileShared(U16(p), 1u << 20, bytes), GetParam().readable);
  if (GetParam().readable) {
    EXPECT_EQ(bytes, std::vector<uint8_t>({'d', 'a', 't', 'a'}));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKind, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& i) {
                           return std::string(i.param.name);
                         });

// A file opened for writing is a regular file too: a FIFO without a reader is refused at
// once instead of waiting for one.
TEST(FileKind, WritesRefuseAFifo) {
  TempDir dir;
  if (!qv::test::MakeFifo(dir / "pipe")) GTEST_SKIP() << "no FIFOs here";
  EXPECT_FALSE(qv::platform::File::Open(U16(dir / "pipe"), qv::platform::File::Mode::kWrite));
  qv::platform::File f =
      qv::platform::File::Open(U16(dir / "new.bin"), qv::platform::File::Mode::kWrite);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.Write("abc", 3), 3u);
}

#if defined(_WIN32)
// The system finds a file in another case too; only the exact name is the file itself.
TEST(FileKind, AnotherCaseIsAnAlias) {
  TempDir dir;
  qv::test::WriteFile(dir / "a.bin.bt.np", std::string("data"));
  EXPECT_EQ(qv::platform::NodeAt(U16(dir / "A.BIN.bt.np")), NodeKind::kAliased);
  EXPECT_EQ(qv::platform::NodeAt(U16(dir / "a.bin.bt.np")), NodeKind::kRegular);
}

// A device name opens the device: the reads refuse anything that is not a disk file.
TEST(FileKind, ReadsRefuseADevice) {
  for (const std::u16string name : {u"NUL", u"CON"}) {
    EXPECT_FALSE(qv::platform::File::Open(name, qv::platform::File::Mode::kRead));
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(qv::platform::ReadFileShared(name, 1u << 20, bytes));
  }
}
#endif

#if !defined(_WIN32)
// A name longer than the file system holds names nothing; a path too long to pass to the
// system might still lead to a file, so the look is not sure of it.
TEST(FileKind, NameOverTheLimitIsMissingPathOverTheLimitIsUnknown) {
  TempDir dir;
  EXPECT_EQ(qv::platform::NodeAt(U16(dir / std::string(256, 'n'))), NodeKind::kMissing);
  EXPECT_EQ(qv::platform::NodeAt(U16(dir / std::string(256, 'n') / "x.bt.np")), NodeKind::kMissing);
  fs::path deep = dir.path();
  while (deep.native().size() < 4200) deep /= std::string(200, 'p');
  EXPECT_EQ(qv::platform::NodeAt(U16(deep / "x.bt.np")), NodeKind::kUnknown);
}
#endif

// Only a name the system reports absent is absent; a look that fails otherwise proves
// nothing (a call gives 1, "nothing to migrate", only on the first).
TEST(FileKind, FindEntryTellsAnAbsentNameFromAFailedLook) {
  using qv::platform::EntryKind;
  TempDir dir;
  qv::test::WriteFile(dir / "f", std::string("data"));
  fs::create_directories(dir / "d");
  struct Case {
    const char* name;
    fs::path path;
    EntryKind kind;
    bool failed;
  };
  std::vector<Case> cases = {
      {"File", dir / "f", EntryKind::kFile, false},
      {"Folder", dir / "d", EntryKind::kDirectory, false},
      {"Missing", dir / "missing", EntryKind::kNone, false},
      {"MissingFolderOnTheWay", dir / "gone" / "x", EntryKind::kNone, false},
      {"UnderAFile", dir / "f" / "x", EntryKind::kNone, false},
  };
#if !defined(_WIN32)
  fs::path deep = dir.path();
  while (deep.native().size() < 4200) deep /= std::string(200, 'p');
  fs::create_symlink("loop", dir / "loop");
  cases.push_back({"NameOverTheLimit", dir / std::string(256, 'n'), EntryKind::kNone, false});
  cases.push_back({"PathOverTheLimit", deep / "x", EntryKind::kNone, true});
  cases.push_back({"LinkLoop", dir / "loop", EntryKind::kNone, true});
#endif
  for (const Case& c : cases) {
    bool failed = !c.failed;
    EXPECT_EQ(qv::platform::FindEntry(U16(c.path), failed), c.kind) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
  }
  bool failed = false;
  qv::platform::fault::FailAt(1);
  EXPECT_EQ(qv::platform::FindEntry(U16(dir / "f"), failed), EntryKind::kNone);
  qv::platform::fault::Reset();
  EXPECT_TRUE(failed);
}

// Two names are one download's bytes only when they are one file or regular files of
// equal bytes; anything else at either name (a link, a FIFO, which is never waited on) is
// not, and neither is a comparison the seam fails.
TEST(FileKind, SameFileOrBytesOnlyForOneFileOrEqualBytes) {
  TempDir dir;
  const std::string big(300000, 'b');  // more than one block of the comparison
  std::string other = big;
  other[250000] = 'c';
  qv::test::WriteFile(dir / "a", big);
  qv::test::WriteFile(dir / "same", big);
  qv::test::WriteFile(dir / "other", other);
  qv::test::WriteFile(dir / "short", big.substr(1));
  std::error_code ec;
  fs::create_hard_link(dir / "a", dir / "link", ec);
  const bool hardLink = !ec;
  struct Case {
    const char* name;
    fs::path b;
    bool same;
  };
  std::vector<Case> cases = {
      {"EqualBytes", dir / "same", true},
      {"OtherBytes", dir / "other", false},
      {"OtherLength", dir / "short", false},
      {"Missing", dir / "missing", false},
      {"Folder", dir.path(), false},
  };
  if (hardLink) cases.push_back({"HardLink", dir / "link", true});
  if (Symlink(dir / "same", dir / "symlink")) cases.push_back({"SymbolicLink", dir / "symlink", false});
  if (qv::test::MakeFifo(dir / "fifo")) cases.push_back({"Fifo", dir / "fifo", false});
  for (const Case& c : cases) {
    EXPECT_EQ(qv::platform::SameFileOrBytes(U16(dir / "a"), U16(c.b)), c.same) << c.name;
    EXPECT_EQ(qv::platform::SameFileOrBytes(U16(c.b), U16(dir / "a")), c.same) << c.name;
  }
  qv::platform::fault::FailAt(1);
  EXPECT_FALSE(qv::platform::SameFileOrBytes(U16(dir / "a"), U16(dir / "same")));
  qv::platform::fault::Reset();
}

TEST(FileKind, TheSeamFailsTheLook) {
  TempDir dir;
  qv::test::WriteFile(dir / "f", std::string("data"));
  qv::platform::fault::FailAt(1);
  EXPECT_EQ(qv::platform::NodeAt(U16(dir / "f")), NodeKind::kUnknown);
  qv::platform::fault::Reset();
}

}  // namespace

}  // namespace qv::test
