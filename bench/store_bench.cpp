// Catalogue save and load through the store against the JSON library's own parse and dump of the same
// text, in the same run. Prints MB/s for each and the ratio store / library (goal: at most 1.3).
//
// The store's file work runs on the runtime's blocking pool, and a pool thread's first use of memory is
// several times dearer than the main thread's (the C library grows a thread's own heap a page at a time).
// So the library is timed on the pool too, with the same flow of memory as the store: the document to
// write is made beforehand and freed by the writing job, the value read is handed back and freed outside
// the timing. The library's parse and dump on the calling thread are printed beside it for reference.
//
// Then, with a display (run it under scripts/with-desktop), the whole command as the page sees it: the real
// application in this process saves a 20 MB catalogue with `save_catalog` and loads it back with
// `load_catalog` through the bridge, against the floor: the least work that takes the same page's text to
// disk and back (the text posted to a bare scheme of the benchmark's own, written as it came with the store's
// atomic replacement, read back as it lies and parsed by the page), rounds alternating. A 1 ms timer on the
// main thread records the longest gap between its ticks during each call. Prints the times, the ratio
// bridge / floor (goal: at most 1.3) and the longest gaps in both directions (goal: under 16 ms, one frame),
// beside the idle loop's own.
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
#include "platform/scheme/scheme_internal.hpp"
#include "store/json_record.hpp"
#include "support/median.hpp"
#include "support/page_work.hpp"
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

// The least work that puts the page's text on disk and brings it back, for the bridge to be held against: a
// scheme of the benchmark's own that writes a request's body as it came, with the same atomic replacement and
// flush to disk as the store, and answers a load with the file's bytes as they lie. The body is read as the
// bridge reads it; the file work runs on the same blocking pool; the answer goes out through the same scheme
// responder. Nothing is parsed or checked on the native side: the page's own JSON.stringify and JSON.parse
// are all the JSON work left, and neither side can do without them.
constexpr const char* kFloorScheme = "velk-bench-floor";
constexpr const char* kFloorWorld = "velk-bench-floor";

platform::scheme::Response floor_answer(std::string body) {
  return {200,
          "text/plain; charset=utf-8",
          {{"Access-Control-Allow-Origin", platform::app::kPageOrigin}},
          std::move(body)};
}

struct FloorSave {
  platform::scheme::Responder responder;
  fs::path file;
};

void floor_saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FloorSave> save(static_cast<FloorSave*>(data));
  GMemoryOutputStream* out = G_MEMORY_OUTPUT_STREAM(source);
  if (g_output_stream_splice_finish(G_OUTPUT_STREAM(out), result, nullptr) < 0) std::abort();
  const gsize size = g_memory_output_stream_get_data_size(out);
  char* text = static_cast<char*>(g_memory_output_stream_steal_data(out));
  g_object_unref(out);
  platform::runtime::spawn_blocking([responder = save->responder, file = save->file, text, size] {
    const fs::path temp = file.string() + ".tmp";
    if (!platform::base::replace_file(file, temp, std::string_view(text, size), 0666)) std::abort();
    g_free(text);
    responder.respond(floor_answer({}));
  });
}

void floor_request(WebKitURISchemeRequest* request, gpointer file) {
  auto responder = platform::scheme::make_responder(request);
  const fs::path& path = *static_cast<fs::path*>(file);
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) == "/load") {
    platform::runtime::spawn_blocking([responder, path] {
      auto text = platform::base::read_file(path);
      if (!text) std::abort();
      responder.respond(floor_answer(std::move(*text)));
    });
    return;
  }
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) std::abort();
  g_output_stream_splice_async(g_memory_output_stream_new_resizable(), in,
                               static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                               G_PRIORITY_DEFAULT, nullptr, floor_saved, new FloorSave{responder, path});
  g_object_unref(in);  // the splice holds its own reference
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

