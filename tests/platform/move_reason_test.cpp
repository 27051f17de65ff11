// A move that says why it did not happen, and a look for names that are not there: both
// decide whether the commit may skip a temporary file, so a wrong "missing" would strand
// a file's data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "support/invariant_harness.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::platform::MoveNoReplaceWithReason;
using qv::platform::MoveOutcome;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

enum class Entry { kNone, kFile, kFolder };

void Lay(const fs::path& p, Entry e, const std::string& content) {
  if (e == Entry::kFile) WriteFile(p, content);
  if (e == Entry::kFolder) fs::create_directories(p);
}

struct Case {
  const char* name;
  Entry source;
  Entry target;
  // Which outcomes are right: a missing source beside an existing target may be named
  // either way, and the commit skips the entry for both.
  std::set<MoveOutcome> expected;
};

const Case kCases[] = {
    {"FileToFreeName", Entry::kFile, Entry::kNone, {MoveOutcome::kMoved}},
    {"NoSourceFreeName", Entry::kNone, Entry::kNone, {MoveOutcome::kSourceMissing}},
    {"FileOntoFile", Entry::kFile, Entry::kFile, {MoveOutcome::kTargetExists}},
    {"NoSourceOntoFile",
     Entry::kNone,
     Entry::kFile,
     {MoveOutcome::kSourceMissing, MoveOutcome::kTargetExists}},
#if !defined(_WIN32)
    // Windows refuses a file onto a folder for other reasons than the name being taken.
    {"FileOntoFolder", Entry::kFile, Entry::kFolder, {MoveOutcome::kTargetExists}},
#endif
};

// The move that flushes its folder at once and the one that leaves that to a later
// FlushFolder must agree on every outcome.
using MoveFn = MoveOutcome (*)(const std::u16string&, const std::u16string&);
const MoveFn kMoves[] = {&MoveNoReplaceWithReason, &qv::platform::MoveNoReplaceUnflushed};

class MoveReasonTest : public testing::TestWithParam<Case> {
 protected:
  void TearDown() override { qv::platform::fault::Reset(); }
  void Check(MoveFn move);
};

TEST_P(MoveReasonTest, ReasonAndFilesAgree) {
  for (MoveFn move : kMoves) {
    SCOPED_TRACE(move == kMoves[0] ? "flushed" : "unflushed");
    Check(move);
  }
}

void MoveReasonTest::Check(MoveFn move) {
  const Case& c = GetParam();
  TempDir dir;
  const fs::path from = dir / "a.bin.bt.np", to = dir / "a.bin.bt.qvnp";
  Lay(from, c.source, "old");
  Lay(to, c.target, "new");

  const MoveOutcome got = move(U16(from), U16(to));
  EXPECT_TRUE(c.expected.count(got)) << static_cast<int>(got);

  if (got == MoveOutcome::kMoved) {
    EXPECT_FALSE(Exists(from));
    EXPECT_EQ(ReadFile(to), Bytes("old"));
    return;
  }
  // A move that did not happen changed nothing.
  EXPECT_EQ(fs::exists(from), c.source != Entry::kNone);
  if (c.source == Entry::kFile) {
    EXPECT_EQ(ReadFile(from), Bytes("old"));
  }
  switch (c.target) {
    case Entry::kFile:
      EXPECT_EQ(ReadFile(to), Bytes("new"));
      break;
    case Entry::kFolder:
      EXPECT_TRUE(fs::is_directory(to));
      break;
    case Entry::kNone:
      EXPECT_FALSE(fs::exists(to));
      break;
  }
}

TEST(FlushFolder, FlushesFoldersAndHonoursTheSeam) {
  TempDir dir;
  EXPECT_TRUE(qv::platform::FlushFolder(U16(dir.path())));
  EXPECT_TRUE(
      qv::platform::FlushFolder(U16(dir.path()) + std::u16string(1, qv::platform::kSeparator)));
  EXPECT_TRUE(qv::platform::FlushFolder(u""));
  qv::platform::fault::FailAt(1);
  EXPECT_FALSE(qv::platform::FlushFolder(U16(dir.path())));
  qv::platform::fault::Reset();
  // A folder moved into that is gone has lost what was moved.
  EXPECT_FALSE(qv::platform::FlushFolder(U16(dir / "absent")));
}

INSTANTIATE_TEST_SUITE_P(Platform, MoveReasonTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both names in one folder that does not exist: nothing of the source's name is there.
TEST(MoveReason, MissingFolderIsAMissingSource) {
  TempDir dir;
  const fs::path sub = dir / "absent";
  EXPECT_EQ(MoveNoReplaceWithReason(U16(sub / "a.bt.np"), U16(sub / "a.bt.qvnp")),
            MoveOutcome::kSourceMissing);
  EXPECT_FALSE(fs::exists(sub));
}

// A file that is there but cannot be moved must never read as missing: a target whose
// folder does not exist, and names the system cannot hold.
TEST(MoveReason, OtherFailuresAreFailures) {
  TempDir dir;
  const fs::path from = dir / "here.bin";
  WriteFile(from, std::string("data"));
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), U16(dir / "absent" / "here.bin")),
            MoveOutcome::kFailed);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), u""), MoveOutcome::kFailed);
  EXPECT_EQ(MoveNoReplaceWithReason(u"", U16(dir / "x")), MoveOutcome::kFailed);
  EXPECT_EQ(ReadFile(from), Bytes("data"));
}

