// The durable write's temporary file: a short name that fits wherever the target fits, a
// taken name passed over, and the abandoned temporary file of an earlier write removed
// while nothing else is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_paths.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::platform::TemporaryName;
using qv::platform::WriteFileDurable;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

bool Write(const fs::path& target, const std::string& content) {
  return WriteFileDurable(U16(target), reinterpret_cast<const uint8_t*>(content.data()),
                          content.size());
}

std::vector<std::u16string> Names(const fs::path& dir) {
  std::vector<std::u16string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(U16(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

class DurableWriteTest : public testing::Test {
 protected:
  void TearDown() override { qv::platform::fault::Reset(); }
  TempDir dir_;
};

TEST(TemporaryName, ShortFixedAndTiedToTheTarget) {
  const std::u16string a = TemporaryName(u"a.zip.qvnp.cfg", 0);
  EXPECT_EQ(a.size(), 17u);
  EXPECT_EQ(a.rfind(u".qvtmp-", 0), 0u);
  EXPECT_EQ(TemporaryName(std::u16string(255, u'n'), 7).size(), 17u);
  EXPECT_EQ(TemporaryName(u"a.zip.qvnp.cfg", 0), a);
  EXPECT_NE(TemporaryName(u"a.zip.qvnp.cfg", 1), a);
  EXPECT_NE(TemporaryName(u"b.zip.qvnp.cfg", 0), a);
}

// Names at the limit of one name: 255 bytes on POSIX (also as CJK in UTF-8, three bytes
// a character), 255 units on Windows. The old temporary name, the target's plus a dozen
// units, could never be created for them.
TEST_F(DurableWriteTest, NamesAtTheNameLimit) {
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
TEST_F(DurableWriteTest, PathAtThePathLimit) {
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
TEST_F(DurableWriteTest, AbandonedTemporaryFilesOfTheTargetAreRemoved) {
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

// Taken slots are passed over; with every slot taken by something that is not ours the
// write fails and the target keeps its content.
TEST_F(DurableWriteTest, TakenSlotsArePassedOver) {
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
  EXPECT_FALSE(Write(target, "never"));
  EXPECT_EQ(ReadFile(target), Bytes("next"));
  EXPECT_EQ(Names(dir_.path()).size(), 1u + qv::platform::kTemporarySlots);
}

// A write stopped just before its rename (the seam's second consultation) keeps the old
// content and removes its temporary file.
TEST_F(DurableWriteTest, InterruptedWriteKeepsTheOldContent) {
  const fs::path target = dir_ / "d.cfg";
  WriteFile(target, std::string("previous"));
  qv::platform::fault::FailAt(2);
  EXPECT_FALSE(Write(target, "next"));
  EXPECT_EQ(ReadFile(target), Bytes("previous"));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::u16string>{u"d.cfg"});
}

}  // namespace

}  // namespace qv::test
