/*
 * Builds and shares the HTTP client for portrait requests, with a User-Agent put together from the
 * program's manifest constants.
 */
#include "features/portraits/portrait_client.hpp"

#include <chrono>
#include <string>

#include "manifest/endpoints.hpp"
#include "manifest/identity.hpp"
#include "platform/fatal/fatal.hpp"

namespace velk_ithra_lib::portraits {

std::shared_ptr<platform::http::Client> build_portrait_client() {
  using namespace std::chrono_literals;
  auto client = platform::http::Client::create({
      .user_agent = std::string(manifest::kMainBinaryName) + "/" + std::string(manifest::kVersion) + " (" +
                    std::string(manifest::kMakerSite) + ")",
      .connect_timeout = 10s,
      .total_timeout = 20s,
  });
  if (!client) platform::fatal("static HTTP client configuration: " + client.error());
  return std::move(*client);
}

// The reference stays valid for the life of the process, because the heap-held shared_ptr behind
// it keeps its share of the client and is not deleted.
platform::http::Client& portrait_client() {
  // Never destroyed: fetches still hanging on the network threads use it while the process ends.
  static const auto* client = new std::shared_ptr<platform::http::Client>(build_portrait_client());
  return **client;
}

}  // namespace velk_ithra_lib::portraits
