#pragma once
// The compiled-in configuration, assembled once at start-up on the configuration thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/access_table.hpp"
#include "manifest/identity.hpp"
#include "manifest/security_policy.hpp"
#include "platform/app/app.hpp"
#include "platform/assets/asset_provider.hpp"
#include "platform/json/json.hpp"
#include "platform/window/window.hpp"

namespace velk_ithra_lib::manifest {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

// The package as the configuration describes it; nothing in the program reads it.
struct PackageDetails {
  std::string product_name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string short_identifier;
};

// Part of the configuration as given; packaging happens outside the program, which reads none of it.
struct Packaging {
  std::vector<std::string> icons;
  std::string rpm_release;
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
};

struct AppConfiguration {
  SecurityPolicy security;
  // The identity as configured; of it only the identifier is read, when the page asks for it.
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<platform::window::WindowSpec> windows;
  Packaging packaging;
  platform::json::Value plugins;  // plugin name -> settings
};

struct AppManifest {
  AppConfiguration config;
  PackageDetails package;
  std::array<uint8_t, 32 * 32 * 4> icon_rgba;
  // Carried with the configuration; the bridge checks calls against `access`, resolved from the same data.
  const std::vector<PluginPermissions>* permissions = nullptr;
  const CommandAccessTable* access = nullptr;
  std::shared_ptr<const platform::assets::AssetProvider> assets;

  // What the framework is built with.
  platform::app::Config framework_config() const;
};

platform::window::WindowSpec main_window_spec();
platform::json::Value updater_settings();
// The 32 x 32 RGBA window icon; icons/ holds the same drawing at other sizes.
std::array<uint8_t, 32 * 32 * 4> window_icon_rgba();

AppManifest build_app_manifest(platform::assets::AssetRecord assets);

// The body of the configuration thread: builds the manifest into the shared slot.
void manifest_thread_main(platform::assets::AssetRecord assets,
                          std::shared_ptr<std::optional<AppManifest>> slot);

}  // namespace velk_ithra_lib::manifest
