// The durable write's temporary file: a short name that fits wherever the target fits, a
// taken name passed over, and the abandoned temporary file of an earlier write removed
// while nothing else is touched. Every case runs through both writers: the one-buffer
// write and the write of a body in pieces whose header comes last.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_paths.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::platform::BytePiece;
using qv::platform::TemporaryName;
using qv::platform::WriteFileDurable;
using qv::platform::WriteFileDurableHeaderLast;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

bool WriteWhole(const fs::path& target, const std::string& content) {
  return WriteFileDurable(U16(target), reinterpret_cast<const uint8_t*>(content.data()),
                          content.size());
}

// The first third of content as the header, the rest as the body: two pieces with an
// empty one between them.
bool WriteHeaderLast(const fs::path& target, const std::string& content) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  const size_t header = content.size() / 3;
  const size_t half = header + (content.size() - header) / 2;
  const std::vector<BytePiece> body = {
      {bytes + header, half - header}, {nullptr, 0}, {bytes + half, content.size() - half}};
  return WriteFileDurableHeaderLast(U16(target), header, body, [&](uint8_t* out) {
    std::memcpy(out, bytes, header);
    return true;
  });
}

struct Writer {
  const char* name;
  bool (*write)(const fs::path&, const std::string&);
};
const Writer kWriters[] = {{"OneBuffer", WriteWhole}, {"HeaderLast", WriteHeaderLast}};

std::vector<std::u16string> Names(const fs::path& dir) {
  std::vector<std::u16string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(U16(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

class DurableWriteTest : public testing::TestWithParam<Writer> {
 protected:
  void TearDown() override { qv::platform::fault::Reset(); }
  bool Write(const fs::path& target, const std::string& content) {
    return GetParam().write(target, content);
  }
  TempDir dir_;
};
class HeaderLastWriteTest : public testing::Test {
 protected:
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Writers, DurableWriteTest, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<Writer>& info) {
                           return std::string(info.param.name);
                         });

TEST(TemporaryName, ShortFixedAndTiedToTheTarget) {
  const std::u16string a = TemporaryName(u"a.zip.qvnp.cfg", 0);
  EXPECT_EQ(a.size(), 25u);
  EXPECT_EQ(a.rfind(u".qvtmp-", 0), 0u);
  EXPECT_EQ(TemporaryName(std::u16string(255, u'n'), 7).size(), 25u);
  EXPECT_EQ(TemporaryName(u"a.zip.qvnp.cfg", 0), a);
  EXPECT_NE(TemporaryName(u"a.zip.qvnp.cfg", 1), a);
  EXPECT_NE(TemporaryName(u"b.zip.qvnp.cfg", 0), a);
  // The two names whose 32-bit hashes were alike have different 64-bit ones.
  EXPECT_NE(TemporaryName(u"f0594348.zip.qvnp.cfg", 0), TemporaryName(u"f1340854.zip.qvnp.cfg", 0));
  const std::u16string r =
      qv::platform::RandomTemporaryName(u"a.zip.qvnp.cfg", 0x0123456789abcdefull);
  EXPECT_EQ(r, a.substr(0, 24) + u"0123456789abcdef");
}

// Which names count as a target's temporary names: both forms of its own, nothing else.
TEST(TemporaryName, RecognisesOnlyTheTargetsOwnNames) {
  const std::u16string target = u"a.zip.qvnp.cfg";
  const std::u16string stem = TemporaryName(target, 0).substr(0, 24);
  const struct {
    std::u16string name;
    bool ours;
  } cases[] = {
      {TemporaryName(target, 0), true},
      {TemporaryName(target, qv::platform::kTemporarySlots - 1), true},
      {qv::platform::RandomTemporaryName(target, 42), true},
      {stem + u"8", false},                  // no such slot
      {stem + u"0123456789ABCDEF", false},   // not the form written
      {stem + u"0123456789abcde", false},    // one digit short
      {stem + u"0123456789abcdef0", false},  // one digit over
      {stem, false},
      {TemporaryName(u"b.zip.qvnp.cfg", 0), false},
      {u".qvtmp-0a1b2c3d-0", false},  // the form of an earlier version
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::platform::IsTemporaryNameOf(c.name, target), c.ours) << qv::test::U8(c.name);
  }
}

// Names at the limit of one name: 255 bytes on POSIX (also as CJK in UTF-8, three bytes
// a character), 255 units on Windows. The old temporary name, the target's plus a dozen
// units, could never be created for them.
TEST_P(DurableWriteTest, NamesAtTheNameLimit) {
  // 255 bytes in UTF-8. (Wine keeps names in UTF-8 on the host, so there the host's
  // limit in bytes holds as well.)
  const std::u16string cjk(85, u'\u7535');
  const std::u16string names[] = {std::u16string(255, u'n'),
                                  std::u16string(246, u'n') + u".qvbt.cfg", cjk};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(qv::test::U8(name));
    const fs::path target = dir_.path() / fs::path(name);
    ASSERT_TRUE(Write(target, "first"));
    ASSERT_TRUE(Write(target, "second, longer"));
    EXPECT_EQ(ReadFile(target), Bytes("second, longer"));
    EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{name});
    fs::remove(target);
  }
}

