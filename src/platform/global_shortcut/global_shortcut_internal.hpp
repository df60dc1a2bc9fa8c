#pragma once
// The listener's handling of key events, apart from its X connection, for the listener and its tests.
// The project's headers first: Xlib's macros would spoil their names.
#include "platform/global_shortcut/global_shortcut.hpp"
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <functional>
#include <optional>
#include <vector>

// Xlib defines these as macros; they clash with our names.
#undef Status
#undef None

namespace platform::global_shortcut {

struct Grab {
  Shortcut shortcut;
  KeyCode code;
  unsigned mask;
  bool down = false;  // a press was reported and its release not yet
};

// The event queued right behind the one being handled, when one has arrived, and a way to take it off.
struct Following {
  std::function<std::optional<XEvent>()> peek;
  std::function<void()> drop;
};

// Reports a key event of one of the grabs to the handler.
void dispatch(XEvent& event, std::vector<Grab>& grabs, const Handler& handler, const app::AppHandle& app,
              const Following& following);

}  // namespace platform::global_shortcut
