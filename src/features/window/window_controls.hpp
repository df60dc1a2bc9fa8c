#pragma once
// The few operations on the overlay window that start-up, the shortcut, the second launch and the commands
// share.
#include <expected>
#include <functional>
#include <string>

#include "platform/app/handle.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/window/window.hpp"

namespace velk_ithra_lib {

inline constexpr const char* kMainWindowClosed = "main window is closed";

// The window labelled "main", or "main window is closed".
std::expected<platform::window::Window, std::string> main_window(const platform::app::AppHandle& app);

// Show, restore, keep on top, focus: each step tried whatever the one before gave.
void raise_window(const platform::window::Window& window);

std::expected<void, std::string> keep_on_top(const platform::window::Window& window);

// The toggle shortcut, Control+Alt+P.
platform::global_shortcut::Shortcut toggle_shortcut();

enum class ToggleAction { Raise, Hide };
// The toggle's decision from the visibility query and, asked only when visible, the minimised query.
ToggleAction decide_toggle(const std::expected<bool, std::string>& visible,
                           const std::function<std::expected<bool, std::string>()>& minimized);

// Hides a window the user can see; brings back a hidden or minimised one.
void toggle_overlay(const platform::app::AppHandle& app, const platform::global_shortcut::Shortcut& shortcut,
                    platform::global_shortcut::KeyState state);

// Sets the opacity of the web view's top-level window (main thread).
void apply_opacity(double opacity, GtkWidget* webview);

}  // namespace velk_ithra_lib