#if !defined(_WIN32)
// A target whose whole path is as long as the system takes: the temporary file is made
// from the folder, so it needs no more room than the target.
TEST_P(DurableWriteTest, PathAtThePathLimit) {
  for (size_t shortBy : {0u, 1u, 12u}) {
    SCOPED_TRACE(shortBy);
    const fs::path target = qv::test::PathNearTheLimit(dir_.path(), shortBy);
    ASSERT_FALSE(target.empty());
    ASSERT_TRUE(Write(target, "content"));
    EXPECT_EQ(ReadFile(target), Bytes("content"));
    EXPECT_EQ(Names(target.parent_path()).size(), 1u);
    fs::remove(target);
  }
}
#endif

// Temporary files an interrupted write left: ours for this target are removed (in any
// slot); those of other targets, of the old naming with this process's id, and anything
// held by a write in progress stay.
TEST_P(DurableWriteTest, AbandonedTemporaryFilesOfTheTargetAreRemoved) {
  const fs::path target = dir_ / "a.zip.qvnp.cfg";
  WriteFile(target, std::string("old"));
  WriteFile(TemporaryOf(target, 0), std::string("abandoned"));
  WriteFile(TemporaryOf(target, 5), std::string("abandoned"));
  const fs::path other = TemporaryOf(dir_ / "b.zip.qvnp.cfg", 0);
  WriteFile(other, std::string("other"));
#if defined(_WIN32)
  const std::string pid = std::to_string(::GetCurrentProcessId());
#else
  const std::string pid = std::to_string(::getpid());
#endif
  const fs::path oldStyle = dir_ / ("a.zip.qvnp.cfg.tmp-" + pid + "-0");
  WriteFile(oldStyle, std::string("old style"));
  qv::test::HeldFile held(TemporaryOf(target, 1));
  ASSERT_TRUE(held.ok());

  ASSERT_TRUE(Write(target, "new"));
  EXPECT_EQ(ReadFile(target), Bytes("new"));
  EXPECT_FALSE(Exists(TemporaryOf(target, 0)));
  EXPECT_FALSE(Exists(TemporaryOf(target, 5)));
  EXPECT_EQ(ReadFile(TemporaryOf(target, 1)), Bytes("in use"));
  EXPECT_EQ(ReadFile(other), Bytes("other"));
  EXPECT_EQ(ReadFile(oldStyle), Bytes("old style"));
  EXPECT_EQ(Names(dir_.path()).size(), 4u);
}

