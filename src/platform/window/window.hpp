#pragma once
// The application's windows: each a GTK window holding one web view, built from a WindowSpec. Operations and
// queries are in physical pixels and may be called from any thread: on the main thread they run at once;
// from elsewhere actions are handed over (their error then only says the hand-over failed) and queries wait.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace platform::window {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSpec {
  std::string label;
  bool create_at_startup = true;
  std::string url;  // the page, e.g. "velk://localhost/index.html"
  std::string title;
  double width = 800, height = 600;  // logical pixels
  std::optional<std::pair<double, double>> min_size, max_size;
  std::optional<std::pair<double, double>> position;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  std::optional<Rgba> background;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool javascript_disabled = false;
  // Named by the application's window configuration too; nothing here reads them.
  bool transparent = false, shadow = true, drag_drop = true, zoom_hotkeys = false;
  bool content_protected = false, incognito = false;
};

struct Point {
  int32_t x = 0, y = 0;
};
struct Size {
  uint32_t width = 0, height = 0;
};
struct Rect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

enum class Event { Moved, Resized, CloseRequested, Destroyed };

using Status = std::expected<void, std::string>;
template <class T>
using Result = std::expected<T, std::string>;

struct WindowRecord;

// A handle to one window; copyable, cheap, and safe to keep after the window is gone (operations then fail).
class Window {
 public:
  explicit Window(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}
  const std::string& label() const;
  bool alive() const;

  Status show() const;
  Status hide() const;
  Status minimize() const;
  Status unminimize() const;
  Status set_always_on_top(bool on) const;
  Status set_focus() const;
  Status close() const;  // always queued, like a close from the window manager
  Status center() const;
  Status set_inner_size(Size size) const;
  Status set_outer_position(Point position) const;
  Status start_dragging() const;
  // Runs fn on the main thread with the window's web-view widget.
  Status with_webview(std::function<void(GtkWidget*)> fn) const;
  Status eval_script(std::string script) const;

  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_always_on_top() const;
  Result<Point> outer_position() const;
  Result<Size> inner_size() const;
  Result<double> scale_factor() const;
  Result<std::string> title() const;

 private:
  std::shared_ptr<WindowRecord> record_;
};

// Sets the opacity (0.0 transparent to 1.0 opaque) of the top-level window that holds `webview`, its web
// content included; nothing when the web view is in no window. Main thread, inside `with_webview`.
void set_toplevel_opacity(GtkWidget* webview, double opacity);

// Work areas of every monitor, in physical pixels, in the toolkit's order.
Result<std::vector<Rect>> monitor_work_areas();

}  // namespace platform::window
