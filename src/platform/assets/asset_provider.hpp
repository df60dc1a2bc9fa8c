#pragma once
// The embedded page: a table of Brotli-compressed files and the CSP hash sources of its scripts. Each get
// decompresses anew into a buffer the caller owns; nothing is cached, so the files stay compressed in memory.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::assets {

struct AssetEntry {
  std::string key;  // path from the build output's root, beginning with "/"
  std::vector<std::uint8_t> compressed;
};

struct ScriptHashes {
  // "'sha256-<base64>'" of every script's decompressed bytes, in ascending byte order.
  std::vector<std::string> global;
  // Further sources for one page, by page key.
  std::map<std::string, std::vector<std::string>, std::less<>> per_page;
};

struct AssetRecord {
  std::vector<AssetEntry> table;
  ScriptHashes hashes;
};

class AssetProvider {
 public:
  explicit AssetProvider(AssetRecord record);

  void setup() {}

  // Exact, case-sensitive lookup; a key without a leading "/" is joined onto "/".
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry in table order, with its stored (compressed) bytes.
  std::span<const AssetEntry> iterate() const { return record_.table; }

  // The global hash sources followed by the page's own.
  std::vector<std::string> page_hashes(std::string_view key) const;

 private:
  AssetRecord record_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Brotli decompression into a fresh buffer; nothing for a corrupt or truncated body.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed);

}  // namespace platform::assets
