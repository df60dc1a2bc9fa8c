// Catalogue save and load through the store against the JSON library's own parse and dump of the same
// text, in the same run. Prints MB/s for each and the ratio store / library (goal: at most 1.3).
//
// The store's file work runs on the runtime's blocking pool, and a pool thread's first use of memory is
// several times dearer than the main thread's (the C library grows a thread's own heap a page at a time).
// So the library is timed on the pool too, with the same flow of memory as the store: the document to
// write is made beforehand and freed by the writing job, the value read is handed back and freed outside
// the timing. The library's parse and dump on the calling thread are printed beside it for reference.
//
// Then, with a display (run it under scripts/with-desktop), the main loop's part: the real application in
// this process, a 1 ms timer on the main thread recording the gaps between its ticks, and a 20 MB
// save_catalog once from the page through the bridge and once handed to the dispatcher as the bridge does.
// Prints the longest gap of each beside the idle loop's own in the same run (goal: under 16 ms, one frame).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include <future>

#include "catalog/commands.hpp"
#include "lib/commands.hpp"
#include "platform/bridge/bridge.hpp"
#include "platform/json/json.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "settings/json_record.hpp"
#include "support/page_session.hpp"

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

// Gaps between the ticks of a 1 ms timer on the main thread. Every field is touched on the main thread only.
struct Ticks {
  bool recording = false;
  Clock::time_point last;
  double longest_ms = 0;

  static gboolean tick(gpointer data) {
    auto& t = *static_cast<Ticks*>(data);
    const auto now = Clock::now();
    if (t.recording)
      t.longest_ms = std::max(t.longest_ms, std::chrono::duration<double, std::milli>(now - t.last).count());
    t.last = now;
    return G_SOURCE_CONTINUE;
  }
  void start() {
    platform::main_thread::on_main_wait([this] {
      recording = true;
      last = Clock::now();
      longest_ms = 0;
      return 0;
    });
  }
  double stop() {
    return platform::main_thread::on_main_wait([this] {
             tick(this);
             recording = false;
             return longest_ms;
           })
        .value_or(-1);
  }
};

// A catalogue built in the page itself, shaped like the one above, of about `bytes` as JSON.
std::string page_catalogue_script(std::size_t bytes) {
  return R"(
    let seed = 7;
    const next = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
    const syllables = ['ka', 'ro', 'lu', 'the', 'mi', 'dra', 'gon', 'é', 'ï', 'ß', 'ñ', 'ão', 'ar', 'vel', 'ith'];
    const word = () => { let w = ''; const n = 4 + next(18); while (w.length < n) w += syllables[next(syllables.length)]; return w; };
    const names = () => ({ fr: word(), en: word(), de: word(), es: word(), pt: word() });
    const npcs = [];
    let size = 0;
    for (let id = 1; size < )" +
         std::to_string(bytes) + R"(; ++id) {
      const positions = Array.from({ length: next(7) }, () => ({
        x: next(181) - 90, y: next(181) - 90, mapId: 1 + next(200000000), worldMap: 1, subAreaId: 1 + next(1200) }));
      const npc = { id, names: names(), positions };
      size += JSON.stringify(npc).length + 1;
      npcs.push(npc);
    }
    window.__catalogue = { format: 1, version: '2.71.4.12', fetchedAt: '2024-06-11T09:30:00.000Z', npcs,
      zaaps: [], subAreas: [], areas: [] };
    return JSON.stringify(window.__catalogue).length;
  )";
}

