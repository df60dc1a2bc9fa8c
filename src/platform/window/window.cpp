#include "platform/window/window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "platform/base/glib_handle.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/window/window_record.hpp"

// Xlib defines these as macros; they clash with our names.
#undef Status
#undef None

namespace platform::window {
namespace {

constexpr const char* kGone = "the window has been destroyed";
constexpr const char* kLoopGone = "the event loop is no longer running";

using Record = std::shared_ptr<WindowRecord>;

// Actions: at once on the main thread, else handed over; a window gone meanwhile makes them a no-op.
template <class F>
Status act(const Record& r, F f) {
  if (!r->alive) return std::unexpected(kGone);
  if (!main_thread::on_main([r, f] {
        if (r->alive) f(*r);
      }))
    return std::unexpected(kLoopGone);
  return {};
}

template <class T, class F>
Result<T> query(const Record& r, F f) {
  if (!r->alive) return std::unexpected(kGone);
  auto answer = main_thread::on_main_wait([r, f]() -> Result<T> {
    if (!r->alive) return std::unexpected(kGone);
    return f(*r);
  });
  if (!answer) return std::unexpected(kLoopGone);
  return *answer;
}

int scale_of(WindowRecord& r) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(r.window)));
}

// Far beyond any screen, yet never wrapping when the toolkit adds a frame or an offset to it.
constexpr int64_t kLogicalLimit = 1 << 24;

int to_logical(int64_t physical, int scale) {
  auto logical = std::llround(static_cast<double>(physical) / scale);
  return static_cast<int>(std::clamp<int64_t>(logical, -kLogicalLimit, kLogicalLimit));
}

// The X protocol carries window sizes in 16 bits; the toolkit warns about anything larger.
constexpr int kLargestSide = 32767;

// A position the program sets is the user's own (restored from a former session, or kept across a hide).
// Marked as the user's, window managers keep it as it is, also partly off screen; a position the program
// merely specifies is fitted onto the screen by some of them.
void move_as_user(WindowRecord& r, int x, int y) {
  gtk_window_set_geometry_hints(r.window, nullptr, &r.geometry,
                                static_cast<GdkWindowHints>(r.geometry_mask | GDK_HINT_USER_POS));
  gtk_window_move(r.window, x, y);
}

}  // namespace

const std::string& Window::label() const {
  return record_->label;
}
bool Window::alive() const {
  return record_->alive;
}

