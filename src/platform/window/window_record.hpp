#pragma once
// The window's innards, shared by the window and app modules only.
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "platform/window/window.hpp"

namespace platform::window {

struct WindowRecord {
  std::string label;
  // Known only to the bridge's shim in the top frame of this window's page: a message that does not carry it
  // came from a sub-frame.
  std::string bridge_key;
  // Touched on the main thread only; null once the window is destroyed.
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  std::atomic<bool> alive{true};
  // Window-manager states to hold across hide and show: the manager forgets them when a window is withdrawn.
  bool keep_above = false;
  bool sticky = false;
  // The size hints the window was built with; a position set by the program is added to them as the user's.
  GdkGeometry geometry{};
  int geometry_mask = 0;
  // Where a hidden window was: shown again, it comes back there, not where the manager would place it.
  std::optional<std::pair<int, int>> hidden_at;
  // A window that may not be maximised is neither left maximised nor full screen by the window manager.
  bool maximizable = true;
  bool screen_filled = false;
  // Last geometry reported to the event hook, to tell moves from resizes.
  bool have_geometry = false;
  bool awaiting_map = true;  // shown (or about to be) but not yet placed by the window manager
  int x = 0, y = 0, width = 0, height = 0;
};

}  // namespace platform::window