TEST(MoveReason, SeamFailsTheMoveOnceAndOnlyOnce) {
  TempDir dir;
  const fs::path from = dir / "a.np", to = dir / "a.qvnp";
  WriteFile(from, std::string("x"));
  qv::platform::fault::FailAt(1);
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kFailed);
  EXPECT_EQ(qv::platform::fault::Count(), 1u);
  EXPECT_TRUE(Exists(from));
  EXPECT_FALSE(Exists(to));
  // The next call is not armed: it consults the seam once more and moves.
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kMoved);
  EXPECT_EQ(qv::platform::fault::Count(), 2u);
  qv::platform::fault::Reset();
  // The plain move is the same call: one consultation, true only when moved.
  qv::platform::fault::FailAt(1);
  EXPECT_FALSE(qv::platform::MoveNoReplace(U16(to), U16(from)));
  EXPECT_EQ(qv::platform::fault::Count(), 1u);
  qv::platform::fault::Reset();
  EXPECT_TRUE(qv::platform::MoveNoReplace(U16(to), U16(from)));
  EXPECT_FALSE(qv::platform::MoveNoReplace(U16(to), U16(from)));
}

// The look that lets the moves skip a folder: true only when the system says nothing of
// the name is there.
TEST(IsAbsent, TrueOnlyWhenTheSystemFindsNothing) {
  TempDir dir;
  WriteFile(dir / "file", std::string("f"));
  fs::create_directories(dir / "folder");
  struct Row {
    std::u16string path;
    bool absent;
  };
  const Row rows[] = {
    {U16(dir / "nothing"), true},
    {U16(dir / "no" / "folder" / "either"), true},
    {U16(dir / "file"), false},
    {U16(dir / "folder"), false},
    {u"", false},
#if defined(_WIN32)
    // The system would look for "nothing" instead: no claim about these exact names.
    {U16(dir / "nothing") + u".", false},
    {U16(dir / "nothing") + u" ", false},
#endif
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qv::platform::IsAbsent(r.path), r.absent) << qv::test::U8(r.path);
  }
  qv::platform::fault::FailAt(1);
  EXPECT_FALSE(qv::platform::IsAbsent(U16(dir / "nothing")));
  EXPECT_EQ(qv::platform::fault::Count(), 1u);
  qv::platform::fault::Reset();
}

#if !defined(_WIN32)
// Across file systems the data is copied and the source removed; the reasons must hold
// on that road too. Runs only where a second file system is at hand.
TEST(MoveReason, AcrossFileSystems) {
  TempDir dir;
  const fs::path other =
      fs::path("/dev/shm") / ("qv-move-reason-" + dir.path().filename().string());
  std::error_code ec;
  fs::create_directories(other, ec);
  if (ec) GTEST_SKIP() << "no second file system";
  WriteFile(dir / "probe", std::string("p"));
  fs::rename(dir / "probe", other / "probe", ec);
  const bool crosses = ec == std::errc::cross_device_link;
  fs::remove(other / "probe", ec);
  if (!crosses) {
    fs::remove_all(other, ec);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }

  const fs::path from = dir / "f.bt.np", to = other / "f.bt.qvnp";
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kSourceMissing);
  WriteFile(from, std::string(100000, 'z'));
  WriteFile(to, std::string("taken"));
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kTargetExists);
  EXPECT_EQ(ReadFile(to), Bytes("taken"));
  EXPECT_TRUE(Exists(from));
  fs::remove(to);
  EXPECT_EQ(MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kMoved);
  EXPECT_EQ(ReadFile(to), Bytes(std::string(100000, 'z')));
  EXPECT_FALSE(Exists(from));
  // A source that is there but is not a file cannot be copied: a failure, not missing.
  fs::create_directories(dir / "d.bt.np");
  EXPECT_EQ(MoveNoReplaceWithReason(U16(dir / "d.bt.np"), U16(other / "d.bt.qvnp")),
            MoveOutcome::kFailed);
  // Nor can a FIFO (it put where a file was just seen): the copy must not wait for a
  // writer. A writer is opened only to free a copy that waits.
  ASSERT_TRUE(qv::test::MakeFifo(dir / "p.bt.np"));
  auto fifoMove = std::async(std::launch::async, [&] {
    return MoveNoReplaceWithReason(U16(dir / "p.bt.np"), U16(other / "p.bt.qvnp"));
  });
  if (fifoMove.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the copy waits on a FIFO";
    std::ofstream writer(dir / "p.bt.np");
  }
  EXPECT_EQ(fifoMove.get(), MoveOutcome::kFailed);
  EXPECT_FALSE(Exists(other / "p.bt.qvnp"));
  // A link is moved as itself by a rename; a copy would take its target's data and
  // remove only the link.
  WriteFile(dir / "real", std::string("someone's"));
  fs::create_symlink(dir / "real", dir / "l.bt.np");
  EXPECT_EQ(MoveNoReplaceWithReason(U16(dir / "l.bt.np"), U16(other / "l.bt.qvnp")),
            MoveOutcome::kFailed);
  EXPECT_TRUE(fs::is_symlink(dir / "l.bt.np"));
  EXPECT_FALSE(Exists(other / "l.bt.qvnp"));
  EXPECT_EQ(ReadFile(dir / "real"), Bytes("someone's"));
  fs::remove_all(other, ec);
}
#endif

}  // namespace

}  // namespace qv::test
