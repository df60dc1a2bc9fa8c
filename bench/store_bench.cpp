// Catalogue save and load through the store against the floor: the least work that puts the same checked
// text on disk, flushed, and reads it back checked, in the same run. Prints the times and the ratio
// store / floor (goal: at most 1.3x).
//
// The floor checks the text with the quicker of the two strict checks at hand (the JSON library's accept and
// the reader's compact_text, raced beforehand), writes it as it is with the store's atomic replacement and
// flush to disk, reads the file back and checks it again. The file work runs on the runtime's blocking pool,
// as the store's does, and the text is checked where the bridge checks it, on the calling thread.
//
// Then, with a display (run it under scripts/with-desktop), the whole command as the page sees it: the real
// application in this process saves a 20 MB catalogue with `save_catalog` and loads it back with
// `load_catalog` through the bridge, against the floor: the least work that takes the same page's text to
// disk and back (the text posted to a bare scheme of the benchmark's own, written as it came with the store's
// atomic replacement, read back as it lies and parsed by the page), rounds alternating. A 1 ms timer on the
// main thread records the longest gap between its ticks during each call; the gaps' floor is WebKit carrying
// the same 20 MB text to a bare scheme that refuses it unread (goal: each at most 1.2x that).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <glib.h>

#include "features/catalog/catalog_commands.hpp"
#include "platform/app/app.hpp"
#include "platform/base/file.hpp"
#include "platform/json/json.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "store/json_record.hpp"
#include "support/floor_scheme.hpp"
#include "support/median.hpp"
#include "support/page_work.hpp"
#include "support/report.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;
using platform::json::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoal = 1.3;

std::string word(std::mt19937& random, int min_length, int max_length) {
  static const std::vector<std::string> kSyllables = {"ka",  "ro",  "lu",  "the", "mi", "dra",
                                                      "gon", "é",   "ï",   "ß",   "ñ",  "ão",
                                                      "ar",  "vel", "ith", "sa",  "or", "'"};
  std::string text;
  const int length = std::uniform_int_distribution<>(min_length, max_length)(random);
  while (static_cast<int>(text.size()) < length) {
    text += kSyllables[std::uniform_int_distribution<std::size_t>(0, kSyllables.size() - 1)(random)];
  }
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

Value names(std::mt19937& random) {
  Value out = Value::object();
  for (const char* language : {"fr", "en", "de", "es", "pt"}) out[language] = word(random, 4, 22);
  return out;
}

// Shaped like the front end's catalogue: NPCs with five-language names and up to six positions, then
// zaaps, sub-areas and areas. Grows until its compact text reaches the size asked for.
Value catalogue(std::size_t bytes) {
  std::mt19937 random(static_cast<unsigned>(bytes));
  std::uniform_int_distribution<> coordinate(-90, 90);
  Value doc = {{"format", 1}, {"version", "2.71.4.12"}, {"fetchedAt", "2024-06-11T09:30:00.000Z"}};
  Value npcs = Value::array();
  std::size_t estimate = 0;
  for (int id = 1; estimate < bytes; ++id) {
    Value positions = Value::array();
    const int count = std::uniform_int_distribution<>(0, 6)(random);
    for (int i = 0; i < count; ++i) {
      positions.push_back({{"x", coordinate(random)},
                           {"y", coordinate(random)},
                           {"mapId", std::uniform_int_distribution<std::uint64_t>(1, 200'000'000)(random)},
                           {"worldMap", 1},
                           {"subAreaId", std::uniform_int_distribution<>(1, 1200)(random)}});
    }
    Value npc = {{"id", id}, {"names", names(random)}, {"positions", std::move(positions)}};
    estimate += npc.dump().size() + 1;
    npcs.push_back(std::move(npc));
  }
  doc["npcs"] = std::move(npcs);
  Value zaaps = Value::array();
  for (int i = 1; i <= 60; ++i) {
    zaaps.push_back(
        {{"mapId", i * 1000}, {"x", coordinate(random)}, {"y", coordinate(random)}, {"subAreaId", i}});
  }
  doc["zaaps"] = std::move(zaaps);
  Value sub_areas = Value::array();
  for (int i = 1; i <= 400; ++i)
    sub_areas.push_back({{"id", i}, {"areaId", i % 40}, {"names", names(random)}});
  doc["subAreas"] = std::move(sub_areas);
  Value areas = Value::array();
  for (int i = 0; i < 40; ++i)
    areas.push_back({{"id", i}, {"names", names(random)}, {"ratio", 0.25 + i / 64.0}});
  doc["areas"] = std::move(areas);
  return doc;
}

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Each script returns its own time in the page, from the call to the answer in hand.
const char* kBridgeSave = R"JS(
  const t0 = performance.now();
  await window.__VELK__.invoke('save_catalog', { catalog: window.__catalogue });
  return performance.now() - t0;
)JS";
const char* kBridgeLoad = R"JS(
  const t0 = performance.now();
  const loaded = await window.__VELK__.invoke('load_catalog', {});
  const ms = performance.now() - t0;
  if (!loaded || loaded.npcs.length !== window.__catalogue.npcs.length) throw 'the catalogue came back changed';
  return ms;
)JS";
// Run in the floor's own world, which has a catalogue built by the same script.
const char* kFloorSave = R"JS(
  const t0 = performance.now();
  const response = await fetch('velk-bench-floor://localhost/save', { method: 'POST',
    body: JSON.stringify(window.__catalogue), headers: { 'Content-Type': 'text/plain;charset=UTF-8' } });
  if (!response.ok) throw 'the save failed';
  return performance.now() - t0;
)JS";
const char* kFloorLoad = R"JS(
  const t0 = performance.now();
  const response = await fetch('velk-bench-floor://localhost/load', { method: 'POST' });
  const loaded = JSON.parse(await response.text());
  const ms = performance.now() - t0;
  if (!loaded || loaded.npcs.length !== window.__catalogue.npcs.length) throw 'the catalogue came back changed';
  return ms;
)JS";

