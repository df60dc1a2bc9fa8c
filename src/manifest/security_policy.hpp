#pragma once
// The page's content-security policy as configured; the "script-src" directive is added per response from the
// script hashes of the page being served.
#include <string_view>

#include "manifest/endpoints.hpp"
#include "platform/assets/asset_server.hpp"

namespace velk_ithra_lib::manifest {

using CspDirectives = platform::assets::CspDirectives;

// The game-data service; the page fetches from it directly.
inline constexpr std::string_view ithradb_origin = kIthraDbRoot;  // the root has no path

struct SecurityPolicy {
  CspDirectives csp;
  // No separate policy for development: the same directives always apply.
  // Whether a script should freeze the page's built-in prototypes: off, and read by no one (none is placed).
  bool freeze_prototype = false;
  // The per-response script hashes are added for every directive; none is exempted.
};

SecurityPolicy security_policy();

}  // namespace velk_ithra_lib::manifest
