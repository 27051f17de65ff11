// The exported functions as a host calls them: through the real shared library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/context_image.h"

namespace qv::test {
namespace {

// Reinterprets the string's own buffer without copying, so the string must outlive the call. A
// temporary such as C(u"") is fine inside an argument list, since it lives until the full
// expression ends.
const QVReImportChar* C(const std::u16string& s) {
  return reinterpret_cast<const QVReImportChar*>(s.c_str());
}

// The task path and the task type pointer are the required arguments. Real files are laid at the
// task's name so that a call that went ahead too early would have something to disturb.
TEST(Exports, V1RefusesMissingRequiredArguments) {
  const SharedLib& lib = SharedLib::Get();
  qv::test::TempDir dir;
  const std::u16string task = qv::test::U16(dir / "a.zip.np");
  qv::test::WriteFile(dir / "a.zip.np", std::string("data"));
  qv::test::WriteFile(dir / "a.zip.np.cfg", std::string("cfg"));
  auto before = qv::test::Snapshot(dir.path());
  // An arbitrary starting value: the refused call must not even reset it to 0.
  uint32_t type = 77;
  EXPECT_EQ(lib.Import(nullptr, C(u""), &type, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(type, 77u);
  // A null task type would be written after the commit: refused before any file is touched.
  EXPECT_EQ(lib.Import(C(task), C(u""), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  // One comparison covers both refused calls.
  EXPECT_EQ(qv::test::Snapshot(dir.path()), before);
}

// The folder is empty, so the call gets past the argument checks and fails for want of a download.
// On failure a host can rely on its own values still being in place.
TEST(Exports, V1FailureLeavesEveryOutputAsItWas) {
  const SharedLib& lib = SharedLib::Get();
  qv::test::TempDir dir;
  const std::u16string task = qv::test::U16(dir / "nothing.zip.np");
  uint32_t type = 0xDEADBEEF;
  // The two buffers get different fillers, and the lengths passed in are their capacities in
  // units.
  QVReImportChar link[8], torrent[8];
  for (auto& u : link) u = 0x55;
  for (auto& u : torrent) u = 0x66;
  int32_t linkLength = 8, torrentLength = 8;
  // Null configDir is taken as the empty string.
  EXPECT_EQ(lib.Import(C(task), nullptr, &type, link, &linkLength, torrent, &torrentLength), 1);
  EXPECT_EQ(type, 0xDEADBEEFu);
  EXPECT_EQ(linkLength, 8);
  EXPECT_EQ(torrentLength, 8);
  for (auto u : link) EXPECT_EQ(u, 0x55);
  for (auto u : torrent) EXPECT_EQ(u, 0x66);
}

TEST(Exports, V2RefusesNullArgumentsWithoutARecord) {
  const SharedLib& lib = SharedLib::Get();
  const std::u16string task = u"x.zip.np";
  // A made-up pointer that is only compared, never followed or freed. It shows that a refused call
  // does not set the output at all, not even to null.
  ReImportResult* rec = reinterpret_cast<ReImportResult*>(0x1234);
  EXPECT_EQ(lib.ImportV2(nullptr, C(u""), &rec), 1);
  EXPECT_EQ(rec, reinterpret_cast<ReImportResult*>(0x1234));
  EXPECT_EQ(lib.ImportV2(C(task), nullptr, &rec), 1);
  EXPECT_EQ(rec, reinterpret_cast<ReImportResult*>(0x1234));
  EXPECT_EQ(lib.ImportV2(C(task), C(u""), nullptr), 1);
}

// With valid arguments a failure still hands over a record, unlike the null-argument case above. A
// host therefore has to look at the record pointer and not only at the code.
TEST(Exports, V2FailureHandsBackTheInitialRecord) {
  qv::test::TempDir dir;
  qv::test::V2Result r = qv::test::CallV2(qv::test::U16(dir / "nothing.zip.np"), u"");
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(r.recordGiven);
  EXPECT_EQ(r.taskType, 0u);
  EXPECT_TRUE(r.linkNull);
  EXPECT_TRUE(r.torrentNull);
  EXPECT_TRUE(r.textNull);
  EXPECT_EQ(r.httpFlag, 0xFFFFFFFFu);
  // The padding has to read as zero too, so no leftover memory contents reach the host.
  EXPECT_EQ(r.padding0, 0u);
  EXPECT_EQ(r.padding1, 0u);
}

TEST(Exports, V2FreeIgnoresNull) {
  // There is nothing to compare: the test passes if the call returns without crashing.
  SharedLib::Get().Free(nullptr);
}

// A download already in current form (a.zip.qvnp with its context file), read back by
// every call without changing anything.
class CurrentFormDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    using qv::writers::CtxSection;
    using qv::writers::CtxValue;
    // The first entry is the link that the calls must report.
    CtxSection s1 = CtxSection::Numbered({CtxValue::Str(kUrl), CtxValue::Str(""), CtxValue::Str(""),
                                          CtxValue::Int(0), CtxValue::Str(""), CtxValue::Str(""),
                                          CtxValue::List()});
    // The first entry is the task type the calls report: 1 here, where a migrated eMule download
    // holds 2.
    CtxSection s2 = CtxSection::Numbered({CtxValue::Int(1), CtxValue::Int(1000), CtxValue::List(),
                                          CtxValue::Int(0), CtxValue::Int(0), CtxValue::List(),
                                          CtxValue::Int(0), CtxValue::Int(0), CtxValue::Int(0),
                                          CtxValue::List()});
    qv::test::WriteFile(dir_ / "a.zip.qvnp", std::string("partial data"));
    // For this download the context file's name is the temporary name plus ".cfg", unlike the
    // eMule naming.
    qv::test::WriteFile(dir_ / "a.zip.qvnp.cfg",
                        qv::writers::EncodeContextImage(CtxSection{}, s1, s2));
    task_ = qv::test::U16(dir_ / "a.zip.qvnp");
    // Has to come after both writes, since TearDown compares against it.
    before_ = qv::test::Snapshot(dir_.path());
  }
  // Runs after each test of the fixture, even one stopped by a failed ASSERT, and before dir_ is
  // destroyed. Tests added here are thus held to the no-change rule without checking it
  // themselves.
  void TearDown() override { EXPECT_EQ(qv::test::Snapshot(dir_.path()), before_); }

  static constexpr const char* kUrl = "http://example.com/a.zip";
  // The same text as kUrl in UTF-16; change both together.
  const std::u16string url_ = u"http://example.com/a.zip";
  qv::test::TempDir dir_;
  std::u16string task_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> before_;
};

TEST_F(CurrentFormDownload, V2ReportsTheHttpDownload) {
  qv::test::V2Result r = qv::test::CallV2(task_, u"");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 1u);
  EXPECT_EQ(r.link, url_);
  EXPECT_TRUE(r.torrentNull);
  // No property 9 or 17: flag 0, no text.
  EXPECT_EQ(r.httpFlag, 0u);
  EXPECT_TRUE(r.textNull);
}

// With both flags false the buffer must hold a lone terminator.
struct CopyCase {
  // In units, terminator included; zero and negative values are passed as well.
  int32_t capacity;
  bool untouched;  // the buffer keeps its filler
  bool copied;     // the whole link and its terminator arrived
};

TEST_F(CurrentFormDownload, V1CopiesOnlyWhatFits) {
  const int32_t n = static_cast<int32_t>(url_.size());
  // The URL has 24 units, so 25 is the smallest capacity that takes it with its terminator. At 24
  // the result is empty text rather than a link cut short, and at 0 or -5 there is no room even
  // for a terminator.
  const CopyCase cases[] = {
      {n + 1, false, true}, {n + 40, false, true}, {n, false, false},
      {1, false, false},    {0, true, false},      {-5, true, false},
  };
  for (const CopyCase& c : cases) {
    // One unit more than the largest capacity, n + 40, so the buffer covers every case and the
    // index n + 1 checked below always exists.
    std::vector<QVReImportChar> link(static_cast<size_t>(n + 41), 0x55);
    QVReImportChar torrent[4] = {0x66, 0x66, 0x66, 0x66};
    // The lengths carry the capacity in and the text length out, so they are set again for every
    // case.
    int32_t linkLength = c.capacity, torrentLength = 4;
    uint32_t type = 0;
    ASSERT_EQ(SharedLib::Get().Import(C(task_), nullptr, &type, link.data(), &linkLength, torrent,
                                      &torrentLength),
              0);
    EXPECT_EQ(type, 1u);
    // The full lengths come back whatever the capacity was.
    EXPECT_EQ(linkLength, n) << "capacity " << c.capacity;
    EXPECT_EQ(torrentLength, 0);
    EXPECT_EQ(torrent[0], 0) << "the empty torrent path is a lone terminator";
    // The unit after the terminator keeps its filler: the rest of the buffer is not cleared.
    EXPECT_EQ(torrent[1], 0x66);
    if (c.untouched) {
      EXPECT_EQ(link[0], 0x55) << "capacity " << c.capacity;
    } else if (c.copied) {
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(link.data())), url_);
      // Index n is the terminator. At capacity n + 1 the next unit is already out of bounds; at n
      // + 40 this shows that spare room is left alone.
      EXPECT_EQ(link[static_cast<size_t>(n) + 1], 0x55) << "wrote past the terminator";
    } else {
      EXPECT_EQ(link[0], 0) << "capacity " << c.capacity;
      // No part of the link follows the terminator, so a host cannot mistake a fragment for the
      // whole.
      EXPECT_EQ(link[1], 0x55) << "capacity " << c.capacity;
    }
  }
}

// Lets a host ask for the lengths first and then allocate one unit more than each. The 99 shows
// that a length is overwritten even when its buffer is null.
TEST_F(CurrentFormDownload, V1LengthsOnlyWithoutBuffers) {
  int32_t linkLength = 0, torrentLength = 99;
  uint32_t type = 0;
  ASSERT_EQ(SharedLib::Get().Import(C(task_), C(u""), &type, nullptr, &linkLength, nullptr,
                                    &torrentLength),
            0);
  EXPECT_EQ(linkLength, static_cast<int32_t>(url_.size()));
  EXPECT_EQ(torrentLength, 0);
  EXPECT_EQ(type, 1u);
}

// Without a length the capacity is unknown, so nothing is written, yet the call succeeds and
// reports the type.
TEST_F(CurrentFormDownload, V1IgnoresABufferWithoutItsLength) {
  QVReImportChar link[64];
  for (auto& u : link) u = 0x55;
  uint32_t type = 0;
  ASSERT_EQ(SharedLib::Get().Import(C(task_), C(u""), &type, link, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(link[0], 0x55);
  EXPECT_EQ(type, 1u);
}

// Hosts read the record by offset, so moving a field breaks them. The offsets assume 8-byte
// pointers: taskType and httpFlag are each followed by a gap up to the next multiple of 8, at 8
// and 32, and the last pointer ends at 40.
TEST(Exports, RecordLayoutIsFixed) {
  // C() and the reading back as char16_t rely on this size.
  static_assert(sizeof(QVReImportChar) == 2);
  EXPECT_EQ(sizeof(ReImportResult), 40u);
  EXPECT_EQ(offsetof(ReImportResult, taskType), 0u);
  EXPECT_EQ(offsetof(ReImportResult, link), 8u);
  EXPECT_EQ(offsetof(ReImportResult, torrentPath), 16u);
  EXPECT_EQ(offsetof(ReImportResult, httpFlag), 24u);
  EXPECT_EQ(offsetof(ReImportResult, httpText), 32u);
}

}  // namespace

}  // namespace qv::test
