#pragma once
// Answers the web view's requests for the application page and its files from the asset table. Independent of
// the toolkit: the scheme handler calls it and sends what it returns.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets/asset_provider.hpp"

namespace platform::assets {

// Directive name -> its sources as one space-separated text.
using CspDirectives = std::map<std::string, std::string, std::less<>>;

struct AssetResponse {
  std::string key;  // the table key that answered
  std::vector<std::uint8_t> body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // only for HTML pages
};

// Tries the path, then path + ".html", then path + "/index.html", then "index.html": every miss ends at the
// page. Nothing only when the table has no page at all.
std::optional<AssetResponse> respond(const AssetProvider& assets, const CspDirectives& csp,
                                     std::string_view path);

// The policy header for one page: the configured directives, with the page's script hashes added to
// "script-src" (after "'self'"), each written as "name source source" and joined by "; ".
std::string compose_csp(const CspDirectives& csp, const std::vector<std::string>& script_hashes);

// From the content where it shows a specific type, else from the key's extension.
std::string mime_type(std::string_view key, std::span<const std::uint8_t> body);

}  // namespace platform::assets
