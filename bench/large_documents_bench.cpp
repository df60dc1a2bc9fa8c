// A 20 MB catalogue through the real page and bridge, in this process (run it under scripts/with-desktop).
// Prints, each against a baseline of the same run:
//  - resident size after 8 save + load cycles against after the first (goal: at most 1.5x);
//  - the peak rise of resident size during one cycle above idle against the document's text (goal: at most
//    12x);
//  - a copy_text sent right behind a 20 MB save against copy_text alone (goal: at most 3x);
//  - the main loop's longest stall during the save and during the load against its floor: WebKit carrying
//    the same text to a bare scheme that refuses it unread, which no handler can take off the loop (goal:
//    at most 1.2x);
//  - the same during 50 saves of a small settings document, written with a flush to disk each, against the
//    same 50 texts refused unread.
// The save's and load's own times are printed as they are: store_bench holds them against their floor.
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_thread/main_thread.hpp"
#include "support/floor_scheme.hpp"
#include "support/median.hpp"
#include "support/page_work.hpp"
#include "support/report.hpp"
#include "support/resident.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;
using velk_bench::catalogue_script;
using velk_bench::median;
using velk_bench::progress;
using velk_bench::Ticks;
using velk_bench::verdict;
using namespace std::chrono_literals;

namespace {

using velk_bench::PeakResident;
using velk_bench::resident_mb;

constexpr std::size_t kBytes = 20'000'000;
constexpr double kStallGoal = 1.2;

// Milliseconds the page waits for the script's commands, timed in the page; in the floor's world when asked.
double page_ms(testing_support::PageSession& page, const std::string& body, bool floor_world = false) {
  const std::string script = "const v = window.__VELK__; const t0 = performance.now();\n" + body +
                             "\nreturn performance.now() - t0;";
  auto r = floor_world ? testing_support::eval_in_page(page.app(), script, std::chrono::seconds(120),
                                                       velk_bench::floor::kWorld)
                       : page.eval(script, std::chrono::seconds(120));
  if (!r || !r->is_number()) {
    std::fprintf(stderr, "page script failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return -1;
  }
  return r->get<double>();
}

void print(const char* what, double value, double baseline, const char* unit, double goal) {
  const double r = value / baseline;
  std::printf("%-58s %9.1f %s / %9.1f %s = %6.2fx  (goal <= %.1fx) %s\n", what, value, unit, baseline, unit,
              r, goal, verdict(r, goal));
}

// The loop's longest stall while the script runs.
double stall_of(Ticks& ticks, testing_support::PageSession& page, const std::string& body,
                bool floor_world = false) {
  ticks.start();
  page_ms(page, body, floor_world);
  return ticks.stop();
}

}  // namespace

int main() {
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-large-documents-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  static const velk_bench::floor::Setup floor_setup{home / "floor.json"};

  const char* kSave = "await v.invoke('save_catalog', { catalog: window.__catalogue });";
  const char* kLoad = "window.__loaded = await v.invoke('load_catalog', {}); window.__loaded = null;";
  const char* kRefuse =
      "await fetch('velk-bench-floor://localhost/refuse', { method: 'POST', body: window.__text,"
      " headers: { 'Content-Type': 'text/plain;charset=UTF-8' } });";

  int status = 1;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(std::fprintf(stderr, "the page did not start\n"));
    page.app().get_window("main")->with_webview(
        [](GtkWidget* widget) { velk_bench::floor::install(widget, floor_setup); });
    Ticks ticks;
    platform::main_thread::on_main_wait([&] { return g_timeout_add(1, Ticks::tick, &ticks); });
    progress("building a %zu MB catalogue in the page and its text in the floor's world", kBytes / 1'000'000);
    auto built = page.eval(catalogue_script(kBytes), std::chrono::seconds(120));
    if (!built || !built->is_number()) return void(std::fprintf(stderr, "no catalogue built\n"));
    const double text_mb = built->get<double>() / 1e6;
    // The floor's world holds the same catalogue's text, made before any timing.
    auto floor_built = testing_support::eval_in_page(page.app(), catalogue_script(kBytes),
                                                     std::chrono::seconds(120), velk_bench::floor::kWorld);
    if (!floor_built || *floor_built != *built)
      return void(std::fprintf(stderr, "the floor's world differs\n"));
    testing_support::eval_in_page(
        page.app(),
        "window.__text = JSON.stringify(window.__catalogue); window.__catalogue = null;"
        " return 1;",
        std::chrono::seconds(120), velk_bench::floor::kWorld);

    ticks.start();
    std::this_thread::sleep_for(1s);
    const double idle_stall = ticks.stop();

    progress("the first save + load cycle, memory sampled");
    std::vector<double> save_ms, load_ms, save_stalls, load_stalls, refused_stalls;
    // One save and one load from the page, each timed with the main loop's longest stall meanwhile.
    const auto cycle = [&] {
      ticks.start();
      save_ms.push_back(page_ms(page, kSave));
      save_stalls.push_back(ticks.stop());
      ticks.start();
      load_ms.push_back(page_ms(page, kLoad));
      load_stalls.push_back(ticks.stop());
    };
    const double idle_mb = resident_mb();
    PeakResident peak;
    cycle();
    const double peak_mb = peak.finish();
    std::this_thread::sleep_for(1s);  // the memory given back on the bridge's thread
    const double after_first = resident_mb();
    // Seven cycles more, each beside the floor's refusal of the same text, in turn before and after it.
    for (int i = 1; i < 8; ++i) {
      progress("cycle %d of 8", i + 1);
      if (i % 2) refused_stalls.push_back(stall_of(ticks, page, kRefuse, true));
      cycle();
      if (i % 2 == 0) refused_stalls.push_back(stall_of(ticks, page, kRefuse, true));
    }
    std::this_thread::sleep_for(1s);
    const double after_eight = resident_mb();

    progress("copy_text alone and behind a save");
    double alone_ms = 1e9, behind_ms = 1e9;
    for (int i = 0; i < 3; ++i) {
      // Ten in a row: the page's clock counts whole milliseconds, and one call alone can read 0.
      alone_ms = std::min(
          alone_ms,
          page_ms(page, "for (let i = 0; i < 10; ++i) await v.invoke('copy_text', { text: 'alone' });") / 10);
      behind_ms =
          std::min(behind_ms,
                   page_ms(page,
                           "const save = v.invoke('save_catalog', { catalog: window.__catalogue });\n"
                           "const t1 = performance.now(); await v.invoke('copy_text', { text: 'behind' });\n"
                           "const took = performance.now() - t1; await save; return took;"));
    }

    // Settings are written on a line of their own: the main loop does not wait for the disk's flush. Measured
    // once the memory of the documents above has been given back, which happens in the quiet after them.
    progress("50 settings saves against 50 refusals of their text");
    std::this_thread::sleep_for(2s);
    const char* kSettings =
        "window.__settings = { rows: Array.from({ length: 1000 }, (_, i) => ({ i, s: 'row ' + i })) };"
        "window.__settingsText = JSON.stringify(window.__settings); return 1;";
    page.eval(kSettings);
    testing_support::eval_in_page(page.app(), kSettings, std::chrono::seconds(15), velk_bench::floor::kWorld);
    std::vector<double> settings_stalls, settings_refused;
    for (int i = 0; i < 3; ++i) {
      const auto ours = [&] {
        settings_stalls.push_back(stall_of(ticks, page,
                                           "for (let i = 0; i < 50; ++i) await v.invoke('save_settings', { "
                                           "settings: window.__settings });"));
      };
      const auto floor = [&] {
        settings_refused.push_back(stall_of(ticks, page,
                                            "for (let i = 0; i < 50; ++i) await fetch("
                                            "'velk-bench-floor://localhost/refuse', { method: 'POST',"
                                            " body: window.__settingsText,"
                                            " headers: { 'Content-Type': 'text/plain;charset=UTF-8' } });",
                                            true));
      };
      if (i % 2)
        ours(), floor();
      else
        floor(), ours();
    }

    std::printf("catalogue text: %.1f MB; medians of 8 cycles, 7 refusals, 3 runs of 50 settings saves\n",
                text_mb);
    print("resident after 8 cycles / after the first", after_eight, after_first, "MB", 1.5);
    print("peak resident rise in one cycle / text size", peak_mb - idle_mb, text_mb, "MB", 12);
    print("copy_text behind a 20 MB save / alone", behind_ms, alone_ms, "ms", 3);
    std::printf("%-58s %9.1f ms, load %.1f ms (tracked here; store_bench holds them against their floor)\n",
                "save_catalog from the page", median(save_ms), median(load_ms));
    print("longest main-loop stall, save / 20 MB refused unread", median(save_stalls), median(refused_stalls),
          "ms", kStallGoal);
    print("longest main-loop stall, load / 20 MB refused unread", median(load_stalls), median(refused_stalls),
          "ms", kStallGoal);
    print("longest stall, 50 settings saves / 50 refused unread", median(settings_stalls),
          median(settings_refused), "ms", kStallGoal);
    std::printf(
        "  the stall goals are ratios, not frames: WebKit alone stalls the main loop while it carries a "
        "body\n"
        "  in, even to a bare scheme that refuses it unread (this run's floor); idle loop %.1f ms\n",
        idle_stall);
    status = 0;
  });
  fs::remove_all(home);
  return status;
}
