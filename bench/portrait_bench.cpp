// Cached portraits: 500 concurrent requests over 50 cached ids through the portrait handler, against the
// same 500 reads done directly on the same runtime. Prints the latency median and p99 of each and their
// ratios; the absolute times depend on the machine, the ratios are what to watch.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "portraits/portrait_task.hpp"

namespace fs = std::filesystem;
namespace p = velk_ithra_lib::portraits;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIds = 50;
constexpr int kRequests = 500;
constexpr int kRounds = 7;

struct Stats {
  double median_ms = 0, p99_ms = 0, total_ms = 0;
};

Stats summarise(std::vector<double> latencies, double total_ms) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  return {at(0.5), at(0.99), total_ms};
}

// The least a cached answer can cost: one open, one size query, one read.
std::string read_direct(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  fstat(fd, &info);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// Runs kRequests requests, `start(i, done)` starting request i, and returns each one's latency.
template <class Start>
std::pair<std::vector<double>, double> run(Start start) {
  std::vector<double> latencies(kRequests);
  std::atomic<int> left{kRequests};
  std::promise<void> finished;
  const auto begin = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    start(i, [&, i, t0](std::size_t bytes) {
      if (bytes == 0) std::abort();  // every id is cached and non-empty
      latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (--left == 0) finished.set_value();
    });
  }
  finished.get_future().wait();
  return {latencies, std::chrono::duration<double, std::milli>(Clock::now() - begin).count()};
}

}  // namespace

int main() {
  // Every id is cached, so nothing should reach the network; should that change, the request fails on
  // a closed loopback port instead of leaving the machine.
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  std::string pattern = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path app_cache = pattern;
  const fs::path cache_dir = app_cache / "portraits-256";
  fs::create_directories(cache_dir);
  for (int id = 0; id < kIds; ++id) {
    std::string bytes(20'000 + id * 100, static_cast<char>(id));
    std::ofstream(cache_dir / (std::to_string(1000 + id) + ".png"), std::ios::binary) << bytes;
  }
  const p::CacheDirResolver resolve = [app_cache] { return std::expected<fs::path, std::string>(app_cache); };

  auto direct = [&](int i, auto done) {
    platform::runtime::spawn([&, i, done] {
      auto file = cache_dir / (std::to_string(1000 + i % kIds) + ".png");
      done(platform::runtime::blocking([&] { return read_direct(file); }).size());
    });
  };
  auto portrait = [&](int i, auto done) {
    p::handle_portrait(
        "/" + std::to_string(1000 + i % kIds) + ".png",
        [done](p::PortraitResponse r) { done(r.status == 200 ? r.body.size() : 0); }, resolve);
  };

  run(direct);  // warm the pools and the page cache
  run(portrait);
  std::vector<double> direct_lat, portrait_lat;
  double direct_total = 0, portrait_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto [d, dt] = run(direct);
    auto [q, qt] = run(portrait);
    direct_lat.insert(direct_lat.end(), d.begin(), d.end());
    portrait_lat.insert(portrait_lat.end(), q.begin(), q.end());
    direct_total += dt;
    portrait_total += qt;
  }
  auto ds = summarise(direct_lat, direct_total / kRounds);
  auto ps = summarise(portrait_lat, portrait_total / kRounds);

  std::printf("portrait cache: %d concurrent requests over %d cached ids, %d rounds\n", kRequests, kIds,
              kRounds);
  std::printf("  direct read     median %8.3f ms  p99 %8.3f ms  burst %8.2f ms\n", ds.median_ms, ds.p99_ms,
              ds.total_ms);
  std::printf("  portrait task   median %8.3f ms  p99 %8.3f ms  burst %8.2f ms\n", ps.median_ms, ps.p99_ms,
              ps.total_ms);
  std::printf("  ratio portrait/direct: median %.2f  p99 %.2f  burst %.2f\n", ps.median_ms / ds.median_ms,
              ps.p99_ms / ds.p99_ms, ps.total_ms / ds.total_ms);

  std::error_code ec;
  fs::remove_all(app_cache, ec);
  return 0;
}
