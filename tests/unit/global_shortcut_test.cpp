// What the shortcut's handler hears for sequences of key events, as an X server sends them with and without
// detectable auto-repeat.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "platform/global_shortcut/global_shortcut_internal.hpp"

using namespace platform::global_shortcut;

namespace {

// Only kP is grabbed below; kQ stands for a key the shortcut must ignore.
constexpr KeyCode kP = 33, kQ = 24;
constexpr unsigned kCtrlAlt = ControlMask | Mod1Mask;

// The time matters as much as the key: a release and a press of one key with equal times are an
// auto-repeat, not two keystrokes.
struct Key {
  bool press;
  KeyCode code;
  unsigned state;
  Time time;
};

// Feeds the events in order, each with those behind it in view, and gives what the handler heard: "P" for a
// press and "R" for a release.
std::string heard(const std::vector<Key>& keys) {
  // The whole sequence is queued before the first dispatch, so that a release can be judged by the
  // event behind it.
  std::deque<XEvent> queue;
  for (const Key& k : keys) {
    XEvent e{};
    e.type = k.press ? KeyPress : KeyRelease;
    e.xkey.keycode = k.code;
    e.xkey.state = k.state;
    e.xkey.time = k.time;
    queue.push_back(e);
  }
  std::vector<Grab> grabs{{Shortcut::make(Control | Alt, "p"), kP, kCtrlAlt}};
  std::string out;
  Handler handler = [&](platform::app::AppHandle, const Shortcut&, KeyState state) {
    out += state == KeyState::Pressed ? "P" : "R";
  };
  // The first function peeks at the next event without removing it, or gives nullopt when none is
  // left; the second removes it. dispatch can thus look at what follows a release and take it out
  // of the queue only if it belongs to a repeat.
  const Following following{[&]() -> std::optional<XEvent> {
                              if (queue.empty()) return std::nullopt;
                              return queue.front();
                            },
                            [&] { queue.pop_front(); }};
  platform::app::AppHandle app(nullptr);
  while (!queue.empty()) {
    XEvent event = queue.front();
    // The event is copied and removed before dispatch, or the peek would show the event itself
    // instead of its successor.
    queue.pop_front();
    dispatch(event, grabs, handler, app, following);
  }
  return out;
}

}  // namespace

TEST(GlobalShortcut, OnePressAndOneReleasePerKeystrokeWhateverTheServerRepeats) {
  struct Case {
    const char* what;
    std::vector<Key> keys;
    std::string heard;
  };
  // Release and press at 40 and 40 are heard as nothing, while 20 and 21 are heard as "RP". Equal
  // times alone are not enough: a press of Q at the time of P's release leaves that release to be
  // heard.
  const Case cases[] = {
      {"a held key without detectable auto-repeat: a release and a press with one time, repeated",
       {{true, kP, kCtrlAlt, 10},
        {false, kP, kCtrlAlt, 40},
        {true, kP, kCtrlAlt, 40},
        {false, kP, kCtrlAlt, 70},
        {true, kP, kCtrlAlt, 70},
        {false, kP, kCtrlAlt, 95}},
       "PR"},
      {"a held key with detectable auto-repeat: the press alone, repeated",
       {{true, kP, kCtrlAlt, 10},
        {true, kP, kCtrlAlt, 40},
        {true, kP, kCtrlAlt, 70},
        {false, kP, kCtrlAlt, 95}},
       "PR"},
      {"two keystrokes, the second right after the first",
       {{true, kP, kCtrlAlt, 10},
        {false, kP, kCtrlAlt, 20},
        {true, kP, kCtrlAlt, 21},
        {false, kP, kCtrlAlt, 30}},
       "PRPR"},
      {"the last release, with nothing behind it",
       {{true, kP, kCtrlAlt, 10}, {false, kP, kCtrlAlt, 20}},
       "PR"},
      {"a release and a press with one time of another key behind it",
       {{true, kP, kCtrlAlt, 10}, {false, kP, kCtrlAlt, 20}, {true, kQ, kCtrlAlt, 20}},
       "PR"},
      {"Control let go before P", {{true, kP, kCtrlAlt, 10}, {false, kP, Mod1Mask, 20}}, "PR"},
      {"CapsLock and NumLock on",
       {{true, kP, kCtrlAlt | LockMask | Mod2Mask, 10}, {false, kP, kCtrlAlt, 20}},
       "PR"},
      {"other modifiers", {{true, kP, ControlMask, 10}, {false, kP, ControlMask, 20}}, ""},
      {"another key", {{true, kQ, kCtrlAlt, 10}, {false, kQ, kCtrlAlt, 20}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(heard(c.keys), c.heard) << c.what;
}
