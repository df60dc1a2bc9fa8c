// A drag's stream of window events through the real hook, next to the same number of bare position queries
// on the same window, both on the main thread in the same run, rounds alternating. The hook makes the same
// position query (a round trip to the display) beside two local reads and records the bounds; the ratio
// hook / query is printed to be tracked, with no goal. The goal here is that the stream touches no file in
// the configuration directory.
// Needs a display: run it under scripts/with-desktop.
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "features/window/placement.hpp"
#include "features/window/window_controls.hpp"
#include "platform/app/app.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "shell/startup.hpp"
#include "store/app_dirs.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 10'000;
constexpr int kRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char home_template[] = "/tmp/velk-bench-home.XXXXXX";
  const fs::path home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  const fs::path config = *velk_ithra_lib::store::app_config_dir();
  fs::create_directories(config);

  auto app = velk_ithra_lib::build_application();
  auto handle = app->handle();
  std::vector<double> hook_ns, query_ns;
  int file_events = -1;
  bool recorded = false;

  std::thread driver([&] {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!handle.get_window("main") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let the page start and its first writes pass

    int watch = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(watch, config.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
    platform::main_thread::on_main_wait([&] {
      auto main = velk_ithra_lib::main_window(handle);
      if (!main) return 0;
      auto hook = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents; ++i)
          velk_ithra_lib::overlay::on_window_event(
              handle, *main, i % 2 ? platform::window::Event::Resized : platform::window::Event::Moved);
        hook_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kEvents);
      };
      auto query = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents; ++i) (void)main->outer_position();
        query_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kEvents);
      };
      for (int round = 0; round < kRounds; ++round) {
        // A B B A ...: drift on a busy machine hits both alike.
        if (round % 2 == 0)
          hook(), query();
        else
          query(), hook();
      }
      return 0;
    });
    char buffer[4096];
    file_events = 0;
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        ++file_events;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    close(watch);
    auto& state = velk_ithra_lib::overlay::overlay_state(handle);
    {
      std::lock_guard lock(state.mutex);
      recorded = state.bounds.has_value();
    }
    handle.exit(0);
  });
  app->run_return();
  driver.join();
  fs::remove_all(home);

  if (hook_ns.empty()) {
    std::fprintf(stderr, "window_events_bench: the main window never came\n");
    return 1;
  }
  const double hook = median(hook_ns), query = median(query_ns), ratio = hook / query;
  std::printf("window events: %d Moved/Resized through on_window_event, median of %d rounds\n", kEvents,
              kRounds);
  std::printf("  hook          %9.0f ns/event\n", hook);
  std::printf("  bare query    %9.0f ns/query (outer position)\n", query);
  std::printf("  ratio hook/query %.2fx (tracked, no goal: the hook makes this query too)\n", ratio);
  std::printf("  bounds recorded: %s; file events in the configuration directory: %d (goal: 0) %s\n",
              recorded ? "yes" : "no", file_events, file_events == 0 ? "ok" : "TOUCHED");
  return 0;
}
