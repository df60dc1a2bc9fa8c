#pragma once
// The services the program talks to. Tests reach them through a loopback proxy, never for real.
#include <string_view>

namespace velk_ithra_lib::manifest {

// The maker's web site, named in the User-Agent.
constexpr std::string_view kMakerSite = "velkithra.app";
// IthraDB, the game-data service (the page reads it too).
constexpr std::string_view kIthraDbRoot = "https://api.ithradb.com";
// The game's character-render service.
constexpr std::string_view kCharacterRenderRoot = "https://static.ithra-renders.com";
// The render cache service, second source of portraits.
constexpr std::string_view kRenderCacheRoot = "https://renders.ithradb.com";

}  // namespace velk_ithra_lib::manifest