// Taken slots are passed over; with every slot taken by something that is not ours (the
// names are predictable, and another user of a shared folder may fill them all) the file
// takes a name with a random part, and the write still succeeds and leaves nothing.
TEST_P(DurableWriteTest, TakenSlotsArePassedOver) {
  const fs::path target = dir_ / "c.cfg";
  WriteFile(target, std::string("previous"));
  fs::create_directory(TemporaryOf(target, 0));
  qv::test::HeldFile held(TemporaryOf(target, 1));
  ASSERT_TRUE(held.ok());
#if !defined(_WIN32)
  fs::create_symlink(target, TemporaryOf(target, 2));
#endif
  ASSERT_TRUE(Write(target, "next"));
  EXPECT_EQ(ReadFile(target), Bytes("next"));
  EXPECT_TRUE(fs::is_directory(TemporaryOf(target, 0)));
  EXPECT_EQ(ReadFile(TemporaryOf(target, 1)), Bytes("in use"));

  for (unsigned slot = 2; slot < qv::platform::kTemporarySlots; ++slot) {
    std::error_code ec;
    fs::remove(TemporaryOf(target, slot), ec);
    fs::create_directory(TemporaryOf(target, slot));
  }
  EXPECT_TRUE(Write(target, "after all"));
  EXPECT_EQ(ReadFile(target), Bytes("after all"));
  EXPECT_EQ(Names(dir_.path()).size(), 1u + qv::platform::kTemporarySlots);
}

// A write stopped just before its rename (the seam's second consultation) keeps the old
// content and removes its temporary file.
TEST_P(DurableWriteTest, InterruptedWriteKeepsTheOldContent) {
  const fs::path target = dir_ / "d.cfg";
  WriteFile(target, std::string("previous"));
  qv::platform::fault::FailAt(2);
  EXPECT_FALSE(Write(target, "next"));
  EXPECT_EQ(ReadFile(target), Bytes("previous"));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"d.cfg"});
}

// A failure at any step the seam guards, onto an existing file and onto none: the name
// holds what it held, and no temporary file stays.
TEST_P(DurableWriteTest, FailureAtEveryStepLeavesNothingPartial) {
  qv::platform::fault::FailAt(0);
  ASSERT_TRUE(Write(dir_ / "probe.cfg", "probe"));
  const uint64_t steps = qv::platform::fault::Count();
  ASSERT_GE(steps, 2u);
  fs::remove(dir_ / "probe.cfg");
  for (const bool existing : {true, false}) {
    for (uint64_t step = 1; step <= steps; ++step) {
      SCOPED_TRACE(testing::Message() << "existing " << existing << ", step " << step);
      const fs::path target = dir_ / "e.cfg";
      if (existing) WriteFile(target, std::string("previous"));
      qv::platform::fault::FailAt(step);
      EXPECT_FALSE(Write(target, "next, and longer than before"));
      qv::platform::fault::Reset();
      if (existing) {
        EXPECT_EQ(ReadFile(target), Bytes("previous"));
        EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"e.cfg"});
      } else {
        EXPECT_TRUE(Names(dir_.path()).empty());
      }
      std::error_code ec;
      fs::remove(target, ec);
    }
  }
}

// Two writes whose temporary names are the same (here: of one target), on two threads at
// once. Each one's clean-up of abandoned temporary files looks at the other's fresh file;
// taken before it was locked, the file was removed, and its writer then wrote into a file
// without a name and renamed the other's file, perhaps half written, over the target while
// the other write failed. Now both succeed and the target always holds one whole content,
// also on a file system without locks (where nothing is taken for abandoned). QV_RACE_ROUNDS
// asks for more rounds (the default takes about a second).
TEST(DurableWriteRace, WritesSharingTemporaryNamesNeverTakeEachOthersFile) {
  const char* env = std::getenv("QV_RACE_ROUNDS");
  const int rounds = env ? std::atoi(env) : 1500;
  for (const bool noLocks : {false, true}) {
    SCOPED_TRACE(noLocks ? "without locks" : "with locks");
    qv::platform::fault::ForceNoLocks(noLocks);
    TempDir dir;
    const fs::path target = dir / "f.zip.qvnp.cfg";
    const std::string contents[2] = {std::string(40000, 'a'), std::string(40000, 'b')};
    WriteFile(target, std::string("previous"));
    int failedRounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
      std::atomic<int> ready{0};
      bool ok[2] = {false, false};
      std::string why[2];
      auto write = [&](int i) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        qv::platform::LastFailure f;
        {
          qv::platform::CallScope scope(&f);
          ok[i] = WriteWhole(target, contents[i]);
        }
        if (!ok[i] && f.operation)
          why[i] = std::string(f.operation) + " " + std::to_string(f.systemError);
      };
      std::thread other(write, 1);
      write(0);
      other.join();
      const std::vector<uint8_t> now = ReadFile(target);
      const bool whole = now == Bytes(contents[0]) || now == Bytes(contents[1]);
      if (!ok[0] || !ok[1] || !whole || Names(dir.path()).size() != 1) {
        ++failedRounds;
        ADD_FAILURE() << "round " << round << ": writes " << ok[0] << ok[1] << " (" << why[0]
                      << why[1] << "), whole " << whole << ", " << Names(dir.path()).size()
                      << " names";
        if (failedRounds >= 3) break;
      }
    }
    qv::platform::fault::ForceNoLocks(false);
  }
}

