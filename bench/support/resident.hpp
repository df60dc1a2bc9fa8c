#pragma once
// This process's resident size, now and at its highest while something runs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace velk_bench {

inline double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The highest resident size seen while it runs, sampled every 2 ms on a thread of its own.
class PeakResident {
 public:
  PeakResident()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), resident_mb());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double finish() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), resident_mb());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

}  // namespace velk_bench
