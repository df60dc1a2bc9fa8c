// Answering every file of the embedded page (decompress + compose the policy) against serving the same files
// uncompressed from memory, measured in the same run. Prints the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "manifest/embedded_assets.hpp"
#include "manifest/security_policy.hpp"
#include "platform/assets/responder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double best_of(int rounds, F&& pass) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  platform::assets::AssetProvider provider(velk_ithra_lib::manifest::embedded_assets());
  const auto csp = velk_ithra_lib::manifest::security_policy().csp;

  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> plain;
  std::size_t total = 0;
  for (const auto& entry : provider.iterate()) {
    keys.push_back(entry.key);
    plain[entry.key] = *provider.get(entry.key);
    total += plain[entry.key].size();
  }

  std::size_t sink = 0;
  const int rounds = 200;
  double compressed = best_of(rounds, [&] {
    for (const auto& key : keys) {
      auto r = platform::assets::respond(provider, csp, key);
      sink += r->body.size() + r->content_security_policy.value_or("").size();
    }
  });
  double uncompressed = best_of(rounds, [&] {
    for (const auto& key : keys) {
      auto it = plain.find(key);
      std::vector<std::uint8_t> body(it->second);  // a fresh buffer per answer, as the scheme handler gets
      sink += body.size();
    }
  });

  std::printf(
      "assets: %zu files, %zu bytes; every file answered: %.1f us from the table, %.1f us uncompressed\n",
      keys.size(), total, compressed, uncompressed);
  std::printf("assets_bench ratio (table / uncompressed): %.2f\n", compressed / uncompressed);
  return sink == 0;
}
