/*
 * Start-up of the overlay window: mounts the command bindings, then finds the main window, keeps
 * it on top and shows it, stopping at the first window step that fails.
 */
#include "lib/overlay/overlay.hpp"

#include "lib/bindings.hpp"
#include "lib/window_controls.hpp"

namespace velk_ithra_lib::overlay {

OverlayState& overlay_state(const platform::app::AppHandle& app) { return app.state<OverlayState>(); }

std::expected<void, std::string> setup(platform::app::AppHandle app, const BindingBuilder& bindings) {
  bindings.mount(app);
  auto window = main_window(app);
  if (!window) return std::unexpected(window.error());
  // Done before show, so the window is already on top when it appears.
  if (auto ok = keep_on_top(*window); !ok) return ok;
  return window->show();
}

void on_window_event(const platform::window::Window&, platform::window::Event) {}

void save_window_bounds(const platform::app::AppHandle&) {}

}  // namespace velk_ithra_lib::overlay
