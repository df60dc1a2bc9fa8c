#pragma once
// The asynchronous runtime: a few worker threads for tasks, a larger pool for blocking work (files,
// installs) and a small pool of its own for slow network work, so that a network that answers late can
// hold only the network pool's threads. Every pool starts its threads when work first needs them.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::runtime {

// Starts fn on a worker thread. Detached: nobody waits for it.
void spawn(std::function<void()> fn);

// Starts fn on the blocking pool, detached.
void spawn_blocking(std::function<void()> fn);

// Starts fn on the network pool, detached. Its few threads bound how many slow transfers run at once;
// later ones queue there, never in front of workers or blocking jobs.
void spawn_network(std::function<void()> fn);

// Starts a detached thread with the given name (at most 15 characters) running fn. A thread that cannot be
// started is a fatal stop: `failure` followed by ": " and the system's error.
void start_thread(const char* name, std::function<void()> fn, std::string_view failure);

// Jobs run one at a time, in the order posted, on a thread of the queue's own.
class SerialQueue {
 public:
  explicit SerialQueue(const char* thread_name);
  void post(std::function<void()> fn);

  struct Impl;

 private:
  Impl* impl_;  // lives as long as the process, like its thread
};

// Runs fn on the blocking pool, then hands its result to `then` on a worker. Nothing waits meanwhile: the
// caller (a worker task) returns and its thread serves other tasks.
template <class F, class Then>
void blocking_then(F&& fn, Then&& then) {
  spawn_blocking([fn = std::forward<F>(fn), then = std::forward<Then>(then)]() mutable {
    auto result = std::make_shared<std::invoke_result_t<F&>>(fn());
    spawn([result, then = std::move(then)]() mutable { then(std::move(*result)); });
  });
}

// Runs fn on the blocking pool and waits for its result. Holds the calling thread: use blocking_then on a
// worker. Never call it from the main thread.
template <class F>
auto blocking(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return result.get();
}

// Work that the process must finish before it ends (a document save the page was promised). Held while
// the work is queued or running; the process's end waits for every hold to be released.
class ExitHold {
 public:
  ExitHold();
  ~ExitHold();
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
};

// Waits until no ExitHold is left or the timeout passes; true when none is left.
bool wait_for_exit_holds(std::chrono::milliseconds timeout);

// Threads each pool has started so far (workers, blocking, network), for tests and benchmarks.
struct ThreadCounts {
  unsigned workers = 0, blocking = 0, network = 0;
};
ThreadCounts thread_counts();

}  // namespace platform::runtime
