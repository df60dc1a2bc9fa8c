#pragma once
// Routes that stand in for the three portrait services on the test network.
#include <string>

#include "features/portraits/portrait_fetch.hpp"
#include "manifest/endpoints.hpp"
#include "tests/support/test_network.hpp"

namespace velk_test::portraits {

// A 3 x 2 RGB image, so the page can tell a decoded portrait by its width.
inline const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02"
    "\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x41\x0c\x70\x16"
    "\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

inline const std::string kIthraDb = host_of(velk_ithra_lib::manifest::kIthraDbRoot);
inline const std::string kRenderer = host_of(velk_ithra_lib::manifest::kCharacterRenderRoot);
inline const std::string kRenderCache = host_of(velk_ithra_lib::manifest::kRenderCacheRoot);

inline std::string look_path(const std::string& id) {
  return "/npcs/" + id + "?$select[]=look";
}
inline std::string render_path(const std::string& look) {
  return velk_ithra_lib::portraits::render_url(look).substr(
      velk_ithra_lib::manifest::kCharacterRenderRoot.size());
}
inline std::string fallback_path(const std::string& id) {
  return "/cached_renderer/npc/" + id + ".png";
}

inline Reply png(std::string bytes) {
  return {.headers = {{"Content-Type", "image/png"}}, .body = std::move(bytes)};
}
inline Reply look_json(const std::string& look) {
  return {.headers = {{"Content-Type", "application/json"}}, .body = R"({"look":")" + look + R"("})"};
}

// The look query gives `look` and the renderer draws it as `bytes`.
inline void serve_render(TestNetwork& net, const std::string& id, const std::string& look,
                         std::string bytes) {
  net.route(kIthraDb, look_path(id), look_json(look));
  net.route(kRenderer, render_path(look), png(std::move(bytes)));
}

// Neither source has the NPC.
inline void serve_miss(TestNetwork& net, const std::string& id) {
  net.route(kIthraDb, look_path(id), {.status = 404});
  net.route(kRenderCache, fallback_path(id), {.status = 404});
}

}  // namespace velk_test::portraits
