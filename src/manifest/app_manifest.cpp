/*
 * Gathers the compiled-in constants into one manifest and adapts it to what the application
 * builder takes. The manifest is built from the page's asset record, and a thread entry point can
 * leave it in a slot shared with the caller. The framework configuration is then derived from it:
 * plain settings are copied, while the assets and the access table become callbacks. Those
 * callbacks dereference pointers that building fills in, so a default-constructed manifest will
 * not do.
 */
#include "manifest/app_manifest.hpp"

#include "manifest/icon.hpp"
#include "manifest/update_key.hpp"
#include "platform/assets/asset_server.hpp"

namespace velk_ithra_lib::manifest {

platform::window::WindowSpec main_window_spec() {
  platform::window::WindowSpec w;
  w.label = kMainWindowLabel;
  w.create_at_startup = true;
  w.url = std::string(platform::app::kPageOrigin) + "/index.html";
  w.title = kProductName;
  w.width = 300;
  w.height = 220;
  w.min_size = {{200, 150}};
  w.center = false;
  w.visible = false;  // the setup hook shows it once placed
  w.decorations = false;
  w.transparent = false;
  // Opaque #26283a, the colour of the icon's tile.
  w.background = platform::window::Rgba{0x26, 0x28, 0x3a, 255};
  w.shadow = true;
  w.resizable = true;
  w.maximizable = false;
  w.minimizable = true;
  w.closable = true;
  w.always_on_top = true;
  w.visible_on_all_workspaces = true;
  w.skip_taskbar = false;
  w.focus = true;
  w.focusable = true;
  w.drag_drop = true;
  w.zoom_hotkeys = false;
  return w;
}

platform::json::Value updater_settings() {
  return {
      {"endpoints", platform::json::Value::array({std::string(kUpdateFeed)})},
      {"pubkey", std::string(kUpdatePublicKey)},
      // The install mode on Windows; read by no one in this Linux-only build.
      {"windows", {{"installMode", "quiet"}}},
  };
}

std::array<uint8_t, 32 * 32 * 4> window_icon_rgba() {
  return draw_icon<32>();
}

platform::app::Config AppManifest::framework_config() const {
  platform::app::Config c;
  c.identifier = config.identifier;
  c.windows = config.windows;
  c.plugin_settings = config.plugins;
  c.icon_rgba.assign(icon_rgba.begin(), icon_rgba.end());
  // Must agree with the pixel array: 32 x 32 x 4 = 4096 bytes.
  c.icon_width = c.icon_height = 32;
  // Captures its own share of the provider and a copy of the directives, so the callback stays
  // valid after the manifest is gone.
  c.pages = [assets = assets, csp = config.security.csp](const std::string& path) {
    platform::scheme::Response r;
    auto answer = platform::assets::respond(*assets, csp, path);
    if (!answer) return platform::scheme::Response{404, "text/plain", {}, "not found"};
    r.status = 200;
    r.content_type = answer->mime_type;
    // The header is sent only when the answer carries a policy.
    if (answer->content_security_policy)
      r.headers.emplace_back("Content-Security-Policy", *answer->content_security_policy);
    r.body.assign(answer->body.begin(), answer->body.end());
    return r;
  };
  // Copies just the pointer, so the table itself must outlive the configuration.
  c.access = [table = access](const std::string& window, const std::string& key) {
    return allows(*table, window, key);
  };
  return c;
}

}  // namespace velk_ithra_lib::manifest

namespace velk_ithra_lib::manifest {

AppManifest build_app_manifest(platform::assets::AssetRecord assets) {
  AppManifest m;
  m.config.security = security_policy();
  m.config.product_name = kProductName;
  m.config.main_binary_name = kMainBinaryName;
  m.config.version = kVersion;
  m.config.identifier = kIdentifier;
  m.config.windows = {main_window_spec()};
  m.config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                              "icons/icon.ico"};
  m.config.packaging.rpm_release = "1";
  m.config.packaging.macos_minimum_system_version = "10.13";
  m.config.packaging.ios_minimum_system_version = "15.0";
  // The key must equal the service's name(), by which Builder::build looks up its settings;
  // otherwise init receives null.
  m.config.plugins = {{"updater", updater_settings()}};
  m.package = {std::string(kProductName), SemVer{kVersionMajor, kVersionMinor, kVersionPatch, "", ""}, "",
               "Velk Ithra overlay", "velk-ithra"};
  m.icon_rgba = window_icon_rgba();
  m.permissions = &plugin_permissions();
  m.access = &command_access_table();
  // Set up before it is stored, since the manifest holds the provider as const.
  auto provider = std::make_shared<platform::assets::AssetProvider>(std::move(assets));
  provider->setup();
  m.assets = std::move(provider);
  return m;
}

// The slot is written without a lock, so a reader must first join this thread or synchronise with
// it some other way.
void manifest_thread_main(platform::assets::AssetRecord assets,
                          std::shared_ptr<std::optional<AppManifest>> slot) {
  *slot = build_app_manifest(std::move(assets));
}

}  // namespace velk_ithra_lib::manifest
