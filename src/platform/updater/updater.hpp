#pragma once
// The updater service: checks the update feed, downloads and verifies the offered package, and installs it
// in place of the program file by the package kind this build records. Every call blocks; run it off the
// main thread. An Updater is immutable once prepared and may be used from any thread. Nothing is thrown: even
// running out of memory comes back as the call's error.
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
#include "platform/updater/private_dir.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {

// Sent with every request of the service: its own name and version, not the program's.
inline constexpr std::string_view kUserAgent = "velk-updater/1.0";

// The feed is a few hundred bytes by nature; a body larger than this is refused as it arrives.
inline constexpr std::size_t kMaxFeedSize = 1 << 20;

// A verified package, kept in a private directory of its own that goes with it.
struct DownloadedPackage {
  PrivateDir dir;
  std::filesystem::path file;
};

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

  // The package, streamed to a file in a private directory (on the program file's file system where one
  // can be made) and returned only after that file has been verified against the signature. It is never
  // held whole in memory.
  std::expected<DownloadedPackage, std::string> download_and_verify(
      const Update& update, const ChunkHandler& on_chunk = {}, const FinishHandler& on_finish = {}) const;

  // Installs a verified package file by this build's package kind.
  std::expected<void, std::string> install(const std::filesystem::path& package) const;

 private:
  Updater() = default;
  std::expected<std::optional<Update>, std::string> check_endpoints() const;
  std::expected<DownloadedPackage, std::string> download(const Update& update, const ChunkHandler& on_chunk,
                                                         const FinishHandler& on_finish) const;

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  Version current_;
  std::filesystem::path program_file_;
  PackageKind kind_ = PackageKind::none;
};

}  // namespace platform::updater
