// The exported functions as a host calls them: through the real shared library.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/shared_lib.h"
#include "support/temp_dir.h"

namespace {

using qvtest::SharedLib;

const QVReImportChar* C(const std::u16string& s) {
  return reinterpret_cast<const QVReImportChar*>(s.c_str());
}

TEST(Exports, V1RefusesMissingRequiredArguments) {
  const SharedLib& lib = SharedLib::Get();
  qvtest::TempDir dir;
  const std::u16string task = qvtest::U16(dir / "a.zip.np");
  qvtest::WriteFile(dir / "a.zip.np", std::string("data"));
  qvtest::WriteFile(dir / "a.zip.np.cfg", std::string("cfg"));
  auto before = qvtest::Snapshot(dir.path());
  uint32_t type = 77;
  EXPECT_EQ(lib.Import(nullptr, C(u""), &type, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(type, 77u);
  // A null task type would be written after the commit: refused before any file is touched.
  EXPECT_EQ(lib.Import(C(task), C(u""), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(qvtest::Snapshot(dir.path()), before);
}

TEST(Exports, V1FailureLeavesEveryOutputAsItWas) {
  const SharedLib& lib = SharedLib::Get();
  qvtest::TempDir dir;
  const std::u16string task = qvtest::U16(dir / "nothing.zip.np");
  uint32_t type = 0xDEADBEEF;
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
  ReImportResult* rec = reinterpret_cast<ReImportResult*>(0x1234);
  EXPECT_EQ(lib.ImportV2(nullptr, C(u""), &rec), 1);
  EXPECT_EQ(rec, reinterpret_cast<ReImportResult*>(0x1234));
  EXPECT_EQ(lib.ImportV2(C(task), nullptr, &rec), 1);
  EXPECT_EQ(rec, reinterpret_cast<ReImportResult*>(0x1234));
  EXPECT_EQ(lib.ImportV2(C(task), C(u""), nullptr), 1);
}

TEST(Exports, V2FailureHandsBackTheInitialRecord) {
  qvtest::TempDir dir;
  qvtest::V2Result r = qvtest::CallV2(qvtest::U16(dir / "nothing.zip.np"), u"");
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(r.recordGiven);
  EXPECT_EQ(r.taskType, 0u);
  EXPECT_TRUE(r.linkNull);
  EXPECT_TRUE(r.torrentNull);
  EXPECT_TRUE(r.textNull);
  EXPECT_EQ(r.httpFlag, 0xFFFFFFFFu);
  EXPECT_EQ(r.padding0, 0u);
  EXPECT_EQ(r.padding1, 0u);
}

TEST(Exports, V2FreeIgnoresNull) {
  SharedLib::Get().Free(nullptr);
}

TEST(Exports, RecordLayoutIsFixed) {
  static_assert(sizeof(QVReImportChar) == 2);
  EXPECT_EQ(sizeof(ReImportResult), 40u);
  EXPECT_EQ(offsetof(ReImportResult, taskType), 0u);
  EXPECT_EQ(offsetof(ReImportResult, link), 8u);
  EXPECT_EQ(offsetof(ReImportResult, torrentPath), 16u);
  EXPECT_EQ(offsetof(ReImportResult, httpFlag), 24u);
  EXPECT_EQ(offsetof(ReImportResult, httpText), 32u);
}

}  // namespace
