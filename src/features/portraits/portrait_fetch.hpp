#pragma once
// Fetching an NPC's portrait: IthraDB's look of the NPC rendered by the character-render service, or,
// when that gives no image for whatever reason, the render cache service's picture of the NPC.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/http.hpp"

namespace velk_ithra_lib::portraits {

// The most bytes an image body may hold.
constexpr std::size_t kMaxPortraitBytes = 2'097'152;

struct Image {
  std::string bytes;
};
// The source states that the NPC has no portrait.
struct NoImage {};
// What went wrong; for the caller's decision only, never shown or logged.
struct Failure {
  std::string text;
};
using FetchOutcome = std::variant<Image, NoImage, Failure>;

// The whole network step for a portrait id (one to nine digits).
FetchOutcome download_portrait(std::string_view id);

// The primary source: the look query, then the render of that look.
FetchOutcome fetch_by_look(std::string_view id);

// The usable look in a look query's body, or nothing (also for any malformed body).
std::optional<std::string> parse_npc(std::string_view body);

// The render request's URL for a look.
std::string render_url(std::string_view look);

// Sends the request with the shared client and checks that the answer is an image within the size limit.
FetchOutcome fetch_image(const platform::http::Request& request);

}  // namespace velk_ithra_lib::portraits