using velk_bench::median;
using velk_bench::progress;
using velk_bench::verdict;

int page_part() {
  constexpr double kStallGoal = 1.2;
  constexpr std::size_t kBytes = 20'000'000;
  constexpr int kRounds = 4;  // each round moves 80 MB of text across the bridge
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-store-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  static const velk_bench::floor::Setup floor_setup{home / "floor-catalogue.json"};

  // save and load through the bridge and the floor, and the refusal: times in the page and the loop's
  // longest gap during each.
  struct Op {
    const char* name;
    const char* script;
    bool floor;
    std::vector<double> ms;
    std::vector<double> stall_ms;
  };
  std::array<Op, 5> ops{{{"bridge save", kBridgeSave, false, {}, {}},
                         {"bridge load", kBridgeLoad, false, {}, {}},
                         {"floor save", kFloorSave, true, {}, {}},
                         {"floor load", kFloorLoad, true, {}, {}},
                         {"refused", velk_bench::floor::kRefuseScript, true, {}, {}}}};
  velk_bench::Ticks ticks;
  double idle = -1;
  std::string failure;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(failure = "the page did not start");
    page.app().get_window("main")->with_webview(
        [](GtkWidget* widget) { velk_bench::floor::install(widget, floor_setup); });
    platform::main_thread::on_main_wait([&] { return g_timeout_add(1, velk_bench::Ticks::tick, &ticks); });
    progress("page part: building a %zu MB catalogue in the page and in the floor's world",
             kBytes / 1'000'000);
    const std::string build = velk_bench::catalogue_script(kBytes);
    auto built = page.eval(build, std::chrono::seconds(60));
    if (!built) return void(failure = "the page could not build its catalogue: " + built.error());
    auto floor_built =
        testing_support::eval_in_page(page.app(), build, std::chrono::seconds(60), velk_bench::floor::kWorld);
    if (!floor_built || *floor_built != *built)
      return void(failure = "the floor's world built another catalogue: " +
                            (floor_built ? floor_built->dump() : floor_built.error()));
    // The text the refusal carries, made beforehand: the page's stringify is not WebKit's carrying.
    if (!testing_support::eval_in_page(page.app(),
                                       "window.__text = JSON.stringify(window.__catalogue); return 1;",
                                       std::chrono::seconds(60), velk_bench::floor::kWorld))
      return void(failure = "the floor's world could not make its text");

    ticks.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = ticks.stop();

    auto run = [&](Op& op, bool keep) {
      ticks.start();
      auto r = op.floor ? testing_support::eval_in_page(page.app(), op.script, std::chrono::seconds(60),
                                                        velk_bench::floor::kWorld)
                        : page.eval(op.script, std::chrono::seconds(60));
      const double stall = ticks.stop();
      if (!r || !r->is_number()) {
        failure = std::string(op.name) + " failed: " + (r ? r->dump() : r.error());
        return false;
      }
      if (keep) {
        op.ms.push_back(r->get<double>());
        op.stall_ms.push_back(stall);
      }
      return true;
    };
    // Warms every path and leaves each side a file to load.
    if (!run(ops[0], false) || !run(ops[2], false) || !run(ops[4], false)) return;
    for (int round = 0; round < kRounds; ++round) {
      progress("page part: round %d of %d", round + 1, kRounds);
      // bridge, floor, refusal, then floor, bridge, ...: drift on a busy machine hits every side alike.
      const auto order = round % 2 ? std::array{4, 2, 3, 0, 1} : std::array{0, 1, 2, 3, 4};
      for (int i : order)
        if (!run(ops[i], true)) return;
    }
  });
  fs::remove_all(home);
  if (!failure.empty()) {
    std::fprintf(stderr, "page part: %s\n", failure.c_str());
    return 1;
  }
  const double bridge = median(ops[0].ms) + median(ops[1].ms);
  const double floor = median(ops[2].ms) + median(ops[3].ms);
  const double ratio = bridge / floor;
  const double refused_stall = median(ops[4].stall_ms);
  std::printf("\nfrom the page, a %zu MB catalogue saved and loaded back, median of %d alternating rounds\n",
              kBytes / 1'000'000, kRounds);
  std::printf(
      "  floor: the page's JSON.stringify, its text posted to a bare scheme and written as it came\n"
      "  (atomic replacement, flushed), read back as it lies and parsed by the page; no native JSON work\n");
  std::printf("  %-12s %9s %22s\n", "", "time", "longest main-loop gap");
  for (const auto& op : ops)
    std::printf("  %-12s %7.1f ms %19.1f ms\n", op.name, median(op.ms), median(op.stall_ms));
  std::printf("  idle loop    %30.1f ms (the meter's own floor)\n", idle);
  std::printf("  ratio bridge/floor, save + load: %.1f ms / %.1f ms = %.2fx (goal <= %.1fx) %s\n", bridge,
              floor, ratio, kGoal, verdict(ratio, kGoal));
  std::printf(
      "    what the bridge costs beyond the least that takes the page's text to disk and back: its framing\n"
      "    and key, the command's decoding, the store's check of the text and the hops between threads\n");
  for (int i : {0, 1}) {
    const double r = median(ops[i].stall_ms) / refused_stall;
    std::printf("  longest gap, %s / refused unread: %.1f ms / %.1f ms = %.2fx (goal <= %.1fx) %s\n",
                ops[i].name, median(ops[i].stall_ms), refused_stall, r, kStallGoal, verdict(r, kStallGoal));
  }
  std::printf(
      "    the stall goals are ratios, not frames: WebKit alone stalls the main loop while it carries the\n"
      "    20 MB text in, even to a bare scheme that refuses it unread (\"refused\" above, this run)\n");
  return 0;
}

}  // namespace

