// The call's record of the last failing file operation, and the scope that carries it.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/platform.h"
#include "platform_tool/console.h"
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
    platform::LastFailure f;
    platform::CallScope scope(&f);
    ASSERT_TRUE(step.run(dir));
    ASSERT_NE(f.operation, nullptr);
    EXPECT_STREQ(f.operation, step.operation);
    const std::string path = qv::test::U8(f.path);
    EXPECT_NE(path.find(qv::test::U8(qv::test::U16(dir.path()))), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with(step.pathEnd)) << path;
    EXPECT_NE(f.systemError, 0);
    EXPECT_FALSE(platform::SystemErrorText(f.systemError).empty());
  }
}

// Each call's failures go to its own record: another thread's call, a call nested inside
// (its scope ends, the outer one is back), and a thread with no scope record nothing here.
TEST(LastFailure, IsTheCallsOwn) {
  qv::test::TempDir dir;
  auto fail = [&] {
    return platform::MoveNoReplaceWithReason(qv::test::U16(dir / "gone.np"),
                                             qv::test::U16(dir / "gone.qvnp"));
  };
  platform::LastFailure outer;
  platform::CallScope scope(&outer);
  EXPECT_EQ(platform::CallScope::Current(), &scope);
  std::thread other([&] {
    EXPECT_EQ(platform::CallScope::Current(), nullptr);
    fail();  // no scope: recorded nowhere, and nothing breaks
    platform::LastFailure own;
    {
      platform::CallScope otherScope(&own);
      fail();
    }
    EXPECT_STREQ(own.operation, "move");
    EXPECT_EQ(platform::CallScope::Current(), nullptr);
  });
  other.join();
  EXPECT_EQ(outer.operation, nullptr);
  platform::LastFailure inner;
  {
    platform::CallScope nested(&inner);
    fail();
  }
  EXPECT_STREQ(inner.operation, "move");
  EXPECT_EQ(outer.operation, nullptr);
  EXPECT_EQ(platform::CallScope::Current(), &scope);
  fail();
  EXPECT_STREQ(outer.operation, "move");
}

}  // namespace

}  // namespace qv::test