int main_loop_part() {
  constexpr double kFrameMs = 16;
  constexpr std::size_t kBytes = 20'000'000;
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-store-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");

  Ticks ticks;
  double idle = -1, through_page = -1, dispatched = -1;
  std::string failure;
  const Value doc = catalogue(kBytes);
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(failure = "the page did not start");
    platform::main_thread::on_main_wait([&] { return g_timeout_add(1, Ticks::tick, &ticks); });
    auto built = page.eval(page_catalogue_script(kBytes), std::chrono::seconds(60));
    if (!built) return void(failure = "the page could not build its catalogue: " + built.error());

    ticks.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = ticks.stop();

    ticks.start();
    auto saved =
        page.eval("return await window.__VELK__.invoke('save_catalog', { catalog: window.__catalogue });",
                  std::chrono::seconds(60));
    through_page = ticks.stop();
    if (!saved || !saved->is_null())
      return void(failure = "save from the page failed: " + (saved ? saved->dump() : saved.error()));

    // The same save as the bridge hands it over: the dispatcher is called on the main thread.
    auto answered = std::make_shared<std::promise<bool>>();
    auto done = answered->get_future();
    platform::bridge::Invocation invocation{
        "save_catalog", Value{{"catalog", doc}}, "main", page.app(),
        platform::bridge::Reply::to([answered](bool ok, std::string) { answered->set_value(ok); })};
    ticks.start();
    platform::main_thread::on_main_wait([&] { return velk_ithra_lib::dispatch_command(invocation); });
    const bool ok = done.get();
    dispatched = ticks.stop();
    if (!ok) failure = "save through the dispatcher failed";
  });
  fs::remove_all(home);
  if (!failure.empty()) {
    std::fprintf(stderr, "main loop part: %s\n", failure.c_str());
    return 1;
  }
  std::printf("\nmain loop during a 20 MB save_catalog: longest gap between 1 ms ticks\n");
  std::printf("  idle loop (baseline)      %8.1f ms\n", idle);
  std::printf("  from the page             %8.1f ms  (%.1fx idle)%s\n", through_page, through_page / idle,
              through_page < kFrameMs ? "" : "  (above goal)");
  std::printf("  dispatcher only           %8.1f ms  (%.1fx idle)%s\n", dispatched, dispatched / idle,
              dispatched < kFrameMs ? "" : "  (above goal)");
  std::printf("goal: longest gap < %.0f ms: %s\n", kFrameMs,
              through_page < kFrameMs && dispatched < kFrameMs ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main() {
  // The store writes where the runtime's own cache would be; keep it out of the user's.
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-store";
  fs::remove_all(home);
  setenv("XDG_CACHE_HOME", home.c_str(), 1);

  std::printf("%-6s %12s %12s %12s %11s %11s %8s %10s\n", "size", "library MB/s", "(here)", "store MB/s",
              "store save", "store load", "ratio", "(to here)");
  bool met = true;
  for (std::size_t megabytes : {1, 5, 20}) {
    const Value doc = catalogue(megabytes * 1'000'000);
    const std::string text = doc.dump();
    // Small documents take more rounds: their time is short enough for the machine's noise to dominate.
    const int rounds = static_cast<int>(std::max<std::size_t>(9, 40 / megabytes));
    const double mb = static_cast<double>(text.size()) / 1e6;

    std::size_t sink = 0;
    const double library_here = best_seconds(rounds, [&] {
      const Value parsed = Value::parse(text);
      sink += parsed.dump().size();
    });

    // Library and store rounds alternate so that a busy machine slows both alike.
    double library = 1e9, save = 1e9, load = 1e9, store = 1e9;
    for (int i = 0; i < rounds; ++i) {
      Value library_copy = doc;
      auto start = Clock::now();
      sink += platform::runtime::blocking([copy = std::move(library_copy)] { return copy.dump(); }).size();
      Value parsed = platform::runtime::blocking([&] { return Value::parse(text); });
      library = std::min(library, std::chrono::duration<double>(Clock::now() - start).count());
      sink += parsed.size();

      velk_ithra_lib::settings::Json copy{doc};  // the command gets its own document, as from the bridge
      start = Clock::now();
      auto saved = velk_ithra_lib::catalog::save_catalog(std::move(copy));
      const auto middle = Clock::now();
      auto loaded = velk_ithra_lib::catalog::load_catalog();
      const auto end = Clock::now();
      if (!saved || !loaded || !*loaded || (*loaded)->value != doc) {
        std::fprintf(stderr, "store round trip failed: %s\n", saved ? "load" : saved.error().c_str());
        return 1;
      }
      const double s = std::chrono::duration<double>(middle - start).count();
      const double l = std::chrono::duration<double>(end - middle).count();
      save = std::min(save, s);
      load = std::min(load, l);
      store = std::min(store, s + l);
    }
    const double ratio = store / library;
    met = met && ratio <= kGoal;
    std::printf("%3zu MB %12.1f %12.1f %12.1f %8.1f ms %8.1f ms %8.2f %10.2f%s\n", megabytes, mb / library,
                mb / library_here, mb / store, save * 1e3, load * 1e3, ratio, store / library_here,
                ratio <= kGoal ? "" : "  (above goal)");
    if (sink == 0) std::printf("\n");
  }
  std::printf("goal: store <= %.1fx the library's parse + dump: %s\n", kGoal, met ? "met" : "NOT met");
  fs::remove_all(home);

  if (!std::getenv("DISPLAY")) {
    std::printf("\nmain loop part skipped: no display (run under scripts/with-desktop)\n");
    return 0;
  }
  return main_loop_part();
}
