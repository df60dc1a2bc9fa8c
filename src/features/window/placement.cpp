#include "features/window/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "features/window/bounds.hpp"
#include "features/window/window_controls.hpp"
#include "manifest/identity.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/file.hpp"
#include "store/app_dirs.hpp"
#include "store/store.hpp"

namespace velk_ithra_lib::overlay {
namespace {

using Status = std::expected<void, std::string>;

constexpr const char* kWindowFile = "window.json";

// Not the store's reader: it would wait on a named pipe for a writer, and it merges a repeated key that makes
// window.json unusable. Only a regular file is read (a device may never end); opened without waiting, then
// checked, so that what is read is what was checked.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  platform::base::Fd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = platform::base::read_all(file.get());
  if (!content) return std::nullopt;
  return std::move(*content);
}

// At most two set-and-read rounds: a size the window manager will not grant stands as granted.
Status restore_window_size(const platform::window::Window& window, uint32_t width, uint32_t height) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto ok = window.set_inner_size({width, height}); !ok) return ok;
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    if (size->width == width && size->height == height) break;
  }
  return {};
}

}  // namespace

OverlayState& overlay_state(const platform::app::AppHandle& app) {
  return app.state<OverlayState>();
}

Status restore_window_bounds(const platform::window::Window& window) {
  auto config_dir = store::app_config_dir();
  if (!config_dir) return std::unexpected(config_dir.error());

  // The window.json text is read as UTF-8 by the strict reader, which refuses invalid bytes.
  auto text = read_text(*config_dir / kWindowFile);
  if (!text) return {};
  auto bounds = parse_bounds(*text);
  if (!bounds) return {};
  auto monitors = platform::window::monitor_work_areas();
  if (!monitors) return std::unexpected(monitors.error());
  const platform::window::Rect* area = work_area_holding(bounds->x, bounds->y, *monitors);
  bool on_screen = area != nullptr;
  // A window to be centred is fitted to the first monitor listed: a bound that keeps the size sane
  // before it is converted; the toolkit then centres it on the primary monitor.
  if (!area && !monitors->empty()) area = &monitors->front();
  auto size = area ? fit_size(bounds->width, bounds->height, *area)
                   : platform::window::Size{bounds->width, bounds->height};
  if (auto ok = restore_window_size(window, size.width, size.height); !ok) return ok;
  return on_screen ? window.set_outer_position({bounds->x, bounds->y}) : window.center();
}

void on_window_event(const platform::app::AppHandle& app, const platform::window::Window& window,
                     platform::window::Event event) {
  using platform::window::Event;
  if (window.label() != manifest::kMainWindowLabel) return;
  switch (event) {
    case Event::Moved:
    case Event::Resized: {
      auto& state = overlay_state(app);
      auto main = main_window(app);
      if (!main) return;
      auto minimized = main->is_minimized();
      if (!minimized || *minimized) return;
      auto position = main->outer_position();
      if (!position) return;
      auto size = main->inner_size();
      if (!size) return;
      std::lock_guard lock(state.mutex);
      state.bounds = Bounds{position->x, position->y, size->width, size->height};
      return;
    }
    case Event::CloseRequested:
    case Event::Destroyed:
      save_window_bounds(app);
      return;
  }
}

void save_window_bounds(const platform::app::AppHandle& app) {
  auto& state = overlay_state(app);
  std::optional<Bounds> bounds;
  {
    std::lock_guard lock(state.mutex);
    bounds = state.bounds;
  }
  if (!bounds) return;
  auto dir = store::app_config_dir();
  if (!dir) return;
  auto document = store::Json::from_value(bounds_to_json(*bounds));
  if (document) (void)store::write_pretty_json(*dir / kWindowFile, *document);
}

}  // namespace velk_ithra_lib::overlay
