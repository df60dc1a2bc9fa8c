// The overlay under the window manager's hands: the shortcut held down, raises that must take the focus from
// the game, and maximise or full-screen requests that the window refuses. Driven through the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/desktop.hpp"
#include "tests/support/x_window.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class WindowControl : public ::testing::Test {
 protected:
  fs::path window_file() const { return home.config_dir() / "window.json"; }
  TempHome home;
  XConnection x;
};

void press_toggle() {
  run({"xdotool", "key", "--clearmodifiers", "ctrl+alt+p"});
}

std::string net_wm_state(const std::string& window) {
  return xprop(window, "_NET_WM_STATE");
}

}  // namespace

TEST_F(WindowControl, AHeldShortcutActsOncePerPressAndItsRaiseTakesTheFocus) {
  ASSERT_TRUE(x.autorepeat_on()) << "the server must repeat held keys for this test to mean anything";
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  OtherWindow game;
  ASSERT_TRUE(game.take_focus());
  WindowLog log(*w);

  run({"xdotool", "keydown", "ctrl+alt+p"});
  ASSERT_TRUE(eventually([&] { return wm_state(*w).empty(); })) << "the first press did not hide the window";
  // Held well past the server's repeat delay (660 ms), so that repeats arrive while the window is hidden.
  std::this_thread::sleep_for(1500ms);
  run({"xdotool", "keyup", "ctrl+alt+p"});

  // One more press: whatever the repeats did reaches the window before this press does.
  press_toggle();
  ASSERT_TRUE(eventually([&] { return wm_state(*w) == "Normal"; }));
  EXPECT_TRUE(eventually([&] { return x.has_focus(*w); })) << "shown by the shortcut but not focused";
  EXPECT_EQ(log.unmaps(), 1);
  EXPECT_EQ(log.maps(), 1);
  EXPECT_FALSE(overlay.wait(0ms)) << overlay.stderr_text();
}

TEST_F(WindowControl, ASecondLaunchTakesTheFocusFromTheGame) {
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  OtherWindow game;
  struct Case {
    const char* name;
    std::function<void()> put_away;
    const char* state_after;
  };
  const Case cases[] = {
      {"left visible", [] {}, "Normal"},
      {"hidden by the shortcut", press_toggle, ""},
      {"minimised",
       [&] {
         run({"xdotool", "windowminimize", *w});
       },
       "Iconic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.put_away();
    ASSERT_TRUE(eventually([&] { return wm_state(*w) == c.state_after; }));
    ASSERT_TRUE(game.take_focus());
    Program second;
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
    EXPECT_TRUE(eventually([&] { return wm_state(*w) == "Normal" && x.has_focus(*w); }));
    EXPECT_NE(net_wm_state(*w).find("_NET_WM_STATE_ABOVE"), std::string::npos);
  }
}

TEST_F(WindowControl, MaximiseAndFullScreenRequestsAreUndoneAndNeverSaved) {
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  const Geometry placed{500, 300, 300, 220};
  run({"xdotool", "windowmove", *w, "500", "300"});
  ASSERT_TRUE(eventually([&] { return x.geometry(*w) == placed; })) << text(x.geometry(*w));

  const char* requests[] = {"add,maximized_vert,maximized_horz", "add,fullscreen"};
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    WindowLog log(*w);
    run({"wmctrl", "-i", "-r", *w, "-b", request});
    // The manager handles requests in order: once it shows this harmless one, it has acted on the first, by
    // filling the screen with the window or by refusing (the hints offer no maximise).
    run({"wmctrl", "-i", "-r", *w, "-b", "add,skip_pager"});
    ASSERT_TRUE(eventually([&] { return net_wm_state(*w).find("SKIP_PAGER") != std::string::npos; }));
    run({"wmctrl", "-i", "-r", *w, "-b", "remove,skip_pager"});
    ASSERT_TRUE(eventually([&] { return net_wm_state(*w).find("SKIP_PAGER") == std::string::npos; }));
    EXPECT_TRUE(eventually([&] {
      std::string state = net_wm_state(*w);
      return x.geometry(*w) == placed && state.find("MAXIMIZED") == std::string::npos &&
             state.find("FULLSCREEN") == std::string::npos;
    })) << text(x.geometry(*w))
        << " " << net_wm_state(*w) << ", widest meanwhile " << log.widest();
  }
  run({"wmctrl", "-i", "-c", *w});
  EXPECT_EQ(overlay.wait(), 0) << overlay.stderr_text();
  EXPECT_EQ(read_file_if_present(window_file()),
            "{\n  \"height\": 220,\n  \"width\": 300,\n  \"x\": 500,\n  \"y\": 300\n}");
}
