#pragma once
// The asynchronous runtime: a few worker threads for tasks and a larger pool for blocking work (files,
// installs). A task that must wait for blocking work calls `blocking(fn)` from its worker; the worker waits
// while the blocking pool runs fn, which keeps the code in the order it is read.
#include <functional>
#include <future>
#include <type_traits>

namespace platform::runtime {

// Starts fn on a worker thread. Detached: nobody waits for it. The runtime is created on first use.
void spawn(std::function<void()> fn);

// Starts fn on the blocking pool, detached.
void spawn_blocking(std::function<void()> fn);

// Jobs run one at a time, in the order posted, on a thread of the queue's own.
class SerialQueue {
 public:
  explicit SerialQueue(const char* thread_name);
  void post(std::function<void()> fn);

  struct Impl;

 private:
  Impl* impl_;  // lives as long as the process, like its thread
};

// Runs fn on the blocking pool and waits for its result. Never call it from the main thread.
template <class F>
auto blocking(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return result.get();
}

}  // namespace platform::runtime
