// The program as a process: start, second launch, global shortcut, window-manager state, fatal stops, end.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/runtime/runtime.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;

namespace {

const std::string kBusName = "app.velkithra.overlay.SingleInstance";
const std::string kObjectPath = "/app/velkithra/overlay/SingleInstance";

class Lifecycle : public ::testing::Test {
 protected:
  TempHome home;
};

void press_toggle() {
  run({"xdotool", "key", "--clearmodifiers", "ctrl+alt+p"});
}

}  // namespace

TEST_F(Lifecycle, WindowManagerSeesABorderlessAlwaysOnTopWindowOnEveryWorkspace) {
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  EXPECT_TRUE(eventually(
      [&] { return xprop(*w, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_NE(xprop(*w, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos) << "not on all workspaces";
  // Motif hints: flags, functions (move, resize, minimise, close: no maximise), decorations (none).
  std::string motif = xprop(*w, "_MOTIF_WM_HINTS");
  EXPECT_NE(motif.find("= 0x3, 0x2e, 0x0"), std::string::npos) << motif;
  EXPECT_NE(xprop(*w, "WM_NORMAL_HINTS").find("minimum size: 200 by 150"), std::string::npos);
  std::string geometry = run({"xdotool", "getwindowgeometry", *w});
  EXPECT_NE(geometry.find("300x220"), std::string::npos) << geometry;
}

TEST_F(Lifecycle, ShortcutHidesTheVisibleWindowAndBringsItBackOnTopAlsoWithNumLock) {
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  for (bool numlock : {false, true}) {
    if (numlock) run({"xdotool", "key", "Num_Lock"});
    press_toggle();
    EXPECT_TRUE(eventually([&] { return wm_state(*w).empty(); })) << "not hidden, numlock=" << numlock;
    press_toggle();
    EXPECT_TRUE(eventually([&] { return wm_state(*w) == "Normal"; })) << "not back, numlock=" << numlock;
    EXPECT_TRUE(eventually([&] { return xprop(*w, "_NET_WM_STATE").find("ABOVE") != std::string::npos; }))
        << "keep-above lost after hide and show";
    EXPECT_NE(xprop(*w, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos);
  }
  // Minimised counts as "not seen": a press raises it instead of hiding it.
  run({"xdotool", "windowminimize", *w});
  ASSERT_TRUE(eventually([&] { return wm_state(*w) == "Iconic"; }));
  press_toggle();
  EXPECT_TRUE(eventually([&] { return wm_state(*w) == "Normal"; }));
}

TEST_F(Lifecycle, SecondLaunchRaisesTheRunningWindowAndEndsWithoutAWindow) {
  Program first;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << first.stderr_text();
  run({"xdotool", "windowminimize", *w});
  ASSERT_TRUE(eventually([&] { return wm_state(*w) == "Iconic"; }));

  Program second({}, VELK_PROGRAM, {"--some", "argument"});
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  EXPECT_TRUE(eventually([&] { return wm_state(*w) == "Normal"; }));
  EXPECT_EQ(windows_titled().size(), 1u);

  // The same message sent by hand: hidden by the shortcut, it comes back.
  press_toggle();
  ASSERT_TRUE(eventually([&] { return wm_state(*w).empty(); }));
  int status = -1;
  run({"gdbus", "call", "--session", "--dest", kBusName, "--object-path", kObjectPath, "--method",
       "org.SingleInstance.DBus.ExecuteCallback", "['VelkIthra', 'https://example.invalid']", "/"},
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(eventually([&] { return wm_state(*w) == "Normal"; }));
}

// The instance runs here, so that work it promised can hold its end after its window has gone: a launch
// then reaches a guard that still answers while there is no window to raise.
TEST_F(Lifecycle, SecondLaunchToAnInstanceWhoseWindowIsClosedRaisesNothingAndEndsWithStatusZero) {
  std::optional<int> second_status;
  std::string second_stderr;
  int answered = -1;
  std::size_t windows_after = 0;
  const int code = PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    platform::runtime::ExitHold hold;
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(eventually([&] { return !page.app().get_window("main") && windows_titled().empty(); }));

    Program second({}, VELK_PROGRAM, {"--some", "argument"});
    second_status = second.wait();
    second_stderr = second.stderr_text();
    // The guard serves one call after another, so the answer to this one comes after the launch's is done.
    run({"gdbus", "call", "--session", "--dest", kBusName, "--object-path", kObjectPath, "--method",
         "org.SingleInstance.DBus.ExecuteCallback", "['VelkIthra']", "/"},
        &answered);
    windows_after = windows_titled().size();
  });
  EXPECT_EQ(second_status, 0) << second_stderr;
  EXPECT_EQ(answered, 0) << "the guard stopped answering";
  EXPECT_EQ(windows_after, 0u) << "a window was raised or made";
  EXPECT_EQ(code, 0);
}

TEST_F(Lifecycle, SecondLaunchDoesNotHangOnABusyInstance) {
  Program first;
  ASSERT_TRUE(wait_for_window()) << first.stderr_text();
  kill(first.pid(), SIGSTOP);
  Program second;
  // The guard's own bound ends the wait; this one only keeps a hanging launch from hanging the test.
  auto status = second.wait();
  kill(first.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << "a second launch waited on a stopped instance";
}

TEST_F(Lifecycle, ClosingTheWindowEndsTheProcessWithStatusZero) {
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  run({"wmctrl", "-i", "-c", *w});
  EXPECT_EQ(overlay.wait(), 0) << overlay.stderr_text();
}

TEST_F(Lifecycle, NoDisplayIsAFatalStopNamingTheToolkit) {
  Program overlay({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(overlay.wait(), -SIGABRT);
  EXPECT_EQ(overlay.stderr_text().rfind("Failed to initialize gtk backend!: ", 0), 0u)
      << overlay.stderr_text();
}

TEST_F(Lifecycle, ShortcutTakenByAnotherClientStopsStartUpBeforeAnyWindow) {
  // Another X client holds Ctrl+Alt+P: an instance on another session bus, so the second is not handed over.
  TempHome bus_dir;
  auto address_file = bus_dir.path() / "bus";
  run({"sh", "-c", "dbus-daemon --session --fork --print-address=1 --print-pid=1 >\"$0\" 2>/dev/null",
       address_file.string()});
  std::ifstream lines(address_file);
  std::string address, pid;
  std::getline(lines, address);
  std::getline(lines, pid);
  Program holder({{"DBUS_SESSION_BUS_ADDRESS", address}});
  ASSERT_TRUE(wait_for_window()) << holder.stderr_text();

  Program overlay;
  EXPECT_EQ(overlay.wait(), -SIGABRT);
  EXPECT_EQ(overlay.stderr_text().rfind("error while running Velk Ithra: ", 0), 0u) << overlay.stderr_text();
  EXPECT_EQ(windows_titled().size(), 1u) << "the failing launch made a window";
  kill(std::stoi(pid), SIGTERM);
}
