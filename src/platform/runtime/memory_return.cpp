#include "platform/runtime/memory_return.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/runtime.hpp"

namespace platform::runtime {
namespace {

constexpr int kLargeBlock = 1 << 20;

// Giving memory back holds each allocator arena's lock while it walks the arena: up to a few hundred
// milliseconds after large documents were freed, during which the main thread cannot allocate. It is
// therefore done once large documents have been left alone for a moment, not between two of them (a save and
// the load behind it).
class MemoryReturn {
 public:
  static MemoryReturn& get() {
    static auto* self = new MemoryReturn();  // lives as long as the process, like its thread
    return *self;
  }
  void begin() {
    std::lock_guard lock(mutex_);
    ++busy_;
    changed_.notify_one();
  }
  void end() {
    std::lock_guard lock(mutex_);
    --busy_;
    pending_ = true;
    due_ = std::chrono::steady_clock::now() + kQuiet;
    changed_.notify_one();
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(500);
  // The line is never destroyed either: its one job runs as long as the process.
  MemoryReturn() : line_(new SerialQueue("memory-return")) {
    line_->post([this] { run(); });
  }
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return pending_ && busy_ == 0; });
      const auto due = due_;
      if (changed_.wait_until(lock, due, [&] { return busy_ > 0 || due_ != due; })) continue;
      pending_ = false;
      lock.unlock();
      malloc_trim(0);
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int busy_ = 0;
  bool pending_ = false;
  std::chrono::steady_clock::time_point due_;
  SerialQueue* line_;
};

struct Crossings {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned count = 0;
};
Crossings& crossings() {
  static auto* c = new Crossings;  // a text may still be let go of while the process ends
  return *c;
}

}  // namespace

Crossing::Crossing() {
  std::lock_guard lock(crossings().mutex);
  ++crossings().count;
}
Crossing::~Crossing() {
  {
    std::lock_guard lock(crossings().mutex);
    --crossings().count;
  }
  crossings().changed.notify_all();
}

void wait_for_crossings(unsigned count) {
  std::unique_lock lock(crossings().mutex);
  crossings().changed.wait(lock, [count] { return crossings().count <= count; });
}

LargeWork::LargeWork() {
  // A large document's buffers are mapped on their own and unmapped when freed. Otherwise the allocator
  // raises its threshold after the first one is freed, and every later one stays in the arena of the thread
  // that made it until memory is given back: a run of them grows the resident size by all of them.
  static const bool mapped_apart = mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1;
  (void)mapped_apart;
  MemoryReturn::get().begin();
}
LargeWork::~LargeWork() {
  MemoryReturn::get().end();
}

void return_memory() {
  LargeWork done;
}

}  // namespace platform::runtime
