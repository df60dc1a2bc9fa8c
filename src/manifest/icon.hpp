#pragma once
// The application icon, drawn in code so that every size comes from one drawing: a rounded tile in the
// window's colour with a gold map pin.
#include <array>
#include <cstdint>

namespace velk_ithra_lib::manifest {

namespace icon_detail {
constexpr double clamp01(double v) {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}
constexpr double sqrt_approx(double v) {
  if (v <= 0) return 0;
  double x = v > 1 ? v : 1;
  for (int i = 0; i < 30; ++i) x = 0.5 * (x + v / x);
  return x;
}
// Coverage of a shape from its signed distance (negative inside), anti-aliased over one pixel.
constexpr double cover(double distance) {
  return clamp01(0.5 - distance);
}
}  // namespace icon_detail

template <int N>
constexpr std::array<uint8_t, N * N * 4> draw_icon() {
  using namespace icon_detail;
  std::array<uint8_t, N * N * 4> px{};
  const double s = N / 32.0;
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      double fx = (x + 0.5) / s, fy = (y + 0.5) / s;  // in 32-unit space
      // Rounded tile: 30 x 30 centred, corner radius 7.
      double qx = (fx < 16 ? 16 - fx : fx - 16) - 8, qy = (fy < 16 ? 16 - fy : fy - 16) - 8;
      double ox = qx > 0 ? qx : 0, oy = qy > 0 ? qy : 0;
      double tile = sqrt_approx(ox * ox + oy * oy) + (qx > qy ? (qx < 0 ? qx : 0) : (qy < 0 ? qy : 0)) - 7;
      double tile_a = cover(tile * s);
      // Pin: a circle of radius 7 at (16, 13) and a point down to (16, 27).
      double dx = fx - 16, dy = fy - 13;
      double head = sqrt_approx(dx * dx + dy * dy) - 7;
      double tip = 0;
      if (fy > 13 && fy < 27) {
        double half = 7 * (27 - fy) / 14;
        tip = (dx < 0 ? -dx : dx) - half;
      } else {
        tip = 99;
      }
      double pin = head < tip ? head : tip;
      double pin_a = cover(pin * s);
      double hole = sqrt_approx(dx * dx + dy * dy) - 3;
      double hole_a = cover(hole * s);
      pin_a = pin_a * (1 - hole_a);
      // Colours: tile #26283a, pin gold #e8b64c.
      double r = 0x26 + (0xe8 - 0x26) * pin_a, g = 0x28 + (0xb6 - 0x28) * pin_a,
             b = 0x3a + (0x4c - 0x3a) * pin_a;
      int i = (y * N + x) * 4;
      px[i] = static_cast<uint8_t>(r + 0.5);
      px[i + 1] = static_cast<uint8_t>(g + 0.5);
      px[i + 2] = static_cast<uint8_t>(b + 0.5);
      px[i + 3] = static_cast<uint8_t>(255 * tile_a + 0.5);
    }
  }
  return px;
}

}  // namespace velk_ithra_lib::manifest