int page_part() {
  constexpr double kFrameMs = 16;
  constexpr std::size_t kBytes = 20'000'000;
  constexpr int kRounds = 4;  // each round moves 80 MB of text across the bridge
  const fs::path home = fs::path(VELK_BINARY_DIR) / "bench-store-home";
  fs::remove_all(home);
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  static fs::path floor_file = home / "floor-catalogue.json";

  // save and load, through the bridge and the floor: times in the page and the loop's longest gap during
  // each.
  struct Op {
    const char* name;
    const char* script;
    bool floor;
    std::vector<double> ms;
    double stall_ms = 0;
  };
  std::array<Op, 4> ops{{{"bridge save", kBridgeSave, false, {}},
                         {"bridge load", kBridgeLoad, false, {}},
                         {"floor save", kFloorSave, true, {}},
                         {"floor load", kFloorLoad, true, {}}}};
  velk_bench::Ticks ticks;
  double idle = -1;
  std::string failure;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready()) return void(failure = "the page did not start");
    page.app().get_window("main")->with_webview([](GtkWidget* widget) {
      WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(widget));
      webkit_web_context_register_uri_scheme(context, kFloorScheme, floor_request, &floor_file, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_secure(security, kFloorScheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFloorScheme);
    });
    platform::main_thread::on_main_wait([&] { return g_timeout_add(1, velk_bench::Ticks::tick, &ticks); });
    const std::string build = velk_bench::catalogue_script(kBytes);
    auto built = page.eval(build, std::chrono::seconds(60));
    if (!built) return void(failure = "the page could not build its catalogue: " + built.error());
    auto floor_built =
        testing_support::eval_in_page(page.app(), build, std::chrono::seconds(60), kFloorWorld);
    if (!floor_built || *floor_built != *built)
      return void(failure = "the floor's world built another catalogue: " +
                            (floor_built ? floor_built->dump() : floor_built.error()));

    ticks.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle = ticks.stop();

    auto run = [&](Op& op, bool keep) {
      ticks.start();
      auto r = op.floor ? testing_support::eval_in_page(page.app(), op.script, std::chrono::seconds(60),
                                                        kFloorWorld)
                        : page.eval(op.script, std::chrono::seconds(60));
      const double stall = ticks.stop();
      if (!r || !r->is_number()) {
        failure = std::string(op.name) + " failed: " + (r ? r->dump() : r.error());
        return false;
      }
      if (keep) {
        op.ms.push_back(r->get<double>());
        op.stall_ms = std::max(op.stall_ms, stall);
      }
      return true;
    };
    // Warms both paths and leaves each side a file to load.
    if (!run(ops[0], false) || !run(ops[2], false)) return;
    for (int round = 0; round < kRounds; ++round) {
      // bridge, floor, floor, bridge, ...: drift on a busy machine hits both alike.
      const int first = round % 2 ? 2 : 0, second = 2 - first;
      for (int i : {first, first + 1, second, second + 1})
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
  const bool stalls_met = ops[0].stall_ms < kFrameMs && ops[1].stall_ms < kFrameMs;
  std::printf("\nfrom the page, a %zu MB catalogue saved and loaded back, median of %d alternating rounds\n",
              kBytes / 1'000'000, kRounds);
  std::printf(
      "  floor: the page's JSON.stringify, its text posted to a bare scheme and written as it came\n"
      "  (atomic replacement, flushed), read back as it lies and parsed by the page; no native JSON work\n");
  std::printf("  %-12s %9s %22s\n", "", "time", "longest main-loop gap");
  for (const auto& op : ops) std::printf("  %-12s %7.1f ms %19.1f ms\n", op.name, median(op.ms), op.stall_ms);
  std::printf("  idle loop    %30.1f ms (the meter's own floor)\n", idle);
  std::printf("  ratio bridge/floor, save + load: %.2fx (goal <= %.1fx) %s\n", ratio, kGoal,
              ratio <= kGoal ? "ok" : "OVER");
  std::printf(
      "    what the bridge costs beyond the least that takes the page's text to disk and back: its framing\n"
      "    and key, the command's decoding, the store's check of the text and the hops between threads\n");
  std::printf(
      "  longest gap through the bridge: save %.1f ms (%.2fx floor), load %.1f ms (%.2fx floor)"
      " (goal < %.0f ms, one frame) %s\n",
      ops[0].stall_ms, ops[0].stall_ms / ops[2].stall_ms, ops[1].stall_ms, ops[1].stall_ms / ops[3].stall_ms,
      kFrameMs, stalls_met ? "ok" : "OVER");
  std::printf(
      "    the goal is on the bridge's own gaps; each ratio sets one beside the floor's, the web view's\n"
      "    own share of moving the text (near 1: the bridge holds the main loop no longer than that)\n");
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
  for (std::size_t megabytes : {1, 5}) {  // the page part below moves 20 MB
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

    // Library and store rounds alternate (A B B A ...) so that a busy machine slows both alike.
    double library = 1e9, save = 1e9, load = 1e9, store = 1e9;
    auto library_round = [&] {
      Value library_copy = doc;
      const auto start = Clock::now();
      sink += platform::runtime::blocking([copy = std::move(library_copy)] { return copy.dump(); }).size();
      Value parsed = platform::runtime::blocking([&] { return Value::parse(text); });
      library = std::min(library, std::chrono::duration<double>(Clock::now() - start).count());
      sink += parsed.size();
    };
    auto store_round = [&] {
      // The document's text made into the stored form is timed with the save: the bridge does that much
      // before the command runs.
      const auto start = Clock::now();
      auto saved = velk_ithra_lib::catalog::save_catalog(velk_ithra_lib::settings::Json::parse(text).value());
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
      if (i % 2 == 0) library_round();
      if (!store_round()) return 1;
      if (i % 2 == 1) library_round();
    }
    const double ratio = store / library;
    met = met && ratio <= kGoal;
    std::printf("%3zu MB %12.1f %12.1f %12.1f %8.1f ms %8.1f ms %8.2f %10.2f%s\n", megabytes, mb / library,
                mb / library_here, mb / store, save * 1e3, load * 1e3, ratio, store / library_here,
                ratio <= kGoal ? "" : "  (above goal)");
    if (sink == 0) std::printf("\n");
  }
  std::printf("goal: store <= %.1fx the library's parse + dump: %s\n", kGoal, met ? "met" : "NOT met");
  std::printf(
      "  ratio: the store's save + load against the library's dump + parse of the same document on the\n"
      "  same blocking pool; (to here): against the library's parse + dump on the calling thread, for "
      "reference\n");
  fs::remove_all(home);

  if (!std::getenv("DISPLAY")) {
    std::printf("\npage part skipped: no display (run under scripts/with-desktop)\n");
    return 0;
  }
  return page_part();
}
