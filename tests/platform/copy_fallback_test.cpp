// The move across volumes, forced onto one file system: a copy that fails or is stopped at
// any step must never leave a partial file under the source's name or the target's, and
// the next move of the same names must finish the work and clear our temporary files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_paths.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::platform::MoveOutcome;

// Several blocks of the copy, none alike, so that a copy cut at a block is visible.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(qv::test::U8(U16(e.path().filename())));
  std::sort(names.begin(), names.end());
  return names;
}

class CopyFallbackTest : public testing::Test {
 protected:
  void SetUp() override { qv::platform::fault::ForceCopyFallback(true); }
  void TearDown() override {
    qv::platform::fault::Reset();
    qv::platform::fault::ForceCopyFallback(false);
  }
  TempDir dir_;
  const fs::path from_ = dir_ / "x.bin.bt.np";
  const fs::path to_ = dir_ / "x.bin.bt.qvnp";
  const std::vector<uint8_t> data_ = Pattern(200000, 7);
};

using MoveFn = MoveOutcome (*)(const std::u16string&, const std::u16string&);
const MoveFn kMoves[] = {&qv::platform::MoveNoReplaceWithReason,
                         &qv::platform::MoveNoReplaceUnflushed};

// Every step of the copy fails in turn: the source stays whole, nothing else is left,
// and the next move completes.
TEST_F(CopyFallbackTest, EveryFailedStepLeavesTheSourceAndNothingElse) {
  for (MoveFn move : kMoves) {
    uint64_t n = 1;
    for (;; ++n) {
      SCOPED_TRACE("fault at operation " + std::to_string(n));
      WriteFile(from_, data_);
      qv::platform::fault::FailAt(n);
      const MoveOutcome got = move(U16(from_), U16(to_));
      const bool reached = qv::platform::fault::Count() >= n;
      qv::platform::fault::Reset();
      if (!reached) {
        EXPECT_EQ(got, MoveOutcome::kMoved);
        break;
      }
      EXPECT_EQ(got, MoveOutcome::kFailed);
      EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.bin.bt.np"});
      EXPECT_EQ(ReadFile(from_), data_);
      EXPECT_EQ(move(U16(from_), U16(to_)), MoveOutcome::kMoved);
      EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.bin.bt.qvnp"});
      EXPECT_EQ(ReadFile(to_), data_);
      fs::remove(to_);
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.bin.bt.qvnp"});
    EXPECT_EQ(ReadFile(to_), data_);
    fs::remove(to_);
    // The move, opening the source, creating the temporary file, four blocks, the flush,
    // putting it in place, the folder's flush and removing the source.
    EXPECT_EQ(n - 1, 11u);
  }
}

TEST_F(CopyFallbackTest, ReasonsHoldOnTheCopyRoad) {
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)),
            MoveOutcome::kSourceMissing);
  WriteFile(from_, data_);
  WriteFile(to_, std::string("taken"));
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)),
            MoveOutcome::kTargetExists);
  EXPECT_EQ(ReadFile(to_), std::vector<uint8_t>({'t', 'a', 'k', 'e', 'n'}));
  EXPECT_EQ(ReadFile(from_), data_);
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(dir_ / "absent" / "x")),
            MoveOutcome::kFailed);
  fs::create_directories(dir_ / "d.bt.np");
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(dir_ / "d.bt.np"), U16(dir_ / "d.bt.qvnp")),
            MoveOutcome::kFailed);
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"d.bt.np", "x.bin.bt.np", "x.bin.bt.qvnp"}));
}

// What a process killed during the copy leaves behind: a partial temporary file of ours,
// in any slot. The next move removes it and completes.
TEST_F(CopyFallbackTest, PartialTemporaryFileOfAKilledCopyIsRemoved) {
  for (unsigned slot : {0u, 3u, qv::platform::kTemporarySlots - 1}) {
    SCOPED_TRACE(slot);
    WriteFile(from_, data_);
    WriteFile(TemporaryOf(to_, slot), std::vector<uint8_t>(data_.begin(), data_.begin() + 65536));
    EXPECT_EQ(qv::platform::MoveNoReplace(U16(from_), U16(to_)), true);
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.bin.bt.qvnp"});
    EXPECT_EQ(ReadFile(to_), data_);
    fs::remove(to_);
  }
}

// A leftover of another target is not this move's to remove.
TEST_F(CopyFallbackTest, LeavesTemporaryFilesOfOtherTargets) {
  const fs::path other = TemporaryOf(dir_ / "y.bin.bt.qvnp", 0);
  WriteFile(other, std::string("other"));
  WriteFile(from_, data_);
  EXPECT_TRUE(qv::platform::MoveNoReplace(U16(from_), U16(to_)));
  EXPECT_EQ(ReadFile(other), std::vector<uint8_t>({'o', 't', 'h', 'e', 'r'}));
  EXPECT_EQ(ReadFile(to_), data_);
}

