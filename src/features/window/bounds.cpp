/*
 * Converts saved window bounds between JSON text and Bounds, and tests them against the monitors'
 * work areas. Both accepted shapes, object and array, end in the same field checks, so one bad
 * field makes the whole text unusable rather than half used. The screen test and the size clamp
 * are separate steps that a caller applies to the parsed result. Nothing here keeps state.
 */
#include "features/window/bounds.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/json/reader.hpp"

namespace velk_ithra_lib::overlay {
namespace {

using platform::json::Value;

// The unsigned case is tried first because a value above the int64_t maximum could not be read by
// the signed branch.
template <class T>
std::optional<T> integer_field(const Value& v) {
  // Only integers as written: 400.0 and 4e2 are read as doubles and refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    // For int32_t, 2147483648 is refused here; for uint32_t, 4294967295 still passes.
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    // With T = uint32_t the minimum is 0, so -1 in a width is refused instead of wrapping to
    // 4294967295.
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(n);
  }
  return std::nullopt;
}

std::optional<Bounds> from_fields(const Value& x, const Value& y, const Value& width, const Value& height) {
  auto bx = integer_field<int32_t>(x);
  auto by = integer_field<int32_t>(y);
  auto bw = integer_field<uint32_t>(width);
  auto bh = integer_field<uint32_t>(height);
  if (!bx || !by || !bw || !bh) return std::nullopt;
  return Bounds{*bx, *by, *bw, *bh};
}

}  // namespace

std::optional<Bounds> parse_bounds(std::string_view text) {
  auto value = platform::json::parse(text, {.repeated_keys = platform::json::RepeatedKeys::reject});
  if (!value) return std::nullopt;
  if (value->is_object()) {
    const Value& o = *value;
    for (const char* key : {"x", "y", "width", "height"})
      if (!o.contains(key)) return std::nullopt;
    return from_fields(o.at("x"), o.at("y"), o.at("width"), o.at("height"));
  }
  if (value->is_array() && value->size() == 4) {
    const Value& a = *value;
    return from_fields(a[0], a[1], a[2], a[3]);
  }
  return std::nullopt;
}

Value bounds_to_json(const Bounds& b) {
  return Value{{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}};
}

const platform::window::Rect* work_area_holding(int32_t x, int32_t y,
                                                std::span<const platform::window::Rect> work_areas) {
  // 64-bit arithmetic: saved coordinates near the limits of 32 bits must not wrap.
  const int64_t px = int64_t{x} + 60, py = int64_t{y} + 30;
  for (const auto& a : work_areas) {
    // On a 1920x1080 area at 0,0 a saved x of -59 gives px = 1 and passes, while -60 gives 0 and
    // fails; at the other end 1859 passes and 1860 fails. The result points into the caller's span
    // and lives no longer than it.
    if (a.x < px && a.y < py && px < int64_t{a.x} + a.width && py < int64_t{a.y} + a.height) return &a;
  }
  return nullptr;
}

bool position_on_screen(int32_t x, int32_t y, std::span<const platform::window::Rect> work_areas) {
  return work_area_holding(x, y, work_areas) != nullptr;
}

// Each side is clamped alone, so proportions may change: 3000x500 on a 1920x1080 area becomes
// 1920x500.
platform::window::Size fit_size(uint32_t width, uint32_t height, const platform::window::Rect& work_area) {
  return {std::min(width, work_area.width), std::min(height, work_area.height)};
}

}  // namespace velk_ithra_lib::overlay
