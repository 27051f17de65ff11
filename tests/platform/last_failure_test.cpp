// The calling thread's record of the last failing file operation.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

namespace platform = qv::platform;

// Provokes real file failures and checks what the calling thread's record holds afterwards. Each
// table row runs one operation in a fresh folder with the record cleared first, then the recorded
// operation, path and system error are checked. A second test fails a move on another thread and
// expects this thread's record to stay empty.
struct FailingStep {
  const char* what;
  std::function<bool(const qv::test::TempDir&)> run;  // true when the step failed as meant
  const char* operation;
  // An empty string matches any ending, so the durable write row checks only that the path
  // contains the temporary folder.
  const char* pathEnd;  // the recorded path ends with this
};

TEST(LastFailure, NamesTheFailingStepItsFileAndTheSystemsReason) {
  const FailingStep steps[] = {
    {"move of a missing file",
     [](const qv::test::TempDir& d) {
       return platform::MoveNoReplaceWithReason(qv::test::U16(d / "gone.np"),
                                                qv::test::U16(d / "gone.qvnp")) !=
              platform::MoveOutcome::kMoved;
     },
     "move", "gone.np"},
    {"durable write into a missing folder",
     [](const qv::test::TempDir& d) {
       const uint8_t byte = 1;
       return !platform::WriteFileDurable(qv::test::U16(d / "none" / "a.cfg"), &byte, 1);
     },
     "create", ""},
#if !defined(_WIN32)
    {"removal of a missing file",
     [](const qv::test::TempDir& d) {
       return !platform::RemoveFile(qv::test::U16(d / "gone.cfg"));
     },
     "remove", "gone.cfg"},
#endif
  };
  for (const FailingStep& step : steps) {
    SCOPED_TRACE(step.what);
    qv::test::TempDir dir;
    // The record outlives a step, so without this a failure left by the previous row could pass
    // for this one's.
    platform::ClearLastFailure();
    EXPECT_EQ(platform::GetLastFailure().operation, nullptr);
    ASSERT_TRUE(step.run(dir));
    const platform::LastFailure f = platform::GetLastFailure();
    ASSERT_NE(f.operation, nullptr);
    EXPECT_STREQ(f.operation, step.operation);
    const std::string path = qv::test::U8(f.path);
    EXPECT_NE(path.find(qv::test::U8(qv::test::U16(dir.path()))), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with(step.pathEnd)) << path;
    EXPECT_NE(f.systemError, 0);
    EXPECT_FALSE(platform::SystemErrorText(f.systemError).empty());
  }
}

TEST(LastFailure, IsTheCallingThreadsOwn) {
  qv::test::TempDir dir;
  platform::ClearLastFailure();
  std::thread other([&] {
    platform::MoveNoReplaceWithReason(qv::test::U16(dir / "gone.np"),
                                      qv::test::U16(dir / "gone.qvnp"));
    EXPECT_NE(platform::GetLastFailure().operation, nullptr);
  });
  // Joining first ensures the other thread's failure has already happened, so the null below shows
  // separation and not just early timing.
  other.join();
  EXPECT_EQ(platform::GetLastFailure().operation, nullptr);
}

}  // namespace

}  // namespace qv::test
