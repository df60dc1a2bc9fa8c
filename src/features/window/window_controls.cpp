/*
 * Finds the main window by its label and shows, raises or hides it. A shortcut event passes
 * through toggle_overlay, which filters it, asks decide_toggle for the choice and then acts on the
 * window. The decision takes query results rather than a window, so it depends on no window
 * system.
 */
#include "features/window/window_controls.hpp"

#include "manifest/app_manifest.hpp"

namespace velk_ithra_lib {

using platform::global_shortcut::KeyState;
using platform::global_shortcut::Shortcut;

std::expected<platform::window::Window, std::string> main_window(const platform::app::AppHandle& app) {
  if (auto w = app.get_window(manifest::kMainWindowLabel)) return *w;
  return std::unexpected(kMainWindowClosed);
}

void raise_window(const platform::window::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)keep_on_top(window);
  (void)window.set_focus();
}

std::expected<void, std::string> keep_on_top(const platform::window::Window& window) {
  return window.set_always_on_top(true);
}

Shortcut toggle_shortcut() {
  using namespace platform::global_shortcut;
  return Shortcut::make(Control | Alt, "p");
}

void toggle_overlay(const platform::app::AppHandle& app, const Shortcut& shortcut, KeyState state) {
  static const Shortcut registered = toggle_shortcut();
  // Only the press counts; acting on the release too would undo the toggle as soon as the keys
  // were let go.
  if (state != KeyState::Pressed || !(shortcut == registered)) return;
  auto window = main_window(app);
  if (!window) return;
  // The minimised query goes in as a callable, so it runs only after the window is known to be
  // visible.
  if (decide_toggle(window->is_visible(), [&] { return window->is_minimized(); }) == ToggleAction::Raise)
    raise_window(*window);
  else
    (void)window->hide();
}

ToggleAction decide_toggle(const std::expected<bool, std::string>& visible,
                           const std::function<std::expected<bool, std::string>()>& minimized) {
  // A failed visibility query raises the window: when in doubt it is brought back.
  if (!visible || !*visible) return ToggleAction::Raise;
  auto is_minimized = minimized();
  // A failed minimised query counts as "not minimised": the window is hidden.
  return is_minimized && *is_minimized ? ToggleAction::Raise : ToggleAction::Hide;
}

void apply_opacity(double opacity, GtkWidget* webview) {
  platform::window::set_toplevel_opacity(webview, opacity);
}

}  // namespace velk_ithra_lib
