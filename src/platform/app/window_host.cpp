// The windows' side of the application: each window's GTK widgets and web view, the signal handlers that turn
// the toolkit's events into window events, and the web context with the application's schemes.
#include <X11/Xlib.h>

#undef Status
#undef None

#include "platform/app/app_core.hpp"
#include "platform/app/bridge_internal.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/scheme/scheme_internal.hpp"

namespace platform::app {
namespace {

using window::WindowRecord;

struct WindowContext {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<WindowRecord> record;
};

void fire(AppCore& core, const std::shared_ptr<WindowRecord>& record, window::Event event) {
  if (core.window_events)
    core.window_events(AppHandle(core.shared_from_this()), window::Window(record), event);
}

// Reports what changed since the last report. The first geometry seen on screen after each show is only taken
// as the starting point: the window manager's placement of a newly mapped window is not a move. Nothing is
// reported while the window fills the screen against its settings; `force` reports the geometry once that
// has been undone, whatever the last report said.
void report_geometry(WindowContext& ctx, bool force = false) {
  auto& r = *ctx.record;
  if (r.screen_filled) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(r.window, &x, &y);
  gtk_window_get_size(r.window, &w, &h);
  bool first = !r.have_geometry;
  bool moved = !first && (force || x != r.x || y != r.y);
  bool resized = !first && (force || w != r.width || h != r.height);
  r.have_geometry = true;
  r.x = x, r.y = y, r.width = w, r.height = h;
  if (moved) fire(*ctx.core, ctx.record, window::Event::Moved);
  if (resized) fire(*ctx.core, ctx.record, window::Event::Resized);
}

// Between a show and the map, the window manager reparents the window into a frame that may still sit at
// the screen's origin, and it moves the frame into place without telling the window: positions read then
// are wrong and nothing later corrects them. Geometry is read again once the window is mapped.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  if (!ctx->record->awaiting_map) report_geometry(*ctx);
  return FALSE;
}

void on_hide(GtkWidget*, gpointer data) {
  auto& r = *static_cast<WindowContext*>(data)->record;
  r.awaiting_map = true;
  r.have_geometry = false;
}

// Window managers may maximise or fill the screen with a window on request of any client, whatever its hints
// say; a window that may not be maximised is put back at once.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  auto& r = *ctx->record;
  if (r.maximizable) return FALSE;
  const auto state = event->new_window_state;
  if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(r.window);
  if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(r.window);
  bool filled = state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  bool undone = r.screen_filled && !filled;
  r.screen_filled = filled;
  // A geometry reported before the state arrived was the filled screen's: report the restored one.
  if (undone && !r.awaiting_map) report_geometry(*ctx, true);
  return FALSE;
}

// Re-asserted at every map: a window manager drops "above" and "sticky" when the window is withdrawn, and
// the toolkit then maps it again without them.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  auto& r = *ctx->record;
  if (r.keep_above) gtk_window_set_keep_above(r.window, TRUE);
  if (r.sticky) gtk_window_stick(r.window);
  r.awaiting_map = false;
  report_geometry(*ctx);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  fire(*ctx->core, ctx->record, window::Event::CloseRequested);
  return FALSE;  // the close always goes ahead
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  auto core = ctx->core;
  auto record = ctx->record;
  bool last = false;
  {
    std::lock_guard lock(core->windows_mutex);
    core->windows.erase(record->label);
    last = core->windows.empty();
  }
  record->alive = false;
  fire(*core, record, window::Event::Destroyed);
  record->window = nullptr;
  record->webview = nullptr;
  if (last) gtk_main_quit();
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* spec = static_cast<window::WindowSpec*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return;
  // Listed explicitly: some window managers ignore the "all but these" form of the hint.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_MINIMIZE | GDK_FUNC_MAXIMIZE | GDK_FUNC_CLOSE;
  int removed = 0;
  if (!spec->maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (!spec->minimizable) removed |= GDK_FUNC_MINIMIZE;
  if (!spec->closable) removed |= GDK_FUNC_CLOSE;
  if (!spec->resizable) removed |= GDK_FUNC_RESIZE;
  if (removed) gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions & ~removed));
}

// The page may only ever show the application's own pages; anything else (a link, a script redirect) is
// refused, so that the bridge never serves a foreign page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_own_page(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  bridge::handle_message(ctx->core, ctx->record, value, reply);
  return TRUE;
}

