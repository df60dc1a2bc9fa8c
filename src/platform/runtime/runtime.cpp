#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fatal/fatal.hpp"

namespace platform::runtime {
namespace {

// A fixed set of threads started on first use, and never joined: the process ends with them.
class Pool {
 public:
  Pool(unsigned threads, const char* name) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        std::thread([this, name] {
          pthread_setname_np(pthread_self(), name);
          run();
        }).detach();
      } catch (const std::system_error& e) {
        fatal(std::string("OS can't spawn worker thread: ") + e.what());
      }
    }
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

unsigned worker_count() { return std::max(4u, std::thread::hardware_concurrency()); }

Pool& workers() {
  static Pool* pool = new Pool(worker_count(), "velk-worker");
  return *pool;
}
Pool& blocking_pool() {
  // Workers wait on blocking jobs, so this pool must be larger than the worker pool to never starve.
  static Pool* pool = new Pool(worker_count() * 4, "velk-blocking");
  return *pool;
}

}  // namespace

struct SerialQueue::Impl {
  Pool pool;
};

SerialQueue::SerialQueue(const char* thread_name) : impl_(new Impl{Pool(1, thread_name)}) {}
void SerialQueue::post(std::function<void()> fn) { impl_->pool.post(std::move(fn)); }

void spawn(std::function<void()> fn) { workers().post(std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { blocking_pool().post(std::move(fn)); }

}  // namespace platform::runtime
