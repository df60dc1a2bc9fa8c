/*
 * Queries and watches windows through X connections of its own, apart from the toolkit's. Callers
 * pass window ids as text, which is parsed on each call. X errors are swallowed, so a window that
 * has vanished shows up as a failed return value rather than a dead process. Whatever depends on
 * another client or the window manager is polled with eventually.
 */
#include "tests/support/x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/desktop.hpp"

namespace testing_support {
namespace {

// Base 0 takes decimal and hexadecimal alike: "26" and "0x1a" both give 26. Text that is no number
// gives 0, which is no window.
Window id_of(const std::string& window) {
  return static_cast<Window>(std::strtoul(window.c_str(), nullptr, 0));
}

Display* open_display() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("cannot open the test's X display");
  return d;
}

// Errors (a window gone meanwhile) must not end the test process.
int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

std::string text(const Geometry& g) {
  return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
         std::to_string(g.height);
}

XConnection::XConnection() : display_(open_display()) {
  // Xlib keeps one error handler for the whole process, so this also covers other connections and
  // stays set after this one closes.
  XSetErrorHandler(ignore_errors);
}
XConnection::~XConnection() {
  XCloseDisplay(display_);
}

Geometry XConnection::geometry(const std::string& window) {
  Window w = id_of(window), child = 0;
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  // No real window has a negative size, so this result cannot be mistaken for a measured one.
  if (!XGetWindowAttributes(display_, w, &attributes)) return {-1, -1, -1, -1};
  // The attributes give a position relative to the parent, which may be a frame added by the
  // window manager. Translating the window's own 0,0 to the root gives the place on the screen.
  XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

bool XConnection::has_focus(const std::string& window) {
  Window w = id_of(window), root = DefaultRootWindow(display_);
  Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), type = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  Window named = 0;
  // Reads a single item. Format 32 data comes back as an array of longs, whatever their size, so
  // it can be read as a Window. A missing property leaves `named` at 0.
  if (XGetWindowProperty(display_, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count, &rest,
                         &data) == Success &&
      data) {
    if (count == 1) named = *reinterpret_cast<Window*>(data);
    XFree(data);
  }
  if (named != w) return false;
  Window focus = 0;
  int revert = 0;
  // The answer may be None (0) or PointerRoot (1), which are not windows; the loop's condition
  // skips both and the result is false.
  XGetInputFocus(display_, &focus, &revert);
  // The focus may sit on a window inside the top-level one; walk up to the root.
  while (focus > PointerRoot && focus != root) {
    if (focus == w) return true;
    Window parent = 0, root_return = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, focus, &root_return, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

bool XConnection::autorepeat_on() {
  XKeyboardState state{};
  XGetKeyboardControl(display_, &state);
  return state.global_auto_repeat == AutoRepeatModeOn;
}

bool XConnection::ping(const std::string& window, std::chrono::milliseconds timeout) {
  Display* d = display_;
  Window w = id_of(window), root = DefaultRootWindow(d);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), ping = XInternAtom(d, "_NET_WM_PING", False);
  // The answer is sent to the root window for whoever watches its children.
  XSelectInput(d, root, SubstructureNotifyMask);
  static long serial = 1;
  // A fresh number for each ping keeps a late answer from counting for the next one: if ping 3
  // times out and its answer arrives during ping 4, the stamps differ and it is dropped.
  const long stamp = serial++;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(w);
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, w, False, NoEventMask, &event);
  XSync(d, False);
  bool answered = eventually(
      [&] {
        while (XPending(d) > 0) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == ClientMessage && e.xclient.window == root && e.xclient.message_type == protocols &&
              static_cast<Atom>(e.xclient.data.l[0]) == ping && e.xclient.data.l[1] == stamp)
            return true;
        }
        return false;
      },
      timeout);
  // Ends the selection so that root events do not pile up in the queue between pings.
  XSelectInput(d, root, NoEventMask);
  return answered;
}

bool answers_ping(const std::string& window, std::chrono::milliseconds timeout) {
  return XConnection().ping(window, timeout);
}

WindowLog::WindowLog(const std::string& window) : display_(open_display()) {
  XSetErrorHandler(ignore_errors);
  XSelectInput(display_, id_of(window), StructureNotifyMask);
  // The round trip makes sure the selection is in force before the constructor returns, so changes
  // made afterwards are logged.
  XSync(display_, False);
}
WindowLog::~WindowLog() {
  XCloseDisplay(display_);
}

void WindowLog::drain() {
  // Brings in every event the server has already sent. Each getter drains first and the totals
  // only grow, so reading one leaves the others correct.
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MapNotify) ++maps_;
    if (event.type == UnmapNotify) ++unmaps_;
    // The starting width is not read, so widest() stays 0 until the first configure event.
    if (event.type == ConfigureNotify) widest_ = std::max(widest_, event.xconfigure.width);
  }
}
int WindowLog::maps() {
  drain();
  return maps_;
}
int WindowLog::unmaps() {
  drain();
  return unmaps_;
}
int WindowLog::widest() {
  drain();
  return widest_;
}

OtherWindow::OtherWindow() {
  Display* d = x_.display();
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0);
  XStoreName(d, w, "Other window");
  // The input hint tells the window manager that this window wants the keyboard focus.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XMapWindow(d, w);
  // The window must exist on the server before other clients, such as xdotool, are given its id.
  XSync(d, False);
  id_ = std::to_string(w);
}

// Closing the connection held by x_ makes the server destroy the window.
OtherWindow::~OtherWindow() = default;

bool OtherWindow::take_focus() {
  // The window has to be managed before it can be activated. The result of xdotool is ignored; the
  // focus check below decides.
  if (!eventually([&] { return wm_state(id_) == "Normal"; })) return false;
  run({"xdotool", "windowactivate", id_});
  return eventually([&] { return x_.has_focus(id_); });
}

}  // namespace testing_support
