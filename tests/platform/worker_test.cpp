#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/platform.h"

namespace qv::platform {
namespace {

// The task's writes are seen after Join without any other synchronisation: Join is the
// only fence a caller of Worker has.
TEST(Worker, JoinSeesEveryWriteOfTheTask) {
  std::vector<uint64_t> sums(64, 0);
  Worker worker;
  EXPECT_TRUE(worker.Start([&] {
    for (size_t i = 0; i < sums.size(); ++i) {
      for (uint64_t k = 0; k <= i * 1000; ++k) sums[i] += k;
    }
  }));
  worker.Join();
  for (size_t i = 0; i < sums.size(); ++i) {
    const uint64_t n = i * 1000;
    EXPECT_EQ(sums[i], n * (n + 1) / 2) << i;
  }
}

// A second task waits for the first; the destructor waits for the last, so a task never
// outlives what it writes to.
TEST(Worker, TasksRunOneAfterAnotherAndTheDestructorWaits) {
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::vector<int> order;
  {
    Worker worker;
    for (int t = 0; t < 4; ++t) {
      worker.Start([&, t] {
        if (running.fetch_add(1) != 0) overlapped.fetch_add(1);
        order.push_back(t);
        running.fetch_sub(1);
      });
    }
  }
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Worker, JoinWithoutATaskReturns) {
  Worker worker;
  worker.Join();
  worker.Join();
  int runs = 0;
  worker.Start([&] { ++runs; });
  worker.Join();
  worker.Join();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qv::platform
