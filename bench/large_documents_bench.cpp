// A 20 MB catalogue through the real page and bridge, in this process (run it under scripts/with-desktop).
// Prints, each against a baseline of the same run:
//  - resident size after 8 save + load cycles against after the first (goal: at most 1.5x);
//  - the peak rise of resident size during one cycle above idle against the document's text (goal: at most
//  12x);
//  - a copy_text sent right behind a 20 MB save against copy_text alone (goal: at most 3x);
//  - the wall time of a save and of a load from the page against the JSON library's own parse + dump of the
//    same text on the main thread (goal: at most 1.5x);
//  - the main loop's longest stall during the save and the load beside the idle loop's (goal: under 50 ms),
//    and beside the save's the stall of the same body posted without the bridge's key, which WebKit carries
//    into the process before any handler refuses it;
//  - the same during 50 saves of a small settings document, written with a flush to disk each.
#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "support/page_work.hpp"
#include "support/resident.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velk_bench::catalogue_script;
using velk_bench::Ticks;
using namespace std::chrono_literals;

namespace {

using velk_bench::PeakResident;
using velk_bench::resident_mb;

constexpr std::size_t kBytes = 20'000'000;

// Milliseconds the page waits for the script's commands, timed in the page.
double page_ms(testing_support::PageSession& page, const std::string& body) {
  auto r = page.eval("const v = window.__VELK__; const t0 = performance.now();\n" + body +
                         "\nreturn performance.now() - t0;",
                     std::chrono::seconds(120));
  if (!r || !r->is_number()) {
    std::fprintf(stderr, "page script failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return -1;
  }
  return r->get<double>();
}

void print(const char* what, double value, double baseline, const char* unit, double goal,
           bool ratio = true) {
  if (ratio) {
    const double r = value / baseline;
    std::printf("%-52s %9.1f %s / %9.1f %s = %6.2fx  (goal <= %.1fx) %s\n", what, value, unit, baseline, unit,
                r, goal, r <= goal ? "ok" : "MISSED");
  } else {
    std::printf("%-52s %9.1f %s (idle loop %.1f %s)  (goal < %.0f %s) %s\n", what, value, unit, baseline,
                unit, goal, unit, value < goal ? "ok" : "MISSED");
  }
}

}  // namespace

int main() {
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-large-documents-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");

  int status = 1;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(std::fprintf(stderr, "the page did not start\n"));
    Ticks ticks;
    platform::main_thread::on_main_wait([&] { return g_timeout_add(1, Ticks::tick, &ticks); });
    auto built = page.eval(catalogue_script(kBytes), std::chrono::seconds(120));
    if (!built || !built->is_number()) return void(std::fprintf(stderr, "no catalogue built\n"));
    const double text_mb = built->get<double>() / 1e6;

    ticks.start();
    std::this_thread::sleep_for(1s);
    const double idle_stall = ticks.stop();

    // The library's own parse + dump of the same text, on the main thread.
    auto text = page.eval("return JSON.stringify(window.__catalogue);", std::chrono::seconds(120));
    if (!text || !text->is_string()) return void(std::fprintf(stderr, "no text\n"));
    const std::string json_text = text->get<std::string>();
    text = platform::json::Value();
    double library_ms = 1e9;
    for (int i = 0; i < 3; ++i) {
      library_ms =
          std::min(library_ms, platform::main_thread::on_main_wait([&] {
                                 const auto t0 = Clock::now();
                                 auto value = platform::json::parse(json_text);
                                 auto again = platform::json::to_compact(*value);
                                 return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                               }).value_or(1e9));
    }

    const double idle_mb = resident_mb();
    PeakResident peak;
    ticks.start();
    const double save_ms = page_ms(page, "await v.invoke('save_catalog', { catalog: window.__catalogue });");
    const double save_stall = ticks.stop();
    ticks.start();
    const double load_ms =
        page_ms(page, "window.__loaded = await v.invoke('load_catalog', {}); window.__loaded = null;");
    const double load_stall = ticks.stop();
    const double peak_mb = peak.finish();
    std::this_thread::sleep_for(1s);  // the memory given back on the bridge's thread
    const double after_first = resident_mb();
    for (int i = 1; i < 8; ++i) {
      page_ms(page,
              "await v.invoke('save_catalog', { catalog: window.__catalogue });"
              "await v.invoke('load_catalog', {});");
    }
    std::this_thread::sleep_for(1s);
    const double after_eight = resident_mb();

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
    std::this_thread::sleep_for(2s);
    page.eval(
        "window.__settings = { rows: Array.from({ length: 1000 }, (_, i) => ({ i, s: 'row ' + i })) };"
        "return 1;");
    ticks.start();
    page_ms(page,
            "for (let i = 0; i < 50; ++i) await v.invoke('save_settings', { settings: window.__settings });");
    const double settings_stall = ticks.stop();

    // WebKit carries a request's body into this process on the main loop before any handler sees it: the same
    // text posted without the bridge's key, and so refused unread, is the part of the save's stall that no
    // handler can take off the loop.
    page.eval("window.__text = JSON.stringify(window.__catalogue); return 1;", std::chrono::seconds(120));
    ticks.start();
    page_ms(page,
            "await fetch('ipc://localhost/', { method: 'POST', body: window.__text,"
            " headers: { 'Content-Type': 'text/plain;charset=UTF-8' } }).catch(() => null);");
    const double carried_stall = ticks.stop();
    page.eval("window.__text = null; return 1;");

    std::printf("catalogue text: %.1f MB\n", text_mb);
    print("resident after 8 cycles / after the first", after_eight, after_first, "MB", 1.5);
    print("peak resident rise in one cycle / text size", peak_mb - idle_mb, text_mb, "MB", 12);
    print("copy_text behind a 20 MB save / alone", behind_ms, alone_ms, "ms", 3);
    print("save_catalog from the page / library parse + dump", save_ms, library_ms, "ms", 1.5);
    print("load_catalog from the page / library parse + dump", load_ms, library_ms, "ms", 1.5);
    print("longest main-loop stall during the save", save_stall, idle_stall, "ms", 50, false);
    std::printf("  of which WebKit's carrying of the body, refused unread: %.1f ms\n", carried_stall);
    print("longest main-loop stall during the load", load_stall, idle_stall, "ms", 50, false);
    print("longest main-loop stall during 50 settings saves", settings_stall, idle_stall, "ms", 50, false);
    status = 0;
  });
  fs::remove_all(home);
  return status;
}