// Where the file system has no locks, no one can tell an abandoned temporary file from one
// a write in progress holds: none is removed, and the write takes a free name.
TEST_P(DurableWriteTest, WithoutLocksNoTemporaryFileIsTakenForAbandoned) {
  const fs::path target = dir_ / "a.zip.qvnp.cfg";
  WriteFile(TemporaryOf(target, 0), std::string("maybe in use"));
  qv::platform::fault::ForceNoLocks(true);
  const bool written = Write(target, "new");
  qv::platform::fault::ForceNoLocks(false);
  ASSERT_TRUE(written);
  EXPECT_EQ(ReadFile(target), Bytes("new"));
#if !defined(_WIN32)
  EXPECT_EQ(ReadFile(TemporaryOf(target, 0)), Bytes("maybe in use"));
  EXPECT_EQ(Names(dir_.path()).size(), 2u);
#endif
}

#if !defined(_WIN32)
// A file that stands in for another takes its readers: its permission bits and, where this
// process may give files away, its owner. A host running as root migrating a user's
// private configuration must not leave a world-readable file owned by root.
TEST_P(DurableWriteTest, KeepsTheAccessOfTheFileItStandsFor) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    mode_t mode;
    uid_t user;
    gid_t group;
  } cases[] = {
      {"Private", 0600, ::geteuid(), ::getegid()},
      {"GroupReadable", 0640, ::geteuid(), ::getegid()},
      {"AnotherUsers", 0600, root ? 1000u : ::geteuid(), root ? 1000u : ::getegid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path like = dir_ / "a.zip.np.cfg";
    const fs::path target = dir_ / "a.zip.qvnp.cfg";
    WriteFile(like, std::string("legacy"));
    ASSERT_EQ(::chmod(like.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(like.c_str(), c.user, c.group), 0);
    const std::string content = "context file";
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    ASSERT_TRUE(GetParam().write == WriteWhole
                    ? WriteFileDurable(U16(target), bytes, content.size(), U16(like))
                    : WriteFileDurableHeaderLast(
                          U16(target), 4, {{bytes + 4, content.size() - 4}},
                          [&](uint8_t* out) {
                            std::memcpy(out, bytes, 4);
                            return true;
                          },
                          U16(like)));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.user);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(ReadFile(target), Bytes(content));
    fs::remove(like);
    fs::remove(target);
  }
  // A file whose access cannot be had: nothing is written.
  const fs::path target = dir_ / "b.cfg";
  WriteFile(target, std::string("previous"));
  const std::string content = "next";
  EXPECT_FALSE(WriteFileDurable(U16(target), reinterpret_cast<const uint8_t*>(content.data()),
                                content.size(), U16(dir_ / "missing.cfg")));
  EXPECT_EQ(ReadFile(target), Bytes("previous"));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"b.cfg"});
}
#endif

