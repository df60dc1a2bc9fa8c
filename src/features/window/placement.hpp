#pragma once
// The overlay window's place: restored from window.json at start, remembered from the window's events while
// the user moves it, and written back to window.json.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app/handle.hpp"
#include "platform/window/window.hpp"

namespace velk_ithra_lib::overlay {

struct Bounds {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Bounds&) const = default;
};

struct OverlayState {
  std::mutex mutex;
  std::optional<Bounds> bounds;
};

OverlayState& overlay_state(const platform::app::AppHandle& app);

// Sizes and places the window as window.json says; a missing or unreadable file leaves the toolkit's place.
std::expected<void, std::string> restore_window_bounds(const platform::window::Window& window);
void on_window_event(const platform::app::AppHandle& app, const platform::window::Window& window,
                     platform::window::Event event);
void save_window_bounds(const platform::app::AppHandle& app);

}  // namespace velk_ithra_lib::overlay
