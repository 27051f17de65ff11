// The move across volumes, forced onto one file system: a copy that fails or is stopped at
// any step must never leave a partial file under the source's name or the target's, and
// the next move of the same names must finish the work and clear our temporary files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_paths.h"
#include "support/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// A writer still at work on the source (an engine left running) while the copy is made:
// the source must stay, with everything the writer put in it, and no copy may stay under
// the target's name. The writer acts at an exact step of the copy, through the seam's hook:
// the flush (after the last block was copied) and the removal of the source (after the
// copy was put in place). Steps as counted in EveryFailedStepLeavesTheSourceAndNothingElse.
// On Windows the copy holds the source open without shared writing or deletion, so the
// writer is refused instead, and the move goes through with the bytes there are.
struct Writer {
  fs::path source;
  std::string kind;
  bool acted = false;
};

void Act(void* arg) {
  Writer& w = *static_cast<Writer*>(arg);
  std::error_code ec;
  if (w.kind == "append") {
    std::FILE* f = std::fopen(w.source.string().c_str(), "ab");
    if (!f) return;
    w.acted = std::fputs("appended", f) >= 0;
    std::fclose(f);
  } else if (w.kind == "touch") {
    // The same bytes, written anew: only the times tell.
    const std::vector<uint8_t> bytes = ReadFile(w.source);
    std::FILE* f = std::fopen(w.source.string().c_str(), "r+b");
    if (!f) return;
    w.acted = std::fwrite(bytes.data(), 1, 16, f) == 16;
    std::fclose(f);
    fs::last_write_time(w.source, fs::last_write_time(w.source) - std::chrono::hours(1), ec);
  } else if (w.kind == "replace") {
    // Another file put at the source's name (as a writer that saves by rename does).
    const fs::path other = w.source.string() + ".new";
    WriteFile(other, ReadFile(w.source));
    fs::rename(other, w.source, ec);
    w.acted = !ec;
    fs::remove(other, ec);
  }
}

TEST_F(CopyFallbackTest, SourceChangedDuringTheCopyStays) {
  const struct {
    const char* kind;
    uint64_t step;
  } cases[] = {{"append", 8}, {"append", 11}, {"touch", 8},
               {"touch", 11}, {"replace", 8}, {"replace", 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " at step " + std::to_string(c.step));
    WriteFile(from_, data_);
    Writer w{from_, c.kind};
    qv::platform::fault::RunAt(c.step, &Act, &w);
    const MoveOutcome got = qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_));
    qv::platform::fault::Reset();
#if defined(_WIN32)
    if (!w.acted) {
      EXPECT_EQ(got, MoveOutcome::kMoved);
      EXPECT_EQ(ReadFile(to_), data_);
      EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.bin.bt.qvnp"});
      fs::remove(to_);
      continue;
    }
#else
    EXPECT_TRUE(w.acted);
#endif
    EXPECT_EQ(got, MoveOutcome::kFailed);
    std::vector<uint8_t> want = data_;
    if (std::string(c.kind) == "append") {
      for (char ch : std::string("appended")) want.push_back(static_cast<uint8_t>(ch));
    }
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.bin.bt.np"});
    if (!Exists(from_)) {
      ADD_FAILURE() << "the source was removed";
      fs::remove(to_);
      continue;
    }
    EXPECT_EQ(ReadFile(from_), want);
    // Once the writer is done, the move goes through with everything it wrote.
    EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)), MoveOutcome::kMoved);
    EXPECT_EQ(ReadFile(to_), want);
    fs::remove(to_);
  }
}

#if !defined(_WIN32)
// The copy stands in for a rename: a root process moving a user's file leaves it the
// user's, with its permission bits and times.
TEST_F(CopyFallbackTest, CopyKeepsOwnerModeAndTimes) {
  const bool root = ::geteuid() == 0;
  WriteFile(from_, data_);
  ASSERT_EQ(::chmod(from_.c_str(), 0640), 0);
  const uid_t user = root ? 1000 : ::geteuid();
  const gid_t group = root ? 1000 : ::getegid();
  ASSERT_EQ(::chown(from_.c_str(), user, group), 0);
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from_.c_str(), times, 0), 0);
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)), MoveOutcome::kMoved);
  struct stat st {};
  ASSERT_EQ(::stat(to_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(ReadFile(to_), data_);
}

// Whether two files hold the same bytes, read a block at a time.
bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) {
      return false;
    }
  }
  return !x && !y;
}

// A sparse download (the engine reserves the file's size and fills it in any order) keeps
// its holes: the copy takes the room of its data, not of its size.
TEST_F(CopyFallbackTest, SparseSourceStaysSparse) {
  constexpr off_t kSize = 64 << 20;
  {
    const int fd = ::open(from_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (off_t at : {off_t{0}, off_t{20} << 20, kSize - 5000}) {
      ASSERT_EQ(::pwrite(fd, data_.data(), 5000, at), 5000);
    }
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  struct stat source {};
  ASSERT_EQ(::stat(from_.c_str(), &source), 0);
  if (source.st_blocks * 512 > (8 << 20)) GTEST_SKIP() << "this file system keeps no holes";
  const fs::path before = dir_ / "before";
  fs::copy_file(from_, before);
  EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from_), U16(to_)), MoveOutcome::kMoved);
  struct stat copy {};
  ASSERT_EQ(::stat(to_.c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, kSize);
  EXPECT_LE(copy.st_blocks * 512, 8 << 20) << "the copy takes " << copy.st_blocks * 512 << " bytes";
  EXPECT_TRUE(SameBytes(to_, before));
}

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

// The source already removed, the temporary name not yet (the copy stopped there, or the
// removal of that name failed): the next move of the same names, which on the system's
// own road finds just a missing source, removes that name when it is a second name of the
// very file at the target's name, in a fixed slot or under a random name; any other file
// at such a name stays (on the copy road, which clears abandoned temporary files of ours
// before it copies, such a file goes as one of those).
TEST(SecondName, LeftByACopyIsRemovedByTheNextMove) {
  const struct {
    const char* name;
    bool random;  // the name has a random part
    bool linked;  // it is a second name of the target (or a copy of its bytes)
  } cases[] = {
      {"FixedSlot", false, true}, {"RandomName", true, true}, {"SameBytesOtherFile", false, false}};
  for (const bool forced : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (forced ? " on the copy road" : ""));
      qv::platform::fault::ForceCopyFallback(forced);
      TempDir dir;
      const fs::path from = dir / "a.zip.np", to = dir / "a.zip.qvnp";
      const fs::path temp =
          dir / fs::path(c.random ? qv::platform::RandomTemporaryName(u"a.zip.qvnp", 0xfeedull)
                                  : qv::platform::TemporaryName(u"a.zip.qvnp", 2));
      WriteFile(to, std::string("moved data"));
      if (c.linked) {
        fs::create_hard_link(to, temp);
      } else {
        WriteFile(temp, std::string("moved data"));
      }
      EXPECT_EQ(qv::platform::MoveNoReplaceWithReason(U16(from), U16(to)),
                MoveOutcome::kSourceMissing);
      qv::platform::fault::ForceCopyFallback(false);
      EXPECT_EQ(Exists(temp), !c.linked && !forced);
      EXPECT_EQ(ReadFile(to),
                std::vector<uint8_t>({'m', 'o', 'v', 'e', 'd', ' ', 'd', 'a', 't', 'a'}));
    }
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
