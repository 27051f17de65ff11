#include "model/download_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "support/temp_dir.h"
#include "writers/http_config_writer.h"

namespace qv::test {
namespace {

constexpr uint64_t kMax = ~uint64_t{0};

struct FormCase {
  const char16_t* dataPath;
  uint32_t form;
};

const FormCase kForms[] = {
    {u"/dl/a.zip.np", kLegacyForm},
    {u"/dl/a.zip.qvnp", kCurrentForm},
    {u"/dl/a.zip.emule.qvnp", kCurrentForm},
    {u"/dl/qvnp/a.zip.np", kLegacyForm},  // a folder's name is not the file's
    {u"/dl/qvnp-box/a.zip.np", kLegacyForm},
    {u"/dl/a.qvnp.zip.np", kLegacyForm},
    {u"/dl/a.zip.QVNP", kLegacyForm},      // exact units, case-sensitive
    {u"/dl/a.qvn", kLegacyForm},
    {u"", kLegacyForm},
};

void PrintTo(const FormCase& c, std::ostream* os) {
  *os << qv::test::U8(c.dataPath);
}

class ContextFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(ContextFormTest, FromTheDataPath) {
  DownloadContext c(GetParam().dataPath, u"cfg", u"t.torrent");
  EXPECT_EQ(c.ContextForm, GetParam().form);
  EXPECT_EQ(c.DataPath, GetParam().dataPath);
  EXPECT_EQ(c.ConfigPath, u"cfg");
  EXPECT_EQ(c.TorrentPath, u"t.torrent");
  EXPECT_FALSE(c.Loaded);
  EXPECT_EQ(c.Image.SectionPresent, (std::array<bool, 3>{false, false, false}));
  for (const PropertyMap& m : c.Image.Maps) EXPECT_TRUE(m.empty());
  EXPECT_TRUE(c.Ed2kLink.empty());
  EXPECT_TRUE(c.CompletedFiles.empty());
  EXPECT_EQ(c.GetTaskType(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DownloadContext, ContextFormTest, ::testing::ValuesIn(kForms));

struct TrimCase {
  ByteRange in;
  bool kept;
  ByteRange out;  // when kept
};

const TrimCase kTrims[] = {
    {{10, 5000}, false, {}},
    {{4000, 8400}, true, {4096, 8192}},
    {{100, 4096}, true, {100, 4096}},
    {{100, 300}, true, {100, 300}},
    {{8192, 4097}, true, {8192, 4096}},
    {{4096, 8192}, true, {4096, 8192}},
    {{1, 4097}, false, {}},
    {{4095, 8194}, true, {4096, 8192}},
    {{0, 0}, false, {}},
    {{12345, 0}, false, {}},
    // To the end of every file: the start is aligned, the end stays open.
    {{10, kMax}, true, {4096, kMax}},
    {{0, kMax}, true, {0, kMax}},
    // A finite length reaching or passing the largest offset means the same end; it
    // must not wrap around into a small range.
    {{4000, kMax - 4000}, true, {4096, kMax - 4096}},
    {{kMax - 10000, 20000}, true, {kMax - 8191, 8191}},
    // No 4 KiB boundary left at or after the offset.
    {{kMax - 100, 5000}, false, {}},
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << "(" << c.in.Offset << ", " << c.in.Length << ")";
}

class TrimRangeTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimRangeTest, AlignsOrRemoves) {
  ByteRange r = GetParam().in;
  EXPECT_EQ(TrimRange(r), GetParam().kept);
  if (GetParam().kept) {
    EXPECT_EQ(r.Offset, GetParam().out.Offset);
    EXPECT_EQ(r.Length, GetParam().out.Length);
  } else {
    EXPECT_EQ(r.Length, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(DownloadContext, TrimRangeTest, ::testing::ValuesIn(kTrims));

TEST(DownloadContext, TaskTypeIsTheLow32BitsOfMap2Key0) {
  struct Case {
    std::function<std::unique_ptr<PropertyValue>()> make;
    uint32_t type;
  } cases[] = {
      {[] { return std::make_unique<IntValue>(3); }, 3},
      {[] { return std::make_unique<IntValue>((int64_t{1} << 32) + 2); }, 2},
      {[] { return std::make_unique<IntValue>(-1); }, 0xFFFFFFFFu},
      {[] { return std::make_unique<StringValue>("1"); }, 0},
  };
  for (auto& c : cases) {
    DownloadContext ctx(u"a.np", u"a.np.cfg", u"");
    ctx.Image.Maps[2][0] = c.make();
    ctx.Image.Maps[1][0] = std::make_unique<IntValue>(9);
    EXPECT_EQ(ctx.GetTaskType(), c.type);
  }
  DownloadContext ctx(u"a.np", u"a.np.cfg", u"");
  ctx.Image.Maps[2][1] = std::make_unique<IntValue>(1);  // key 1 is not the task type
  EXPECT_EQ(ctx.GetTaskType(), 0u);
}

TEST(DownloadContext, ClearMapsEmptiesAllThree) {
  DownloadContext ctx(u"a.np", u"a.np.cfg", u"");
  for (PropertyMap& m : ctx.Image.Maps) m[0] = std::make_unique<StringValue>("x");
  ctx.Image.ClearMaps();
  for (const PropertyMap& m : ctx.Image.Maps) EXPECT_TRUE(m.empty());
}

// Configuration paths that name no known kind: the file is read but no reader runs, and
// the maps stay as they were.
TEST(DownloadContext, ImportLegacyOfAnUnknownKindReadsAndKeepsTheMaps) {
  qv::test::TempDir dir;
  for (const char* name : {"a.zip.cfg", "a.np.cf", "a.zip.qvnp.cfg"}) {
    auto path = dir / name;
    qv::test::WriteFile(path, std::string("not a configuration"));
    DownloadContext ctx(u"a.zip.np", qv::test::U16(path), u"");
    ctx.Image.Maps[1][4] = std::make_unique<IntValue>(4);
    EXPECT_TRUE(ctx.ImportLegacy()) << name;
    ASSERT_EQ(ctx.Image.Maps[1].size(), 1u) << name;
    EXPECT_EQ(ctx.Image.Maps[1].at(4)->GetInt(), 4);
  }
}

// A configuration that cannot be read, or is empty, fails before any reader runs.
TEST(DownloadContext, ImportLegacyFailsOnAMissingOrEmptyFile) {
  qv::test::TempDir dir;
  for (const char* name : {"a.zip.np.cfg", "a.zip.emule.np.cfg", "hash.bt.cfg", "x.cfg"}) {
    DownloadContext missing(u"a.zip.np", qv::test::U16(dir / name), u"");
    EXPECT_FALSE(missing.ImportLegacy()) << name;
    qv::test::WriteFile(dir / name, std::string());
    DownloadContext empty(u"a.zip.np", qv::test::U16(dir / name), u"");
    empty.Image.Maps[2][0] = std::make_unique<IntValue>(1);
    EXPECT_FALSE(empty.ImportLegacy()) << name;
    EXPECT_EQ(empty.GetTaskType(), 1u) << name;  // untouched
  }
}

// The kind comes from the configuration path alone: the same HTTP/FTP bytes are read as
// HTTP/FTP only under a name that ends as an HTTP/FTP one.
TEST(DownloadContext, ImportLegacyDispatchesByTheConfigurationName) {
  qv::test::TempDir dir;
  writers::HttpConfig cfg;
  cfg.url = "http://example.com/dispatch.zip";
  const std::string bytes = writers::WriteHttpConfig(cfg);
  struct Case {
    const char* name;
    bool http;
  } cases[] = {
      {"a.zip.np.cfg", true},
      {"a.zip.np.cfg.old", true},  // the text need not end the name
      // A folder's name says nothing of the reader.
      {"folder.np.cfg.d/a.cfg", false},
      {"x.emule.np.cfg/a.zip.np.cfg", true},
      {"x.bt.cfg/a.zip.np.cfg", true},
      {"a.zip.emule.np.cfg", false},
      {"0123.bt.cfg", false},
      {"0123.bt.cfg.old", false},
  };
  for (const Case& c : cases) {
    auto path = dir / c.name;
    qv::test::WriteFile(path, bytes);
    DownloadContext ctx(qv::test::U16(dir / "a.zip.np"), qv::test::U16(path), u"");
    bool ok = ctx.ImportLegacy().ok();
    if (c.http) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(ctx.GetTaskType(), 1u) << c.name;
      ASSERT_EQ(ctx.Image.Maps[1].count(0), 1u) << c.name;
      EXPECT_EQ(ctx.Image.Maps[1].at(0)->GetString(), cfg.url);
    } else {
      EXPECT_NE(ctx.GetTaskType(), 1u) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::test
