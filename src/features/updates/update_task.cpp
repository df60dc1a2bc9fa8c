#include "features/updates/update_task.hpp"

#include <filesystem>

#include "features/updates/update_state.hpp"
#include "manifest/identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/updater/updater.hpp"
#include "platform/updater/updater_service.hpp"
#include "store/app_dirs.hpp"

namespace velk_ithra_lib::updates {
namespace {

constexpr const char* kNoInstalledUpdate = "no installed update";

// The file an installed AppImage replaces: APPIMAGE when it was set at start, else the program as started.
std::filesystem::path program_file(const platform::app::AppHandle& app) {
  const auto& launch = app.launch();
  return launch.appimage ? std::filesystem::path(*launch.appimage) : launch.executable;
}

}  // namespace

void clear_downloaded_update(const platform::app::AppHandle&) {
  auto cache = store::app_cache_dir();
  if (!cache) return;
  std::error_code ignored;
  std::filesystem::remove_all(*cache / "update", ignored);
  std::filesystem::remove(*cache / "update.installation.json", ignored);
}

std::expected<void, std::string> install_update(const platform::updater::Updater& updater,
                                                platform::updater::DownloadedPackage package) {
  return updater.install(package.file);
}

namespace {

void check_once(platform::app::AppHandle& app, const Announce& announce) {
  try {
    platform::runtime::blocking([&app] { clear_downloaded_update(app); });
  } catch (const std::exception&) {
    // The clean-up's outcome never stops the check.
  }

  auto& service = app.state<platform::updater::Service>();
  auto updater =
      platform::updater::Updater::prepare(service.settings(), manifest::kVersion, program_file(app));
  if (!updater) return;
  auto found = updater->check();
  if (!found || !*found) return;
  const platform::updater::Update update = **found;
  auto package = updater->download_and_verify(update);
  if (!package) return;
  bool installed =
      platform::runtime::blocking([&] { return install_update(*updater, std::move(*package)); }).has_value();

  UpdateReady ready{update.version, installed};
  {
    auto& state = update_state(app);
    std::lock_guard lock(state.mutex);
    state.ready = ready;
  }
  announce(app, ready);
}

}  // namespace

void update_check(platform::app::AppHandle app, const Announce& announce) {
  // Nothing may leave the task's thread: running out of memory anywhere on the way, or a blocking task the
  // runtime could not finish, ends this launch's check and nothing else.
  try {
    check_once(app, announce);
  } catch (const std::exception&) {
  }
}

void start_update_task(const platform::app::AppHandle& app, Announce announce) {
  platform::runtime::spawn([app, announce = std::move(announce)] { update_check(app, announce); });
}

std::expected<void, std::string> restart_to_update(
    platform::app::AppHandle app, const std::function<void(const platform::app::AppHandle&)>& save_state) {
  auto ready = read_pending_update(app);
  if (!ready || !ready->installed) return std::unexpected(std::string(kNoInstalledUpdate));
  save_state(app);
  app.restart();
}

}  // namespace velk_ithra_lib::updates
