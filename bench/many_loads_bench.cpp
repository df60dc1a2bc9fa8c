// Many load_catalog calls started at once by the page, in this process (run it under scripts/with-desktop).
// Prints, each against one load measured in the same run:
//  - the peak rise of resident size while N loads started at once are answered, against one load's rise
//    (goal: at most 3x one load's rise + 64 MB), for N = 20 and 50;
//  - the time from the page's own close, with 50 loads under way, to the end of the run, against one load's
//    time from the page: the end waits for no load, which keeps nothing to save, only for the main loop to be
//    free of the answer it may be handing over at that moment (goal: at most 2x one load).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/main_thread/main_thread.hpp"
#include "support/page_work.hpp"
#include "support/report.hpp"
#include "support/resident.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velk_bench::PeakResident;
using velk_bench::resident_mb;

namespace {

constexpr std::size_t kBytes = 8'000'000;

// The memory of earlier work is given back a moment after it: each measure starts from that quiet.
void settle() {
  std::this_thread::sleep_for(1500ms);
}

// Starts `count` loads at once and waits for them all; the milliseconds the page waited, or -1 when any
// answer was not the catalogue.
double load_at_once(testing_support::PageSession& page, int count) {
  auto r = page.eval(
      "const t0 = performance.now();\n"
      "const all = await Promise.all(Array.from({ length: " +
          std::to_string(count) +
          " }, () => window.__VELK__.invoke('load_catalog', {})));\n"
          "const ok = all.every((c) => c && c.format === 1 && c.npcs.length > 0);\n"
          "return ok ? performance.now() - t0 : -1;",
      std::chrono::seconds(300));
  if (!r || !r->is_number()) {
    std::fprintf(stderr, "page script failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return -1;
  }
  return r->get<double>();
}

// The peak rise of resident size above the quiet before it while `count` loads are answered.
double peak_rise(testing_support::PageSession& page, int count) {
  settle();
  const double idle = resident_mb();
  PeakResident peak;
  const bool ok = load_at_once(page, count) >= 0;
  const double rise = peak.finish() - idle;
  return ok ? rise : -1;
}

}  // namespace

int main() {
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-many-loads-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");

  int status = 1;
  double close_ms = -1, one_load_ms = -1;
  Clock::time_point closed;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(std::fprintf(stderr, "the page did not start\n"));
    auto built = page.eval(velk_bench::catalogue_script(kBytes), std::chrono::seconds(120));
    auto saved = page.eval(
        "await window.__VELK__.invoke('save_catalog', { catalog: window.__catalogue });"
        "window.__catalogue = null; return true;",
        std::chrono::seconds(120));
    if (!built || !built->is_number() || !saved || *saved != true)
      return void(std::fprintf(stderr, "no catalogue saved\n"));
    std::printf("catalogue on disk: %.1f MB\n", built->get<double>() / 1e6);

    load_at_once(page, 1);  // the threads and the page's first answer, outside every measure
    const double one = peak_rise(page, 1);
    settle();
    one_load_ms = load_at_once(page, 1);
    if (one < 0 || one_load_ms < 0)
      return void(std::fprintf(stderr, "a load failed (%.1f MB, %.0f ms)\n", one, one_load_ms));
    const double goal = 3 * one + 64;
    std::printf("one load: peak resident rise %.1f MB, %.0f ms\n", one, one_load_ms);
    status = 0;
    for (int count : {20, 50}) {
      velk_bench::progress("%d loads at once", count);
      const double rise = peak_rise(page, count);
      if (rise < 0) {
        std::fprintf(stderr, "a load of %d failed\n", count);
        status = 1;
        continue;
      }
      std::printf("%2d loads at once: peak resident rise %7.1f MB = %5.2fx one load  (goal <= %.1f MB) %s\n",
                  count, rise, rise / one, goal, velk_bench::verdict(rise, goal));
    }

    settle();
    velk_bench::progress("50 loads, then the page's own close");
    page.eval(
        "const all = Array.from({ length: 50 }, () => window.__VELK__.invoke('load_catalog', {}));\n"
        "await Promise.race(all); return 1;",
        std::chrono::seconds(120));
    closed = Clock::now();
    // The page's close, as its close button sends it: the loads still under way must not hold it up.
    if (page.eval("setTimeout(() => window.__VELK__.invoke('close_window', {})); return true;") !=
        platform::json::Value(true))
      return void(std::fprintf(stderr, "the page could not send its close\n"));
    testing_support::eventually([] { return !platform::main_thread::accepting(); }, 120s);
    close_ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  });
  if (close_ms >= 0)
    std::printf(
        "the page's close with 50 loads in flight: %.0f ms / one load %.0f ms = %.2fx  (goal <= 2x) %s\n",
        close_ms, one_load_ms, close_ms / one_load_ms, velk_bench::verdict(close_ms / one_load_ms, 2.0));
  fs::remove_all(home);
  return status;
}
