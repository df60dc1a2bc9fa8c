/*
 * Checks the overlay window's saved bounds: how they are read from JSON, how they are written
 * back, and whether a saved position still counts as visible on the present monitors. Reading is
 * strict and gives either a complete set of bounds or nothing, and the visibility check depends on
 * the position alone, not on the size.
 */
#include <gtest/gtest.h>

#include "features/window/bounds.hpp"

using platform::window::Rect;
using velk_ithra_lib::overlay::Bounds;
using velk_ithra_lib::overlay::parse_bounds;
using velk_ithra_lib::overlay::position_on_screen;

TEST(WindowFile, ReadsTheObjectOrTheArrayAndNothingElse) {
  const Bounds expected{100, 50, 400, 300};
  struct Case {
    const char* text;
    std::optional<Bounds> bounds;
  };
  // x and y must fit a signed 32-bit integer, width and height an unsigned one, so 2147483648
  // fails as x but is within range as a width. Numbers must be written as plain integers: 400.0 is
  // refused although it is whole. Unknown keys are skipped, and a height of 0 is accepted.
  const Case cases[] = {
      {R"({"x":100,"y":50,"width":400,"height":300})", expected},
      {"{\n  \"height\": 300,\n  \"width\": 400,\n  \"x\": 100,\n  \"y\": 50\n}", expected},
      {" \t\r\n[100, 50, 400, 300] \n", expected},
      {R"({"x":100,"y":50,"width":400,"height":300,"monitor":{"name":[1,2]}})", expected},
      {R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":0})",
       Bounds{INT32_MIN, INT32_MAX, UINT32_MAX, 0}},
      {R"({"x":100,"y":50,"width":400})", std::nullopt},                       // a key missing
      {R"({"x":100,"x":100,"y":50,"width":400,"height":300})", std::nullopt},  // a key twice
      {"[100, 50, 400, 300, 1]", std::nullopt},                                // a fifth element
      {"[100, 50, 400]", std::nullopt},
      {R"({"x":100,"y":50,"width":-1,"height":300})", std::nullopt},     // out of range
      {R"({"x":100,"y":50,"width":400.5,"height":300})", std::nullopt},  // a fraction
      {R"({"x":100,"y":50,"width":400.0,"height":300})", std::nullopt},
      {R"({"x":1e2,"y":50,"width":400,"height":300})", std::nullopt},  // an exponent
      {R"({"x":2147483648,"y":50,"width":400,"height":300})", std::nullopt},
      {R"({"x":100,"y":50,"width":4294967296,"height":300})", std::nullopt},
      {R"({"x":null,"y":50,"width":400,"height":300})", std::nullopt},
      {R"({"x":"100","y":50,"width":400,"height":300})", std::nullopt},
      {R"({"x":100,"y":50,"width":400,"height":300} x)", std::nullopt},  // text after the value
      {R"({"x":100,"y":50,"width":400,"height":300,"bad":[1,]})",
       std::nullopt},  // a skipped key must be valid
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bounds(c.text), c.bounds) << c.text;
}

TEST(WindowFile, WritesItsKeysInByteOrder) {
  // The initializer order is x, y, width, height, while the output is sorted by key and has no
  // white space.
  auto text = velk_ithra_lib::overlay::bounds_to_json({1500, -40, 300, 220}).dump();
  EXPECT_EQ(text, R"({"height":220,"width":300,"x":1500,"y":-40})");
}

TEST(OnScreen, ThePointSixtyRightAndThirtyBelowMustBeStrictlyInsideAWorkArea) {
  const std::vector<Rect> one{{0, 0, 1920, 1080}};
  struct Case {
    int32_t x, y;
    bool on;
  };
  // The tested point is (x + 60, y + 30). At x = -59 it lies at 1, inside; at -60 it lies at 0, on
  // the edge, which does not count. On the right, 1859 gives 1919 and passes, 1860 gives 1920 and
  // fails. INT32_MAX + 60 does not fit in 32 bits, and that case must still answer false.
  const Case cases[] = {
      {-59, 500, true},
      {-60, 500, false},
      {1859, 500, true},
      {1860, 500, false},
      {900, -29, true},
      {900, -30, false},
      {900, 1049, true},
      {900, 1050, false},
      {INT32_MAX, INT32_MAX, false},
      {INT32_MIN, INT32_MIN, false},
  };
  for (const auto& c : cases) EXPECT_EQ(position_on_screen(c.x, c.y, one), c.on) << c.x << "," << c.y;

  // A second monitor to the right, its work area below a 40 px panel.
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 40, 1280, 984}};
  EXPECT_TRUE(position_on_screen(2500, 500, two));
  EXPECT_FALSE(position_on_screen(2500, 9, two));  // 39 is on the panel, not in the work area
  EXPECT_TRUE(position_on_screen(2500, 11, two));
  // The second area ends at 1920 + 1280 = 3200, and the point is at 3260.
  EXPECT_FALSE(position_on_screen(3200, 500, two));
  // With no work areas, no position is on screen.
  EXPECT_FALSE(position_on_screen(100, 100, {}));
}