// Entries at our names that are not provably ours and abandoned stay as they are; the
// copy takes the next free slot.
TEST_F(CopyFallbackTest, TakenSlotsThatAreNotAbandonedFilesOfOursStay) {
  fs::create_directory(TemporaryOf(to_, 0));
#if defined(_WIN32)
  fs::create_directory(TemporaryOf(to_, 1));
#else
  fs::create_symlink(from_, TemporaryOf(to_, 1));
#endif
  auto held = std::make_unique<qv::test::HeldFile>(TemporaryOf(to_, 2));
  ASSERT_TRUE(held->ok());
  WriteFile(from_, data_);
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)), MoveOutcome::kMoved);
  EXPECT_EQ(ReadFile(to_), data_);
  EXPECT_TRUE(fs::is_directory(TemporaryOf(to_, 0)));
#if !defined(_WIN32)
  EXPECT_TRUE(fs::is_symlink(TemporaryOf(to_, 1)));
#endif
  EXPECT_EQ(ReadFile(TemporaryOf(to_, 2)), std::vector<uint8_t>({'i', 'n', ' ', 'u', 's', 'e'}));
  EXPECT_FALSE(Exists(TemporaryOf(to_, 3)));

  // With every slot taken (another user may have foreseen them all) the copy takes a name
  // with a random part, and the move still completes and leaves nothing of its own.
  fs::remove(to_);
  WriteFile(from_, data_);
  for (unsigned slot = 3; slot < qv::platform::kTemporarySlots; ++slot) {
    fs::create_directory(TemporaryOf(to_, slot));
  }
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)), MoveOutcome::kMoved);
  held.reset();
  EXPECT_FALSE(Exists(from_));
  EXPECT_EQ(ReadFile(to_), data_);
  EXPECT_EQ(Names(dir_.path()).size(), 1u + qv::platform::kTemporarySlots);
}

#if !defined(_WIN32)
// A hard link keeps the temporary name until the source is gone: the states a kill
// leaves after the copy was put in place, and what the next move makes of them.
TEST_F(CopyFallbackTest, CopyAlreadyInPlaceIsFinished) {
  struct Case {
    const char* name;
    bool source;          // the source is still there
    bool sourceChanged;   // with other bytes than the copy (same size)
    MoveOutcome outcome;  // of the next move
    bool sourceAfter;
  } cases[] = {
      {"SourceStillThere", true, false, MoveOutcome::kMoved, false},
      {"SourceAlreadyRemoved", false, false, MoveOutcome::kSourceMissing, false},
      {"SourceChangedSince", true, true, MoveOutcome::kTargetExists, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(to_, data_);
    fs::create_hard_link(to_, TemporaryOf(to_, 1));
    std::vector<uint8_t> source = data_;
    if (c.sourceChanged) source[123456] ^= 1;
    if (c.source) WriteFile(from_, source);
    EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)), c.outcome);
    EXPECT_EQ(ReadFile(to_), data_);
    EXPECT_EQ(Exists(from_), c.sourceAfter);
    if (c.sourceAfter) {
      EXPECT_EQ(ReadFile(from_), source);
    }
    EXPECT_FALSE(Exists(TemporaryOf(to_, 1)));
    fs::remove(from_);
    fs::remove(to_);
  }
}

// A move by hard link (where the no-replace rename is missing) stopped between the link
// and the removal of the old name: both names are one file, and the next move finishes.
TEST(MoveByLink, StoppedHalfWayIsFinished) {
  TempDir dir;
  const fs::path from = dir / "x.bt.np", to = dir / "x.bt.qvnp";
  WriteFile(from, std::string("data"));
  fs::create_hard_link(from, to);
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kMoved);
  EXPECT_FALSE(Exists(from));
  EXPECT_EQ(ReadFile(to), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
  // Two files that are merely alike stay two.
  WriteFile(from, std::string("data"));
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from), U16(to)), MoveOutcome::kTargetExists);
  EXPECT_TRUE(Exists(from));
}

// A target path at the system's path limit: the temporary file is reached from its
// folder, so its name needs no more room than the target's.
TEST_F(CopyFallbackTest, TargetAtThePathLimit) {
  const fs::path to = qv::test::PathNearTheLimit(dir_.path(), 0);
  ASSERT_FALSE(to.empty());
  WriteFile(from_, data_);
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to)), MoveOutcome::kMoved);
  EXPECT_EQ(ReadFile(to), data_);
  EXPECT_EQ(Names(to.parent_path()), std::vector<std::string>{to.filename().string()});
}
#endif

}  // namespace

}  // namespace qv::test
