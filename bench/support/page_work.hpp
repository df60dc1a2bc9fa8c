#pragma once
// Pieces the page benchmarks share: the main loop's longest stall, and a catalogue built in the page.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/main_thread/main_thread.hpp"

namespace velk_bench {

// Gaps between the ticks of a 1 ms timer on the main thread; every field is touched there only.
struct Ticks {
  bool recording = false;
  std::chrono::steady_clock::time_point last;
  double longest_ms = 0;

  static gboolean tick(gpointer data) {
    auto& t = *static_cast<Ticks*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (t.recording)
      t.longest_ms = std::max(t.longest_ms, std::chrono::duration<double, std::milli>(now - t.last).count());
    t.last = now;
    return G_SOURCE_CONTINUE;
  }
  void start() {
    platform::main_thread::on_main_wait([this] {
      recording = true;
      last = std::chrono::steady_clock::now();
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

// A catalogue shaped like the front end's, built in the page, of about `bytes` as JSON.
inline std::string catalogue_script(std::size_t bytes) {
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

}  // namespace velk_bench
