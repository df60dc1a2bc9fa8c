#pragma once
// What the X server and the window manager say about a window, read over a connection of the test's own:
// geometry, focus, and a log of the window's map and unmap events.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace testing_support {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
std::string text(const Geometry& g);

class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* display() const { return display_; }

  // Where the window is on the screen (its top-left corner in root coordinates) and its size.
  Geometry geometry(const std::string& window);
  // Whether the window manager names the window as the active one and the X input focus is on it (or on a
  // window inside it).
  bool has_focus(const std::string& window);
  bool autorepeat_on();
  // Sends the window's client a ping and waits for its answer. The toolkit answers in turn with the other X
  // events it reads, so an answer means the client has handled every event queued to it before the ping.
  bool ping(const std::string& window, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  Display* display_ = nullptr;
};

// The window's map, unmap and configure notifications from the moment the log is made.
class WindowLog {
 public:
  explicit WindowLog(const std::string& window);
  ~WindowLog();
  int maps();
  int unmaps();
  // The largest width the window has had meanwhile.
  int widest();

 private:
  void drain();
  Display* display_ = nullptr;
  int maps_ = 0, unmaps_ = 0, widest_ = 0;
};

// A plain top-level window that stands for the game: it holds the focus before the overlay is raised.
class OtherWindow {
 public:
  OtherWindow();
  ~OtherWindow();
  const std::string& id() const { return id_; }
  // Asks the window manager to activate it and waits until it has the focus.
  bool take_focus();

 private:
  XConnection x_;
  std::string id_;
};

}  // namespace testing_support
