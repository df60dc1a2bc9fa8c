/*
 * Runs background jobs on threads that last as long as the process. The worker, blocking and
 * network pools differ only in size and thread name, and a SerialQueue is a pool limited to one
 * thread, so its jobs run one at a time in posting order. Exit holds are a separate counter that
 * lets a shutdown wait, up to a timeout, for work in progress.
 */
#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/os_error.hpp"
#include "platform/fatal/fatal.hpp"

namespace platform::runtime {
namespace {

// Up to `limit` threads, each started when a job finds no idle thread to take it, and never joined: the
// process ends with them. An idle program therefore holds only the threads it has needed so far.
class Pool {
 public:
  Pool(unsigned limit, const char* name) : limit_(limit), name_(name) {}
  void post(std::function<void()> fn) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      // A notified thread counts as idle until it wakes, so idle_ is compared with the queue
      // length and not with zero. With one idle thread and two quick posts, the second sees 1 < 2
      // and starts another thread. Counting it under the lock keeps simultaneous posts within the
      // limit.
      if (idle_ < queue_.size() && started_ < limit_) {
        ++started_;
        start = true;
      }
    }
    if (start) start_thread();
    ready_.notify_one();
  }
  unsigned started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void start_thread() {
    runtime::start_thread(
        name_, [this] { run(); }, "OS can't spawn worker thread");
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        // The predicate is tested before sleeping, so a job queued before this thread began
        // waiting is still found.
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so a job may post to its own pool. An exception leaving it would
      // end the process.
      fn();
    }
  }
  const unsigned limit_;
  const char* const name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  unsigned started_ = 0;
};

unsigned worker_count() {
  // hardware_concurrency may return 0 when the count is unknown; the minimum of 4 covers that.
  return std::max(4u, std::thread::hardware_concurrency());
}

// The pools live as long as the process: their threads may still run while it ends.
Pool& workers() {
  static Pool* pool = new Pool(worker_count(), "velk-worker");
  return *pool;
}
Pool& blocking_pool() {
  static Pool* pool = new Pool(worker_count() * 4, "velk-blocking");
  return *pool;
}
// Slow transfers (a portrait source that answers after many seconds) wait here, a few at a time.
constexpr unsigned kNetworkThreads = 6;
Pool& network_pool() {
  static Pool* pool = new Pool(kNetworkThreads, "velk-network");
  return *pool;
}

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  unsigned count = 0;
};
Holds& holds() {
  static Holds* h = new Holds;
  return *h;
}

}  // namespace

void start_thread(const char* name, std::function<void()> fn, std::string_view failure) {
  struct Start {
    std::string name;
    std::function<void()> fn;
  };
  auto* start = new Start{name, std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        pthread_setname_np(pthread_self(), start->name.c_str());
        auto fn = std::move(start->fn);
        // Freed before the call, since fn may run for the life of the process.
        start.reset();
        fn();
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created, so the start data still belongs to this side.
    delete start;
    fatal(base::errno_text(failure, rc));
  }
}

struct SerialQueue::Impl {
  Pool pool;
};

// The pool keeps the name as a pointer, so thread_name must outlive the queue's use; a string
// literal does.
SerialQueue::SerialQueue(const char* thread_name) : impl_(new Impl{Pool(1, thread_name)}) {}
void SerialQueue::post(std::function<void()> fn) {
  impl_->pool.post(std::move(fn));
}

void spawn(std::function<void()> fn) {
  workers().post(std::move(fn));
}
void spawn_blocking(std::function<void()> fn) {
  blocking_pool().post(std::move(fn));
}
void spawn_network(std::function<void()> fn) {
  network_pool().post(std::move(fn));
}

ExitHold::ExitHold() {
  std::lock_guard lock(holds().mutex);
  ++holds().count;
}
ExitHold::~ExitHold() {
  {
    std::lock_guard lock(holds().mutex);
    --holds().count;
  }
  holds().released.notify_all();
}

bool wait_for_exit_holds(std::chrono::milliseconds timeout) {
  std::unique_lock lock(holds().mutex);
  // Returns at once when nothing is held, and false if holds remain at the timeout.
  return holds().released.wait_for(lock, timeout, [] { return holds().count == 0; });
}

ThreadCounts thread_counts() {
  // Each count is read under its own pool's lock, so the three are not one snapshot.
  return {workers().started(), blocking_pool().started(), network_pool().started()};
}

}  // namespace platform::runtime
