#pragma once
// Routes that stand in for the three portrait services on the test network.
#include <string>

#include "manifest/endpoints.hpp"
#include "portraits/portrait_fetch.hpp"
#include "tests/support/test_network.hpp"

namespace velk_test::portraits {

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
