#pragma once
// window.json: the overlay's last place and size, and the test of whether a saved place is still on a screen.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/window/placement.hpp"
#include "platform/json/json.hpp"
#include "platform/window/window.hpp"

namespace velk_ithra_lib::overlay {

// Reads the object {"x","y","width","height"} (keys in any order, others skipped, none twice) or the array
// [x, y, width, height]; anything else, or a value out of its field's range, is unusable.
std::optional<Bounds> parse_bounds(std::string_view text);

platform::json::Value bounds_to_json(const Bounds& bounds);

// Whether the point 60 px right of and 30 px below the saved top-left corner lies strictly inside some
// monitor's work area.
bool position_on_screen(int32_t x, int32_t y, std::span<const platform::window::Rect> work_areas);
// The first work area that holds the saved position in that sense, or null.
const platform::window::Rect* work_area_holding(int32_t x, int32_t y,
                                                std::span<const platform::window::Rect> work_areas);

// A saved size no larger than the work area it is shown in: a file may hold any 32-bit size, and a window
// larger than its screen is never what the user left.
platform::window::Size fit_size(uint32_t width, uint32_t height, const platform::window::Rect& work_area);

}  // namespace velk_ithra_lib::overlay
