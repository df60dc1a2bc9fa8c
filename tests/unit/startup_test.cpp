/*
 * Checks two decision rules by table, without a display or a window: the environment look-up and
 * the window queries are handed in as callables or ready values.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "features/window/window_controls.hpp"
#include "shell/startup.hpp"

using velk_ithra_lib::decide_toggle;
using velk_ithra_lib::display_backend_choice;
using velk_ithra_lib::ToggleAction;

TEST(DisplayBackendRule, SendsTheToolkitToXOnlyWhenBothDisplaysAreThereAndNoBackendIsChosen) {
  struct Case {
    std::set<std::string> set;  // variables present (an empty value counts as present)
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"WAYLAND_DISPLAY", "DISPLAY"}, "x11"},
      {{"GDK_BACKEND", "WAYLAND_DISPLAY", "DISPLAY"}, std::nullopt},  // even GDK_BACKEND="" or "wayland"
      {{"WAYLAND_DISPLAY"}, std::nullopt},
      {{"DISPLAY"}, std::nullopt},
      {{}, std::nullopt},
      {{"GDK_BACKEND"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = display_backend_choice([&](const char* name) { return c.set.count(name) > 0; });
    EXPECT_EQ(got, c.expected) << "with " << c.set.size() << " variables set";
  }
}

TEST(ToggleDecision, HidesOnlyAWindowTheUserCanSee) {
  using R = std::expected<bool, std::string>;
  const R yes = true, no = false, fails = std::unexpected(std::string("query failed"));
  struct Case {
    R visible;
    std::optional<R> minimized;  // nothing: must not be asked
    ToggleAction expected;
  };
  // A failed visibility query counts as not visible and a failed minimized query as not minimized,
  // so {yes, fails} hides just as {yes, no} does.
  const Case cases[] = {
      {fails, std::nullopt, ToggleAction::Raise},
      {no, std::nullopt, ToggleAction::Raise},
      {yes, fails, ToggleAction::Hide},
      {yes, yes, ToggleAction::Raise},
      {yes, no, ToggleAction::Hide},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto got = decide_toggle(c.visible, [&] {
      asked = true;
      // If the rule asks where it must not, the lambda still has a value to return, and the check
      // on asked reports it. Asking matters only for a visible window, hence nothing in the first
      // two rows.
      return c.minimized.value_or(no);
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(asked, c.minimized.has_value());
  }
}
