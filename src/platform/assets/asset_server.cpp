/*
 * Turns a request path into a ready response: respond tries a few table keys in turn, takes the
 * first body the provider can decompress, and labels it with a type and, for a ".html" key, a
 * policy header. The type comes from the leading bytes first and the key's extension second. The
 * header merges the configured directives with the hashes the provider holds for that page.
 * Nothing is kept between calls.
 */
#include "platform/assets/asset_server.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <utility>

namespace platform::assets {
namespace {

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> sources;
  for (auto part : text | std::views::split(' '))
    if (!part.empty()) sources.emplace_back(part.begin(), part.end());
  return sources;
}

// The size test comes first so that the comparison can't run past a short body: "WEBP" at 8 needs
// at least 12 bytes.
bool starts_with(std::span<const std::uint8_t> body, std::string_view magic, std::size_t at = 0) {
  return body.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// Only binary signatures: a file is served as HTML solely by its ".html" name, which is also what gives it
// the policy header, so no document can reach the web view without one.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> body) {
  using namespace std::string_view_literals;
  // The sv suffix keeps each literal's full length. Without it a signature starting with a zero
  // byte would become an empty text, which matches every body.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> signatures{{
      {"\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      {"\xff\xd8\xff"sv, "image/jpeg"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\0\0\1\0"sv, "image/x-icon"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\0asm"sv, "application/wasm"sv},
      {"%PDF-"sv, "application/pdf"sv},
  }};
  for (const auto& [magic, type] : signatures)
    if (starts_with(body, magic)) return type;
  // Bytes 4 to 7 of a RIFF file hold its size, which varies, so they are skipped.
  if (starts_with(body, "RIFF") && starts_with(body, "WEBP", 8)) return "image/webp";
  // Bytes from 0x80 up pass as text, so UTF-8 does not count as binary.
  bool binary = std::ranges::any_of(body.first(std::min<std::size_t>(body.size(), 512)), [](std::uint8_t b) {
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b;
  });
  if (body.empty() || binary) return std::nullopt;
  return "text/plain";
}

std::optional<std::string_view> by_extension(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  // The dot is sought only after the last slash: "/v1.2/readme" has no extension, while
  // "/app.min.js" gives ".js".
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto ext = name.substr(dot);
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return std::nullopt;
}

std::string with_leading_slash(std::string_view key) {
  return key.starts_with('/') ? std::string(key) : "/" + std::string(key);
}

}  // namespace

std::string mime_type(std::string_view key, std::span<const std::uint8_t> body) {
  auto sniffed = sniff(body);
  // Plain text is only a weak finding, since scripts and styles look the same, so the extension
  // may overrule it: "/app.js" becomes text/javascript, "/LICENSE" stays text/plain.
  if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  if (auto ext = by_extension(key)) return std::string(*ext);
  return std::string(sniffed.value_or("application/octet-stream"));
}

std::string compose_csp(const CspDirectives& csp, const std::vector<std::string>& script_hashes) {
  std::map<std::string, std::vector<std::string>, std::less<>> directives;
  for (const auto& [name, sources] : csp) directives[name] = split_sources(sources);
  if (!script_hashes.empty()) {
    // Creates the directive if none was configured; without hashes it is left as configured.
    auto& script_src = directives["script-src"];
    if (std::ranges::find(script_src, "'self'") == script_src.end()) script_src.emplace_back("'self'");
    script_src.insert(script_src.end(), script_hashes.begin(), script_hashes.end());
  }
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& source : sources) header += ' ' + source;
  }
  return header;
}

std::optional<AssetResponse> respond(const AssetProvider& assets, const CspDirectives& csp,
                                     std::string_view path) {
  const std::string p(path);
  // "/about" tries "/about", "/about.html", "/about/index.html", then "index.html". A body that
  // fails to decompress counts as a miss too.
  for (const auto& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")}) {
    auto body = assets.get(candidate);
    if (!body) continue;
    AssetResponse response;
    response.key = with_leading_slash(candidate);
    response.mime_type = mime_type(response.key, *body);
    // Tests the key that answered, not the path asked for, so "/about" served from "/about.html"
    // still gets its policy.
    if (response.key.ends_with(".html"))
      response.content_security_policy = compose_csp(csp, assets.page_hashes(response.key));
    response.body = std::move(*body);
    return response;
  }
  return std::nullopt;
}

}  // namespace platform::assets
