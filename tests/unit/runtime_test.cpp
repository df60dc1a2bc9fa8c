#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace rt = platform::runtime;

TEST(Runtime, BlockingJobsRunOffTheCallingThreadAndHandBackTheirResult) {
  std::promise<std::pair<std::thread::id, std::thread::id>> ids;
  rt::spawn([&] {
    auto worker = std::this_thread::get_id();
    auto pool = rt::blocking([] { return std::this_thread::get_id(); });
    ids.set_value({worker, pool});
  });
  auto [worker, pool] = ids.get_future().get();
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_NE(worker, pool);
}

TEST(Runtime, ManyTasksWaitingOnBlockingWorkDoNotStarveEachOther) {
  // More tasks than workers, each parked on a blocking job until all have started: a runtime that ran
  // blocking jobs on the workers themselves would deadlock here.
  constexpr int kTasks = 24;
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < kTasks; ++i) {
    rt::spawn_blocking([&] {
      all_started.count_down();
      all_started.wait();
      if (++done == kTasks) finished.set_value();
    });
  }
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
