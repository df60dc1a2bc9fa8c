#pragma once
// The updater service: checks the update feed, downloads and verifies the offered package, and installs it
// in place of the program file by the package kind this build records. Every call blocks; run it off the
// main thread. An Updater is immutable once prepared and may be used from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/updater/feed.hpp"
#include "platform/updater/package_kind.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {

// Sent with every request of the service: its own name and version, not the program's.
inline constexpr std::string_view kUserAgent = "velk-updater/1.0";

// Called for each chunk of the package as it arrives; `content_length` is the announced size, if any.
using ChunkHandler =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishHandler = std::function<void()>;

class Updater {
 public:
  // `settings` is the updater's configuration object: "endpoints" (feed URLs, tried in order) and "pubkey"
  // (base64 of a minisign public-key file); other keys are ignored. `program_file` is the file an installed
  // AppImage replaces.
  static std::expected<Updater, std::string> prepare(const json::Value& settings,
                                                     std::string_view current_version,
                                                     std::filesystem::path program_file,
                                                     PackageKind kind = recorded_package_kind());

  // Nothing when the feed has no newer version for this build.
  std::expected<std::optional<Update>, std::string> check() const;

  // The whole package, held once in memory, returned only after its signature has been verified.
  std::expected<std::string, std::string> download_and_verify(const Update& update,
                                                              const ChunkHandler& on_chunk = {},
                                                              const FinishHandler& on_finish = {}) const;

  // Installs a verified package by this build's package kind.
  std::expected<void, std::string> install(std::string_view package) const;

  const Version& current_version() const { return current_; }
  const std::filesystem::path& program_file() const { return program_file_; }
  PackageKind package_kind() const { return kind_; }

 private:
  Updater() = default;

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  Version current_;
  std::filesystem::path program_file_;
  PackageKind kind_ = PackageKind::none;
};

}  // namespace platform::updater