// The header comes last: when it is asked for, the body is in the temporary file at its
// offset and nothing of the new content is under the target's name. The file then holds
// the header and the pieces in order, an empty piece taking no room. (Windows opens the
// temporary file for no other reader: there its size shows the body written.)
TEST_F(HeaderLastWriteTest, BodyFirstThenTheHeaderAtOffsetZero) {
  const fs::path target = dir_ / "f.cfg";
  WriteFile(target, std::string("previous"));
  const std::string a(70000, 'a'), b = "bb", header = "HEAD";
  const std::vector<BytePiece> body = {{reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                       {nullptr, 0},
                                       {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
  std::vector<fs::path> temporaries;
  uintmax_t seenSize = 0;
  std::vector<uint8_t> seen;
  ASSERT_TRUE(WriteFileDurableHeaderLast(U16(target), header.size(), body, [&](uint8_t* out) {
    EXPECT_EQ(ReadFile(target), Bytes("previous"));
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename() != "f.cfg") temporaries.push_back(e.path());
    }
    if (temporaries.size() == 1) {
      seenSize = fs::file_size(temporaries[0]);
#if !defined(_WIN32)
      seen = ReadFile(temporaries[0]);
#endif
    }
    std::memcpy(out, header.data(), header.size());
    return true;
  }));
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_EQ(seenSize, header.size() + a.size() + b.size());
#if !defined(_WIN32)
  EXPECT_EQ(seen, Bytes(std::string(header.size(), '\0') + a + b));
#endif
  EXPECT_EQ(ReadFile(target), Bytes(header + a + b));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"f.cfg"});
}

// A header that cannot be made abandons the write: the old content stays, and so does
// the absence of one; no temporary file is left.
TEST_F(HeaderLastWriteTest, AbandonedHeaderLeavesTheTargetAsItWas) {
  const std::string a = "body";
  const std::vector<BytePiece> body = {{reinterpret_cast<const uint8_t*>(a.data()), a.size()}};
  const fs::path kept = dir_ / "g.cfg";
  WriteFile(kept, std::string("previous"));
  EXPECT_FALSE(WriteFileDurableHeaderLast(U16(kept), 4, body, [](uint8_t*) { return false; }));
  EXPECT_EQ(ReadFile(kept), Bytes("previous"));
  EXPECT_FALSE(WriteFileDurableHeaderLast(U16(dir_ / "h.cfg"), 4, body, {}));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"g.cfg"});
}

// A large body is handed to the disk in pieces of a few MiB as it is written: however
// the caller's pieces fall across those, every byte lands at its offset. The bytes differ from offset to offset, so that a piece
// written twice, skipped or out of place shows.
TEST_F(HeaderLastWriteTest, LargeBodiesLandWholeWhereverTheirPiecesEnd) {
  constexpr size_t kMiB = size_t{1} << 20;
  const struct {
    const char* what;
    size_t header;
    std::vector<size_t> pieces;
  } cases[] = {
      {"one piece over two 4 MiB boundaries", 36, {9 * kMiB + 3}},
      {"a piece ending on a boundary, then more", 36, {4 * kMiB, 4 * kMiB, 5}},
      {"pieces of 3 MiB, an empty one between", 36, {3 * kMiB, 0, 3 * kMiB, 3 * kMiB}},
      {"no header, one buffer", 0, {9 * kMiB + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t total = c.header;
    for (size_t n : c.pieces) total += n;
    std::string content(total, '\0');
    uint32_t x = 12345;
    for (char& ch : content) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>(x >> 23);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    const fs::path target = dir_ / "large.cfg";
    if (c.header == 0) {
      ASSERT_TRUE(WriteWhole(target, content));
    } else {
      std::vector<BytePiece> body;
      size_t at = c.header;
      for (size_t n : c.pieces) {
        body.push_back({n ? bytes + at : nullptr, n});
        at += n;
      }
      ASSERT_TRUE(WriteFileDurableHeaderLast(U16(target), c.header, body, [&](uint8_t* out) {
        std::memcpy(out, bytes, c.header);
        return true;
      }));
    }
    EXPECT_TRUE(ReadFile(target) == Bytes(content));
    EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"large.cfg"});
  }
}

}  // namespace

}  // namespace qv::test
