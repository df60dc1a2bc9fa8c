#include "platform/global_shortcut/global_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "platform/base/fd.hpp"
#include "platform/base/os_error.hpp"
#include "platform/global_shortcut/global_shortcut_internal.hpp"
#include "platform/runtime/runtime.hpp"

// Xlib defines these as macros; they clash with our names.
#undef Status
#undef None

namespace platform::global_shortcut {
namespace {

// Set by the temporary error handler while grabbing; grabs happen before the listener thread starts.
bool g_grab_failed = false;
int on_grab_error(Display*, XErrorEvent* event) {
  if (event->error_code == BadAccess) g_grab_failed = true;
  return 0;
}

unsigned x_modifiers(uint32_t m) {
  unsigned mask = 0;
  if (m & Shift) mask |= ShiftMask;
  if (m & Control) mask |= ControlMask;
  if (m & Alt) mask |= Mod1Mask;
  if (m & Super) mask |= Mod4Mask;
  return mask;
}

// The lock modifiers a grab must not depend on: CapsLock, NumLock, and both.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

std::string modifiers_text(uint32_t m) {
  std::string t;
  if (m & Control) t += "Control+";
  if (m & Alt) t += "Alt+";
  if (m & Shift) t += "Shift+";
  if (m & Super) t += "Super+";
  return t;
}

// The events queued behind the one being handled on the listener's connection.
Following following_on(Display* display) {
  return {[display]() -> std::optional<XEvent> {
            if (XEventsQueued(display, QueuedAfterReading) == 0) return std::nullopt;
            XEvent next;
            XPeekEvent(display, &next);
            return next;
          },
          [display] {
            XEvent dropped;
            XNextEvent(display, &dropped);
          }};
}

void ungrab(Display* display, const std::vector<Grab>& grabs) {
  Window root = DefaultRootWindow(display);
  for (const auto& g : grabs)
    for (unsigned extra : kIgnored) XUngrabKey(display, g.code, g.mask | extra, root);
  // The ungrab is done once the server has answered the round trip after it.
  XSync(display, False);
}

}  // namespace

// One press and one release per keystroke, however long the key is held. With detectable auto-repeat a held
// key repeats its press alone; without it (a server that refuses the request) the repeat comes as a release
// and a press with the same timestamp, which are dropped as a pair.
void dispatch(XEvent& event, std::vector<Grab>& grabs, const Handler& handler, const app::AppHandle& app,
              const Following& following) {
  constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
  if (event.type != KeyPress && event.type != KeyRelease) return;
  for (auto& g : grabs) {
    if (event.xkey.keycode != g.code) continue;
    if (event.type == KeyPress) {
      if ((event.xkey.state & kRelevant) != g.mask) continue;
      if (g.down) return;
      g.down = true;
      handler(app, g.shortcut, KeyState::Pressed);
      return;
    }
    // A release ends the press whatever modifiers are still held: Control may go up before P.
    if (!g.down) continue;
    if (auto next = following.peek(); next && next->type == KeyPress && next->xkey.keycode == g.code &&
                                      next->xkey.time == event.xkey.time) {
      following.drop();
      return;
    }
    g.down = false;
    handler(app, g.shortcut, KeyState::Released);
    return;
  }
}

Shortcut Shortcut::make(uint32_t modifiers, std::string key) {
  Shortcut s{modifiers, std::move(key), 0};
  // A stable identifier from the modifiers and the key.
  uint32_t h = 2166136261u;
  for (char c : s.key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  s.id = h ^ (modifiers << 24);
  return s;
}

// The listener's connection is only ever used on its own thread; the exit event reaches it through a pipe.
struct Service::Listener {
  base::Fd wake_read, wake_write;
  std::promise<void> released;
};

Service::Service(std::vector<Shortcut> shortcuts, Handler handler)
    : shortcuts_(std::move(shortcuts)), handler_(std::move(handler)) {}

app::Status Service::init(app::AppHandle app, const json::Value&) {
  // Shortcuts need an X display. Without one (a Wayland-only session) the overlay runs without them.
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !g_str_has_prefix(G_OBJECT_TYPE_NAME(gdk), "GdkX11")) return {};
  // The listener's own connection, closed on every way out of here and, once it listens, by the listener.
  std::shared_ptr<Display> connection(XOpenDisplay(gdk_display_get_name(gdk)), [](Display* d) {
    if (d) XCloseDisplay(d);
  });
  Display* display = connection.get();
  if (!display) return std::unexpected(std::string("cannot open the X display for global shortcuts"));
  Window root = DefaultRootWindow(display);

  std::vector<Grab> grabs;
  g_grab_failed = false;
  XSync(display, False);
  auto* previous = XSetErrorHandler(on_grab_error);
  for (const auto& s : shortcuts_) {
    KeySym sym = XStringToKeysym(s.key.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      XSetErrorHandler(previous);
      return std::unexpected("unknown key " + s.key + " for a global shortcut");
    }
    unsigned mask = x_modifiers(s.modifiers);
    for (unsigned extra : kIgnored)
      XGrabKey(display, code, mask | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (g_grab_failed) {
      for (unsigned extra : kIgnored) XUngrabKey(display, code, mask | extra, root);
      XSync(display, False);
      XSetErrorHandler(previous);
      return std::unexpected("failed to register the global shortcut " + modifiers_text(s.modifiers) + s.key +
                             ": it is already taken by another application");
    }
    grabs.push_back({s, code, mask});
  }
  XSetErrorHandler(previous);
  // With detectable auto-repeat a held key repeats only its press (dispatch drops the repeats).
  XkbSetDetectableAutoRepeat(display, True, nullptr);
  XSelectInput(display, root, KeyPressMask | KeyReleaseMask);
  XFlush(display);

  auto listener = std::make_shared<Listener>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0)
    return std::unexpected(base::errno_text("cannot start the global-shortcut listener"));
  listener->wake_read = base::Fd(wake[0]);
  listener->wake_write = base::Fd(wake[1]);
  listener_ = listener;
  runtime::start_thread(
      "global-shortcut",
      [connection, display, grabs = std::move(grabs), handler = handler_, app, listener]() mutable {
        const Following following = following_on(display);
        for (;;) {
          if (!XPending(display)) {
            pollfd fds[] = {{ConnectionNumber(display), POLLIN, 0}, {listener->wake_read.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // Woken for the exit, or unable to wait any longer: either way the keys go back and the exit is
            // told, so that it never waits for a listener that has stopped.
            if (ready < 0 || fds[1].revents) break;
            continue;
          }
          XEvent event;
          XNextEvent(display, &event);
          dispatch(event, grabs, handler, app, following);
        }
        ungrab(display, grabs);
        connection.reset();
        listener->released.set_value();
      },
      "failed to start the global-shortcut listener thread");
  return {};
}

void Service::on_exit(app::AppHandle) {
  auto listener = std::exchange(listener_, nullptr);
  if (!listener) return;
  auto released = listener->released.get_future();
  if (::write(listener->wake_write.get(), "x", 1) == 1) released.wait();
}

}  // namespace platform::global_shortcut
