// A slow network against everything else: the latency of a cached portrait and of load_catalog while 32
// portrait fetches hang, against the same on the idle runtime measured first in the same run. The fetches
// hang on a proxy on 127.0.0.1 that accepts connections and never answers. Goal: at most 2x the idle latency.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "features/catalog/catalog_commands.hpp"
#include "features/portraits/portrait_task.hpp"
#include "platform/json/json.hpp"
#include "support/report.hpp"

namespace fs = std::filesystem;
namespace p = velk_ithra_lib::portraits;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHanging = 32;
// Taken per kind in each call of measure(), so the three calls in main() time 600 cached portraits
// and 600 catalog loads.
constexpr int kSamples = 200;

// Accepts every connection and keeps it open without a word.
class SilentProxy {
 public:
  // Leaves the port at 0 so that the kernel picks a free one, then reads the choice back with
  // getsockname() for port(). The backlog of 128 leaves room for all kHanging connections to
  // arrive at once.
  SilentProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 128);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The detached thread uses this object for as long as it runs, so the proxy must outlive it;
    // main() ensures that by ending in _exit() with the proxy still in scope.
    std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The descriptor is neither read nor closed, which is what keeps the client waiting for an
        // answer.
        ++accepted_;
      }
    }).detach();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the accepting thread while main() polls it, hence atomic.
  std::atomic<int> accepted_{0};
};

struct Stats {
  double median_ms = 0, p99_ms = 0;
};

// Takes its own copy to sort and picks by truncated index: with 200 samples, 0.5 * 199 gives index
// 99 and 0.99 * 199 gives index 197. The input must not be empty, since size() - 1 would wrap.
Stats summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One cached portrait, answered through the scheme handler's path, waited for.
double cached_portrait(const p::CacheDirResolver& resolve) {
  std::promise<int> status;
  auto start = Clock::now();
  p::handle_portrait(
      "/77.png", [&](platform::scheme::Response r) { status.set_value(r.status); }, resolve);
  // The callback holds a reference to the promise on this stack frame, so the function must not
  // return before it has run.
  status.get_future().get();
  return elapsed_ms(start);
}

double load_catalog() {
  std::promise<bool> done;
  auto start = Clock::now();
  velk_ithra_lib::catalog::load_catalog(
      [&](velk_ithra_lib::catalog::LoadResult r) { done.set_value(r.has_value()); });
  done.get_future().get();
  return elapsed_ms(start);
}

// Sends one request at a time and alternates the two kinds, so the samples never queue behind each
// other and drift on the machine touches both alike.
std::pair<Stats, Stats> measure(const p::CacheDirResolver& resolve) {
  std::vector<double> portrait, catalog;
  for (int i = 0; i < kSamples; ++i) {
    portrait.push_back(cached_portrait(resolve));
    catalog.push_back(load_catalog());
  }
  return {summarise(portrait), summarise(catalog)};
}

}  // namespace

int main() {
  SilentProxy proxy;
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, address.c_str(), 1);
  // An exemption inherited from the environment could let fetches bypass the silent proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  std::string pattern = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  // Copied only now because mkdtemp() writes the final name into pattern in place.
  const fs::path base = pattern;
  // load_catalog() is given no directory, unlike handle_portrait() with its resolver, so the
  // environment has to point it at the temporary cache.
  setenv("XDG_CACHE_HOME", base.c_str(), 1);
  const fs::path app_cache = base / "app.velkithra.overlay";
  fs::create_directories(app_cache / "portraits-256");
  std::ofstream(app_cache / "portraits-256" / "77.png", std::ios::binary) << std::string(20000, 'p');
  platform::json::Value catalog = platform::json::Value::array();
  for (int i = 0; i < 2000; ++i) catalog.push_back({{"id", i}, {"name", "item " + std::to_string(i)}});
  std::ofstream(app_cache / "catalog.json", std::ios::binary) << catalog.dump();
  const p::CacheDirResolver resolve = [app_cache] { return std::expected<fs::path, std::string>(app_cache); };

  measure(resolve);  // warm the pools and the page cache
  velk_bench::progress("measuring with the network idle");
  auto [idle_portrait, idle_catalog] = measure(resolve);

  // Ids 5000 to 5031 have no file in the cache, so each one needs the network. The callback
  // captures nothing and can therefore run late or not at all.
  for (int i = 0; i < kHanging; ++i)
    p::handle_portrait(
        "/" + std::to_string(5000 + i), [](platform::scheme::Response) {}, resolve);
  // The fetches are hanging once the proxy holds their connections.
  for (auto end = Clock::now() + std::chrono::seconds(5); proxy.accepted() < 4 && Clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  velk_bench::progress("measuring with %d portrait fetches hanging", kHanging);
  auto [busy_portrait, busy_catalog] = measure(resolve);

  std::printf("slow network: %d portrait fetches hanging (%d connections held), %d samples each\n", kHanging,
              proxy.accepted(), kSamples);
  std::printf("  cached portrait  idle median %7.3f ms p99 %7.3f ms | hanging median %7.3f ms p99 %7.3f ms\n",
              idle_portrait.median_ms, idle_portrait.p99_ms, busy_portrait.median_ms, busy_portrait.p99_ms);
  std::printf("  load_catalog     idle median %7.3f ms p99 %7.3f ms | hanging median %7.3f ms p99 %7.3f ms\n",
              idle_catalog.median_ms, idle_catalog.p99_ms, busy_catalog.median_ms, busy_catalog.p99_ms);
  // The goal is judged on medians because p99 rests on the third-slowest of 200 samples. An idle
  // 0.10 ms against a hanging 0.15 ms would give 1.5x.
  const double portrait_ratio = busy_portrait.median_ms / idle_portrait.median_ms;
  const double catalog_ratio = busy_catalog.median_ms / idle_catalog.median_ms;
  std::printf(
      "  ratio hanging/idle, median: cached portrait %.2fx (goal <= 2.0x) %s, load_catalog %.2fx (goal "
      "<= 2.0x) %s\n",
      portrait_ratio, velk_bench::verdict(portrait_ratio, 2.0), catalog_ratio,
      velk_bench::verdict(catalog_ratio, 2.0));
  std::printf(
      "  ratio hanging/idle, p99 (for information; noisy on a shared machine): cached portrait %.2f, "
      "load_catalog %.2f\n",
      busy_portrait.p99_ms / idle_portrait.p99_ms, busy_catalog.p99_ms / idle_catalog.p99_ms);

  std::error_code ec;
  fs::remove_all(base, ec);
  // _exit() skips both stdio flushing and destructors, so buffered output has to be written out
  // here.
  std::fflush(nullptr);
  _exit(0);  // the hanging fetches are still under way
}