void apply_background(GtkWidget* window, const window::Rgba& c) {
  auto css = base::adopt(gtk_css_provider_new());
  std::ostringstream text;
  text << "window { background-color: rgba(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ","
       << c.a / 255.0 << "); }";
  gtk_css_provider_load_from_data(css.get(), text.str().c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
}

void create_window(const std::shared_ptr<AppCore>& core, const window::WindowSpec& spec) {
  auto record = std::make_shared<WindowRecord>();
  record->label = spec.label;
  auto* ctx = new WindowContext{core, record};
  auto* spec_copy = new window::WindowSpec(spec);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(widget);
  record->window = win;
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (spec.min_size) {
    geometry.min_width = static_cast<int>(spec.min_size->first);
    geometry.min_height = static_cast<int>(spec.min_size->second);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_size) {
    geometry.max_width = static_cast<int>(spec.max_size->first);
    geometry.max_height = static_cast<int>(spec.max_size->second);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  record->geometry = geometry;
  record->geometry_mask = hints;
  record->maximizable = spec.maximizable;
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  gtk_window_set_deletable(win, spec.closable);
  gtk_window_set_keep_above(win, spec.always_on_top);
  record->keep_above = spec.always_on_top;
  record->sticky = spec.visible_on_all_workspaces;
  gtk_window_set_keep_below(win, spec.always_on_bottom);
  if (spec.visible_on_all_workspaces) gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  gtk_window_set_accept_focus(win, spec.focusable);
  gtk_window_set_focus_on_map(win, spec.focus);
  if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (spec.position)
    gtk_window_move(win, static_cast<int>(spec.position->first), static_cast<int>(spec.position->second));
  if (spec.fullscreen) gtk_window_fullscreen(win);
  if (spec.maximized) gtk_window_maximize(win);
  if (spec.background) apply_background(widget, *spec.background);
  if (!core->config.icon_rgba.empty()) {
    base::GBytesPtr bytes(g_bytes_new(core->config.icon_rgba.data(), core->config.icon_rgba.size()));
    auto icon = base::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                      core->config.icon_width, core->config.icon_height,
                                                      core->config.icon_width * 4));
    gtk_window_set_icon(win, icon.get());
  }

  auto content_handle = base::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_handle.get();
  auto add_script = [content](const std::string& source,
                              WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
    std::unique_ptr<WebKitUserScript, base::GlibRelease<webkit_user_script_unref>> script(
        webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                               nullptr));
    webkit_user_content_manager_add_script(content, script.get());
  };
  record->bridge_key = bridge::new_page_key();
  add_script(bridge::page_shim(record->bridge_key, core->unordered_commands, core->closing_commands,
                               core->before_close));
  add_script(std::string(bridge::frame_guard()), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& s : core->page_scripts) add_script(s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velk", nullptr);
  // The content manager lives as long as whoever holds it (the web view, and whoever holds that), which may
  // be longer than the window: its handler keeps a context of its own, let go of with the handler.
  g_signal_connect_data(
      content, "script-message-with-reply-received::velk", G_CALLBACK(on_script_message),
      new WindowContext{core, record},
      [](gpointer data, GClosure*) { delete static_cast<WindowContext*>(data); }, GConnectFlags(0));

  auto settings = base::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), !spec.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context, "user-content-manager",
                              content, "settings", settings.get(), nullptr));
  record->webview = WEBKIT_WEB_VIEW(view);
  if (spec.background) {
    GdkRGBA rgba{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
                 spec.background->a / 255.0};
    webkit_web_view_set_background_color(record->webview, &rgba);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(widget), view);
  gtk_widget_show(view);

  // These handlers (and the web view's above) stay connected for the window's whole life: their data ends
  // with the window (freed by the destroy handler's notify and the spec's object data), so there is nothing
  // to disconnect them from earlier.
  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), spec_copy);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), ctx);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), ctx);
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map), ctx);
  g_signal_connect(widget, "hide", G_CALLBACK(on_hide), ctx);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), ctx);
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(on_destroy), ctx,
      [](gpointer data, GClosure*) { delete static_cast<WindowContext*>(data); }, GConnectFlags(0));
  g_object_set_data_full(G_OBJECT(widget), "velk-spec", spec_copy,
                         [](gpointer data) { delete static_cast<window::WindowSpec*>(data); });

  {
    std::lock_guard lock(core->windows_mutex);
    core->windows[spec.label] = record;
  }
  webkit_web_view_load_uri(record->webview, spec.url.c_str());
  if (spec.visible) gtk_widget_show(widget);
}

namespace {

void answer_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  scheme::Response response = core->config.pages
                                  ? core->config.pages(webkit_uri_scheme_request_get_path(request))
                                  : scheme::Response{404, "text/plain", {}, "not found"};
  scheme::finish(request, std::move(response));
}

void answer_custom(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<scheme::Handler*>(data);
  scheme::Request req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  req.method = webkit_uri_scheme_request_get_http_method(request)
                   ? webkit_uri_scheme_request_get_http_method(request)
                   : "GET";
  (*handler)(req, scheme::make_responder(request));
}

}  // namespace

void setup_web_context(const std::shared_ptr<AppCore>& core) {
  core->web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
  webkit_web_context_register_uri_scheme(core->web_context, kPageScheme, answer_page, core.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  webkit_web_context_register_uri_scheme(
      core->web_context, bridge::kIpcScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        bridge::handle_ipc_request(static_cast<AppCore*>(data)->shared_from_this(), request);
      },
      core.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, bridge::kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, bridge::kIpcScheme);
  for (auto& [name, handler] : core->schemes) {
    webkit_web_context_register_uri_scheme(core->web_context, name.c_str(), answer_custom,
                                           new scheme::Handler(handler), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

}  // namespace platform::app
