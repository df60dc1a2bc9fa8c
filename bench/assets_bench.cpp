// Answering every file of the embedded page through the asset server (lookup, Brotli decompression, type,
// policy) against the same decompressions done by the Brotli library alone into buffers of the known size,
// in the same run, rounds alternating. The ratio is the server's own overhead over the one decompression
// each answer cannot avoid (goal: at most 1.5x).
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "manifest/embedded_assets.hpp"
#include "manifest/security_policy.hpp"
#include "platform/assets/asset_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Lookup, buffer, type and policy are bookkeeping around the decompression; at half again its cost they
// would rival it, and the time to answer the page would no longer follow the page's size.
constexpr double kGoal = 1.5;
constexpr int kRounds = 200;

template <class F>
double micros(F&& pass) {
  const auto start = Clock::now();
  pass();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  platform::assets::AssetProvider provider(velk_ithra_lib::manifest::embedded_assets());
  const auto csp = velk_ithra_lib::manifest::security_policy().csp;

  struct File {
    std::string key;
    const std::vector<std::uint8_t>* compressed;
    std::size_t size;
  };
  std::vector<File> files;
  std::size_t total = 0, stored = 0;
  for (const auto& entry : provider.iterate()) {
    const std::size_t size = provider.get(entry.key)->size();
    files.push_back({entry.key, &entry.compressed, size});
    total += size;
    stored += entry.compressed.size();
  }

  std::size_t sink = 0;
  auto server = [&] {
    for (const auto& f : files) {
      auto r = platform::assets::respond(provider, csp, f.key);
      sink += r->body.size() + r->content_security_policy.value_or("").size() + r->mime_type.size();
    }
  };
  auto library = [&] {
    for (const auto& f : files) {
      std::vector<std::uint8_t> body(f.size);  // a fresh buffer per answer, as the scheme handler gets
      std::size_t size = body.size();
      if (BrotliDecoderDecompress(f.compressed->size(), f.compressed->data(), &size, body.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS)
        std::abort();
      sink += size;
    }
  };

  server(), library();  // warm both
  double best_server = 1e300, best_library = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    // A B B A ...: drift on a busy machine hits both alike.
    if (round % 2 == 0) {
      best_server = std::min(best_server, micros(server));
      best_library = std::min(best_library, micros(library));
    } else {
      best_library = std::min(best_library, micros(library));
      best_server = std::min(best_server, micros(server));
    }
  }

  const double ratio = best_server / best_library;
  std::printf(
      "assets: %zu files, %zu bytes (%zu stored); every file answered, best of %d alternating rounds\n",
      files.size(), total, stored, kRounds);
  std::printf("  asset server        %9.1f us\n", best_server);
  std::printf("  Brotli alone        %9.1f us (the same decompressions, output size known)\n", best_library);
  std::printf("assets_bench ratio (server / Brotli alone): %.2fx (goal <= %.2fx) %s\n", ratio, kGoal,
              ratio <= kGoal ? "ok" : "OVER");
  return sink == 0;
}
