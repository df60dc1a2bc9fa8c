#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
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
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Runtime, WaitingForBlockingWorkLeavesTheWorkerFree) {
  // More tasks than workers, each waiting for a blocking job that ends only once every task's job has
  // started: a task that held its worker while it waited would keep the last ones from ever starting.
  const int tasks = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
  std::latch all_started(tasks);
  std::atomic<int> done{0};
  std::promise<void> finished;
  for (int i = 0; i < tasks; ++i) {
    rt::spawn([&] {
      rt::blocking_then(
          [&] {
            all_started.count_down();
            all_started.wait();
            return std::this_thread::get_id();
          },
          [&](std::thread::id) {
            if (++done == tasks) finished.set_value();
          });
    });
  }
  EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Runtime, SlowNetworkJobsRunAFewAtATimeAndHoldNothingElse) {
  constexpr int kJobs = 40;
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first_started;
    std::atomic<bool> told{false};
    std::atomic<int> running{0}, most{0};
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kJobs; ++i) {
    rt::spawn_network([shared] {
      int now = ++shared->running;
      for (int seen = shared->most; now > seen && !shared->most.compare_exchange_weak(seen, now);) {
      }
      if (!shared->told.exchange(true)) shared->first_started.set_value();
      shared->released.wait();
      --shared->running;
    });
  }
  shared->first_started.get_future().wait();
  // While network threads wait, tasks and blocking jobs still run.
  auto answer = std::make_shared<std::promise<int>>();
  rt::spawn([answer] { rt::blocking_then([] { return 42; }, [answer](int v) { answer->set_value(v); }); });
  auto got = answer->get_future();
  const bool answered = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const unsigned network_threads = rt::thread_counts().network;
  shared->release.set_value();
  EXPECT_TRUE(answered) << "a task waited behind network jobs";
  EXPECT_LT(network_threads, static_cast<unsigned>(kJobs)) << "network work is not bounded";
  EXPECT_LE(shared->most.load(), static_cast<int>(network_threads));
}

// Leaves no room in the address space for another thread's stack, then asks for a thread.
void start_without_room() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = room;
  setrlimit(RLIMIT_AS, &limit);
  rt::start_thread(
      "doomed", [] {}, "failed to start the doomed thread");
}

TEST(RuntimeDeathTest, AThreadThatCannotStartIsAFatalStopWithTheSystemsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(start_without_room(),
               "failed to start the doomed thread: Resource temporarily unavailable \\(os error 11\\)");
}
