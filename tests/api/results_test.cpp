// What the result extraction reads from the maps, on contexts filled in the test.
#include "api/results.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/import_job.h"
#include "model/download_context.h"

namespace qv::test {
namespace {

// The contexts are built in memory with hand-set map entries, and the result functions are then
// asked what they make of them. Map 2 holds the task type at key 0, and map 1 holds the
// properties, each at its number minus one. What a getter returns depends on the type, on the
// Loaded flag and, for the job functions, on done, so the tests vary these while the stored values
// stay plausible.
std::unique_ptr<DownloadContext> Context(int64_t type, bool loaded = true) {
  auto c = std::make_unique<DownloadContext>(u"a.zip.qvnp", u"a.zip.qvnp.cfg", u"/t/m.torrent");
  c->Image.ChangeMaps()[2][0] = std::make_unique<IntValue>(type);
  c->Loaded = loaded;
  return c;
}

TEST(Results, HttpPropertiesOnlyForHttpDownloads) {
  for (int64_t type : {1, 2, 3, 0}) {
    auto c = Context(type);
    c->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("http://x/");
    c->Image.ChangeMaps()[1][8] = std::make_unique<IntValue>(16);
    const PropertyValue* url = GetHttpProperty(*c, 1);
    EXPECT_EQ(url != nullptr, type == 1) << type;
    // Property 9 is looked up at key 8, which is set above, while property 2 would need key 1,
    // which is empty, and so gives null even for type 1.
    EXPECT_EQ(GetHttpProperty(*c, 9) != nullptr, type == 1) << type;
    EXPECT_EQ(GetHttpProperty(*c, 2), nullptr);
    // Property 0 would be key 0xFFFF, which no section of this context holds.
    EXPECT_EQ(GetHttpProperty(*c, 0), nullptr);
  }
}

TEST(Results, HttpTaskInfoFromProperties1_2_9_17) {
  auto c = Context(1);
  c->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("http://x/\xc3\xa9");
  c->Image.ChangeMaps()[1][1] = std::make_unique<StringValue>("two");
  // 0x30 is 48, yet the flag is expected to be 1, so the field is derived from property 9 and is
  // not a copy of it.
  c->Image.ChangeMaps()[1][8] = std::make_unique<IntValue>(0x30);
  c->Image.ChangeMaps()[1][16] = std::make_unique<StringValue>("seventeen");
  HttpTaskInfo info;
  ASSERT_TRUE(GetHttpTaskInfo(*c, info));
  EXPECT_EQ(info.Url, u"http://x/\u00e9");
  EXPECT_EQ(info.SecondUrlText, u"two");
  EXPECT_EQ(info.HttpText, u"seventeen");
  EXPECT_EQ(info.HttpFlag, 1u);
  EXPECT_EQ(GetLink(*c), u"http://x/\u00e9");
}

// Empty or wrongly typed properties leave the fields as they were; a missing or
// wrongly typed property 9 gives 0.
TEST(Results, HttpTaskInfoKeepsFieldsForEmptyOrForeignValues) {
  auto c = Context(1);
  c->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("");
  c->Image.ChangeMaps()[1][1] = std::make_unique<IntValue>(5);
  // Text that looks like a number is not parsed: "16" counts as a wrongly typed value and the flag
  // becomes 0.
  c->Image.ChangeMaps()[1][8] = std::make_unique<StringValue>("16");
  HttpTaskInfo info;
  info.Url = u"kept";
  info.SecondUrlText = u"kept2";
  ASSERT_TRUE(GetHttpTaskInfo(*c, info));
  EXPECT_EQ(info.Url, u"kept");
  EXPECT_EQ(info.SecondUrlText, u"kept2");
  EXPECT_EQ(info.HttpFlag, 0u);
  // GetLink has no earlier text to keep, so an empty URL gives an empty link.
  EXPECT_EQ(GetLink(*c), u"");
}

TEST(Results, NothingIsReadFromAContextThatIsNotLoaded) {
  // Type and URL are both in place, which leaves Loaded as the only reason for the refusal.
  auto c = Context(1, false);
  c->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("http://x/");
  HttpTaskInfo info;
  EXPECT_FALSE(GetHttpTaskInfo(*c, info));
  // All ones is the value of an untouched field, distinct from the 0 that a loaded context without
  // a usable property 9 gives.
  EXPECT_EQ(info.HttpFlag, 0xFFFFFFFFu);
  EXPECT_EQ(GetLink(*c), u"");

  auto e = Context(2, false);
  e->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("ed2k://|file|a|1|00|/");
  std::u16string link = u"before";
  EXPECT_FALSE(GetEmuleLink(*e, link));
  EXPECT_EQ(link, u"before");
}

TEST(Results, EmuleLinkNeedsTypeTwoAndKey0) {
  auto c = Context(2);
  std::u16string link = u"before";
  EXPECT_FALSE(GetEmuleLink(*c, link));  // no key 0 in map 1
  EXPECT_EQ(GetLink(*c), u"");
  c->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("ed2k://|file|a|1|00|/");
  ASSERT_TRUE(GetEmuleLink(*c, link));
  EXPECT_EQ(link, u"ed2k://|file|a|1|00|/");
  EXPECT_EQ(GetLink(*c), u"ed2k://|file|a|1|00|/");

  // The type decides, not the text: an ed2k link stored in a type 1 download is refused.
  auto http = Context(1);
  http->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("ed2k://|file|a|1|00|/");
  EXPECT_FALSE(GetEmuleLink(*http, link));
}

TEST(Results, BitTorrentAndUntypedDownloadsHaveNoLink) {
  auto bt = Context(3);
  bt->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("0123");
  EXPECT_EQ(GetLink(*bt), u"");
  // Built without the helper, which would store a type entry; with none in map 2 the type reads as
  // 0.
  DownloadContext untyped(u"a.zip.qvnp", u"a.zip.qvnp.cfg", u"");
  untyped.Loaded = true;
  untyped.Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("http://x/");
  EXPECT_EQ(untyped.GetTaskType(), 0u);
  EXPECT_EQ(GetLink(untyped), u"");
}

TEST(Results, JobResultsOnlyOnceDone) {
  // The job is never run. Its context and done are set by hand, and the first two checks also
  // cover a job that has no context yet.
  ImportJob job(u"/t/x.bin.bt.qvnp", u"");
  EXPECT_EQ(JobLink(job), u"");
  EXPECT_EQ(JobTorrentPath(job), u"");
  job.context = Context(2);
  job.context->Image.ChangeMaps()[1][0] = std::make_unique<StringValue>("ed2k://|file|a|1|00|/");
  EXPECT_EQ(JobLink(job), u"");
  EXPECT_EQ(JobTorrentPath(job), u"");
  job.done = true;
  EXPECT_EQ(JobLink(job), u"ed2k://|file|a|1|00|/");
  // This is the third constructor argument given in Context, reported here although the type is 2.
  EXPECT_EQ(JobTorrentPath(job), u"/t/m.torrent");
}

}  // namespace
}  // namespace qv::test