Status Window::show() const {
  return act(record_, [](WindowRecord& r) {
    // The toolkit forgets a window's place when it is hidden, and the manager would place it anew.
    if (r.hidden_at && !gtk_widget_get_visible(GTK_WIDGET(r.window)))
      move_as_user(r, r.hidden_at->first, r.hidden_at->second);
    r.hidden_at.reset();
    gtk_widget_show(GTK_WIDGET(r.window));
  });
}
Status Window::hide() const {
  return act(record_, [](WindowRecord& r) {
    GtkWidget* widget = GTK_WIDGET(r.window);
    if (gtk_widget_get_mapped(widget)) {
      int x = 0, y = 0;
      gtk_window_get_position(r.window, &x, &y);
      r.hidden_at = {x, y};
    }
    gtk_widget_hide(widget);
  });
}
Status Window::minimize() const {
  return act(record_, [](WindowRecord& r) { gtk_window_iconify(r.window); });
}
Status Window::unminimize() const {
  return act(record_, [](WindowRecord& r) { gtk_window_deiconify(r.window); });
}
Status Window::set_always_on_top(bool on) const {
  return act(record_, [on](WindowRecord& r) {
    r.keep_above = on;
    gtk_window_set_keep_above(r.window, on);
  });
}
Status Window::set_focus() const {
  return act(record_, [](WindowRecord& r) {
    if (!gtk_widget_get_visible(GTK_WIDGET(r.window))) return;
    // A real timestamp: window managers that prevent focus stealing refuse "current time" activations.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(r.window, time);
  });
}
Status Window::close() const {
  if (!record_->alive) return std::unexpected(kGone);
  // Queued even on the main thread, so that a command's reply goes out before the window does.
  auto r = record_;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* rec = static_cast<Record*>(data);
        if ((*rec)->alive) gtk_window_close((*rec)->window);
        return G_SOURCE_REMOVE;
      },
      new Record(r), [](gpointer data) { delete static_cast<Record*>(data); });
  return {};
}
Status Window::center() const {
  return act(record_, [](WindowRecord& r) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(r.window, &w, &h);
    gtk_window_move(r.window, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  });
}
Status Window::set_inner_size(Size size) const {
  return act(record_, [size](WindowRecord& r) {
    int scale = scale_of(r);
    gtk_window_resize(r.window, std::clamp(to_logical(size.width, scale), 1, kLargestSide),
                      std::clamp(to_logical(size.height, scale), 1, kLargestSide));
  });
}
Status Window::set_outer_position(Point p) const {
  return act(record_, [p](WindowRecord& r) {
    int scale = scale_of(r);
    move_as_user(r, to_logical(p.x, scale), to_logical(p.y, scale));
  });
}
Status Window::start_dragging() const {
  return act(record_, [](WindowRecord& r) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(r.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(r.window, 1, x, y, GDK_CURRENT_TIME);
  });
}
Status Window::with_webview(std::function<void(GtkWidget*)> fn) const {
  return act(record_, [fn = std::move(fn)](WindowRecord& r) { fn(GTK_WIDGET(r.webview)); });
}
Status Window::eval_script(std::string script) const {
  return act(record_, [script = std::move(script)](WindowRecord& r) {
    webkit_web_view_evaluate_javascript(r.webview, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Result<bool> Window::is_visible() const {
  return query<bool>(
      record_, [](WindowRecord& r) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(r.window)); });
}
Result<bool> Window::is_minimized() const {
  return query<bool>(record_, [](WindowRecord& r) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  });
}
Result<bool> Window::is_always_on_top() const {
  return query<bool>(record_, [](WindowRecord& r) -> Result<bool> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE);
  });
}
Result<Point> Window::outer_position() const {
  return query<Point>(record_, [](WindowRecord& r) -> Result<Point> {
    int x = 0, y = 0, scale = scale_of(r);
    gtk_window_get_position(r.window, &x, &y);
    return Point{x * scale, y * scale};
  });
}
Result<Size> Window::inner_size() const {
  return query<Size>(record_, [](WindowRecord& r) -> Result<Size> {
    int w = 0, h = 0, scale = scale_of(r);
    gtk_window_get_size(r.window, &w, &h);
    return Size{static_cast<uint32_t>(std::max(0, w * scale)), static_cast<uint32_t>(std::max(0, h * scale))};
  });
}
Result<double> Window::scale_factor() const {
  return query<double>(record_, [](WindowRecord& r) -> Result<double> { return scale_of(r); });
}
Result<std::string> Window::title() const {
  return query<std::string>(record_, [](WindowRecord& r) -> Result<std::string> {
    const char* t = gtk_window_get_title(r.window);
    return std::string(t ? t : "");
  });
}
void set_toplevel_opacity(GtkWidget* webview, double opacity) {
  // Held for the call: the web view must not go while its top-level window is looked up.
  base::GObjectPtr<GtkWidget> view(GTK_WIDGET(g_object_ref(webview)));
  GtkWidget* top = gtk_widget_get_toplevel(view.get());
  if (top && gtk_widget_is_toplevel(top)) gtk_widget_set_opacity(top, opacity);
}

Result<std::vector<Rect>> monitor_work_areas() {
  // The list travels back through a shared slot rather than as the task's value: g++ 12 misreads a
  // vector inside std::expected inside std::packaged_task as freeing a non-heap object.
  auto areas = std::make_shared<std::vector<Rect>>();
  auto answer = main_thread::on_main_wait([areas]() -> bool {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle a;
      gdk_monitor_get_workarea(monitor, &a);
      int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
      areas->push_back(Rect{a.x * s, a.y * s, static_cast<uint32_t>(std::max(0, a.width * s)),
                            static_cast<uint32_t>(std::max(0, a.height * s))});
    }
    return true;
  });
  if (!answer) return std::unexpected(kLoopGone);
  if (!*answer) return std::unexpected("no display is open");
  return std::move(*areas);
}

}  // namespace platform::window