int main() {
  // The store writes where the runtime's own cache would be; keep it out of the user's.
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-store";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("XDG_CACHE_HOME", home.c_str(), 1);
  const fs::path floor_file = home / "floor-catalogue.json";

  std::printf("%-6s %10s %11s %11s %11s %8s\n", "size", "floor", "store save", "store load", "store",
              "ratio");
  std::vector<const char*> verdicts;
  for (std::size_t megabytes : {1, 5}) {  // the page part below moves 20 MB
    progress("native part: %zu MB", megabytes);
    const Value doc = catalogue(megabytes * 1'000'000);
    const std::string text = doc.dump();
    // Small documents take more rounds: their time is short enough for the machine's noise to dominate.
    const int rounds = static_cast<int>(std::max<std::size_t>(9, 40 / megabytes));

    // The quicker strict check of the two at hand; both build no value.
    const double accept_s = best_seconds(3, [&] {
      if (!Value::accept(text)) std::abort();
    });
    const double compact_s = best_seconds(3, [&] {
      if (!platform::json::compact_text(text)) std::abort();
    });
    const bool by_accept = accept_s <= compact_s;
    auto check = [&](std::string_view t) {
      return by_accept ? Value::accept(t) : platform::json::compact_text(t).has_value();
    };

    // Floor and store rounds alternate (A B B A ...) so that a busy machine slows both alike.
    double floor = 1e9, save = 1e9, load = 1e9, store = 1e9;
    auto floor_round = [&] {
      const auto start = Clock::now();
      if (!check(text)) std::abort();
      platform::runtime::blocking([&] {
        if (!platform::base::replace_file(floor_file, floor_file.string() + ".tmp", text, 0666)) std::abort();
        return 0;
      });
      platform::runtime::blocking([&] {
        auto back = platform::base::read_file(floor_file);
        if (!back || !check(*back)) std::abort();
        return 0;
      });
      floor = std::min(floor, std::chrono::duration<double>(Clock::now() - start).count());
    };
    auto store_round = [&] {
      // The document's text made into the stored form is timed with the save: the bridge does that much
      // before the command runs.
      const auto start = Clock::now();
      auto saved = velk_ithra_lib::catalog::save_catalog(velk_ithra_lib::store::Json::parse(text).value());
      const auto middle = Clock::now();
      auto loaded = velk_ithra_lib::catalog::load_catalog();
      const auto end = Clock::now();
      if (!saved || !loaded || !*loaded || (*loaded)->value() != doc) {
        std::fprintf(stderr, "store round trip failed: %s\n", saved ? "load" : saved.error().c_str());
        return false;
      }
      const double s = std::chrono::duration<double>(middle - start).count();
      const double l = std::chrono::duration<double>(end - middle).count();
      save = std::min(save, s);
      load = std::min(load, l);
      store = std::min(store, s + l);
      return true;
    };
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) floor_round();
      if (!store_round()) return 1;
      if (i % 2 == 1) floor_round();
    }
    const double ratio = store / floor;
    verdicts.push_back(verdict(ratio, kGoal));
    std::printf("%3zu MB %7.1f ms %8.1f ms %8.1f ms %8.1f ms %7.2fx (goal <= %.1fx) %s; floor's check: %s\n",
                megabytes, floor * 1e3, save * 1e3, load * 1e3, store * 1e3, ratio, kGoal, verdicts.back(),
                by_accept ? "the library's accept" : "compact_text");
  }
  std::printf(
      "  ratio: the store's save + load (best of the rounds) against the floor: the same text checked, "
      "written\n"
      "  with atomic replacement and flushed, read back and checked again; file work on the same blocking "
      "pool\n");
  fs::remove_all(home);

  if (!std::getenv("DISPLAY")) {
    std::printf("\npage part skipped: no display (run under scripts/with-desktop)\n");
    return 0;
  }
  return page_part();
}
