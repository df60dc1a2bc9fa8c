#include "platform/app/app.hpp"

#include <X11/Xlib.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#undef Status
#undef None

#include "platform/app/app_core.hpp"
#include "platform/base/file.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/app/bridge_internal.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheme/scheme_internal.hpp"

extern char** environ;

namespace platform::app {
namespace {

using window::WindowRecord;

LaunchRecord read_launch() {
  LaunchRecord launch;
  const std::string all = base::read_file("/proc/self/cmdline").value_or("");
  std::string::size_type start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    launch.args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (const char* v = std::getenv("APPIMAGE")) launch.appimage = v;
  if (const char* v = std::getenv("APPDIR")) launch.appdir = v;
  std::error_code ec;
  launch.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return launch;
}

struct WindowContext {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<WindowRecord> record;
};

void fire(AppCore& core, const std::shared_ptr<WindowRecord>& record, window::Event event) {
  if (core.window_events) core.window_events(AppHandle(core.shared_from_this()), window::Window(record), event);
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

bool is_own_page(const char* uri) {
  std::string_view u = uri ? uri : "";
  std::string origin = std::string(kPageOrigin) + "/";
  return u.starts_with(origin);
}

// The page may only ever show the application's own pages; anything else (a link, a script redirect) is
// refused, so that the bridge never serves a foreign page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  record->bridge_key = bridge::new_page_key();
  add_script(bridge::page_shim(record->bridge_key, core->unordered_commands, core->closing_commands));
  add_script(std::string(bridge::frame_guard()), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  for (const auto& s : core->page_scripts) add_script(s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velk", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::velk", G_CALLBACK(on_script_message), ctx,
                        nullptr, GConnectFlags(0));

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

  // These handlers (and the web view's and its content manager's above) stay connected for the window's whole
  // life: their data ends with the window (freed by the destroy handler's notify and the spec's object data),
  // so there is nothing to disconnect them from earlier.
  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), spec_copy);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), ctx);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), ctx);
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map), ctx);
  g_signal_connect(widget, "hide", G_CALLBACK(on_hide), ctx);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), ctx);
  g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), ctx,
                        [](gpointer data, GClosure*) { delete static_cast<WindowContext*>(data); },
                        GConnectFlags(0));
  g_object_set_data_full(G_OBJECT(widget), "velk-spec", spec_copy,
                         [](gpointer data) { delete static_cast<window::WindowSpec*>(data); });

  {
    std::lock_guard lock(core->windows_mutex);
    core->windows[spec.label] = record;
  }
  webkit_web_view_load_uri(record->webview, spec.url.c_str());
  if (spec.visible) gtk_widget_show(widget);
}

void answer_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  scheme::Response response = core->config.pages ? core->config.pages(webkit_uri_scheme_request_get_path(request))
                                                  : scheme::Response{404, "text/plain", {}, "not found"};
  scheme::finish(request, std::move(response));
}

void answer_custom(WebKitURISchemeRequest* request, gpointer data) {
  auto* handler = static_cast<scheme::Handler*>(data);
  scheme::Request req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  req.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request)
                                                                  : "GET";
  (*handler)(req, scheme::make_responder(request));
}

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

// How long the end of the process waits for work it promised (a document save under way or queued).
constexpr std::chrono::seconds kExitWorkTimeout{10};

// Waits for the work the process promised, and on the main thread keeps running the jobs queued for it
// meanwhile: a command that arrived before the end but was read off the main thread (a large save) still has to
// be started there, and its save then holds the end in turn.
void finish_promised_work() {
  if (!main_thread::is_current() || !main_thread::accepting()) {
    runtime::wait_for_exit_holds(kExitWorkTimeout);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitWorkTimeout;
  while (!runtime::wait_for_exit_holds(std::chrono::milliseconds(5))) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

[[noreturn]] void end_process(AppCore& core) {
  finish_promised_work();
  main_thread::stop_accepting();
  AppHandle app(std::shared_ptr<AppCore>(&core, [](AppCore*) {}));
  for (auto& service : core.services) service->on_exit(app);
  runtime::wait_for_exit_holds(kExitWorkTimeout);
  if (core.restart_requested) {
    std::string program = core.launch.appimage ? *core.launch.appimage : core.launch.executable.string();
    std::vector<std::string> args{program};
    for (size_t i = 1; i < core.launch.args.size(); ++i) args.push_back(core.launch.args[i]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // The old process ends either way; a new one that could not be started is said, and the exit status
    // says it too, rather than the program vanishing as if it had restarted.
    if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
      std::fprintf(stderr, "%s\n", base::errno_text("cannot restart into " + program, err).c_str());
      core.exit_code = 1;
    }
  }
  std::fflush(nullptr);
  // _exit: worker threads may still be running, and static destructors must not race them.
  _exit(core.exit_code);
}

// The session's end (logout, a service manager's stop, Ctrl+C in a terminal) closes the windows as the user
// would, so that everything a close writes is written.
gboolean on_end_signal(gpointer data) {
  auto& core = *static_cast<std::shared_ptr<AppCore>*>(data);
  std::vector<std::shared_ptr<WindowRecord>> records;
  {
    std::lock_guard lock(core->windows_mutex);
    for (auto& [label, r] : core->windows) records.push_back(r);
  }
  bool any = false;
  for (auto& r : records) {
    if (r->alive && r->window) {
      gtk_window_close(r->window);
      any = true;
    }
  }
  if (!any) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The application whose display connection is watched; set once in build.
std::atomic<AppCore*> display_owner{nullptr};

// Xlib calls this when a display connection breaks (the X server went away or killed the client, as at
// logout); it must not return. Nothing can be asked of the windows any more, but what was recorded can still
// be written and promised saves can still finish.
int on_lost_display(Display*) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();  // another thread is ending the process
  }
  if (AppCore* core = display_owner.load(); core && core->display_lost) {
    core->display_lost(AppHandle(std::shared_ptr<AppCore>(core, [](AppCore*) {})));
  }
  main_thread::stop_accepting();
  runtime::wait_for_exit_holds(kExitWorkTimeout);
  std::fflush(nullptr);
  _exit(1);
}

void destroy_all_windows(AppCore& core) {
  std::vector<std::shared_ptr<WindowRecord>> records;
  {
    std::lock_guard lock(core.windows_mutex);
    for (auto& [label, r] : core.windows) records.push_back(r);
  }
  if (records.empty()) {
    gtk_main_quit();
    return;
  }
  for (auto& r : records)
    if (r->alive && r->window) gtk_widget_destroy(GTK_WIDGET(r->window));
}

}  // namespace

// ---- AppHandle ----

const LaunchRecord& launch_record() {
  static const LaunchRecord launch = read_launch();
  return launch;
}

void* AppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(core_->states_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

bool AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->states_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

std::optional<window::Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(core_->windows_mutex);
  auto it = core_->windows.find(std::string(label));
  if (it == core_->windows.end() || !it->second->alive) return std::nullopt;
  return window::Window(it->second);
}

std::vector<window::Window> AppHandle::windows() const {
  std::lock_guard lock(core_->windows_mutex);
  std::vector<window::Window> all;
  for (auto& [label, r] : core_->windows)
    if (r->alive) all.emplace_back(r);
  return all;
}

void AppHandle::emit(std::string_view event, const json::Value& payload) const {
  auto text = bridge::reply_text(payload);
  if (text) emit_json(event, *text);
}

void AppHandle::emit_json(std::string_view event, const std::string& payload_json) const {
  std::string script = bridge::dispatch_script(event, payload_json);
  for (auto& w : windows()) (void)w.eval_script(script);
}

void AppHandle::exit(int code) const {
  auto core = core_;
  main_thread::on_main([core, code] {
    core->exit_code = code;
    destroy_all_windows(*core);
  });
}

void AppHandle::restart() const {
  core_->restart_requested = true;
  // On the main thread, or with the loop already gone, there is no exit to wait for: end here and now.
  if (main_thread::is_current() || !main_thread::accepting()) end_process(*core_);
  exit(0);
  for (;;) pause();
}

const LaunchRecord& AppHandle::launch() const { return core_->launch; }

// ---- Builder ----

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Service> service) {
  services_.push_back(std::move(service));
  return *this;
}
Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, scheme::Handler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::closing_commands(std::vector<std::string> names) {
  closing_commands_ = std::move(names);
  return *this;
}

Builder& Builder::unordered_commands(std::vector<std::string> names) {
  unordered_commands_ = std::move(names);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  window_events_ = std::move(hook);
  return *this;
}
Builder& Builder::on_display_lost(DisplayLostHook hook) {
  display_lost_ = std::move(hook);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Config config) {
  // Xlib is used from more than one thread (the shortcut listener has its own connection).
  XInitThreads();
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    base::GErrorPtr owned(error);
    fatal("Failed to initialize gtk backend!: " +
          std::string(error ? error->message : "cannot open display"));
  }
  main_thread::mark_current();

  auto core = std::make_shared<AppCore>();
  core->config = std::move(config);
  core->services = std::move(services_);
  core->schemes = std::move(schemes_);
  core->commands = std::move(commands_);
  core->unordered_commands = std::move(unordered_commands_);
  core->closing_commands = std::move(closing_commands_);
  core->setup = std::move(setup_);
  core->window_events = std::move(window_events_);
  core->display_lost = std::move(display_lost_);
  core->launch = launch_record();
  // Replaces the toolkit's handler, which ends the process with nothing written.
  display_owner = core.get();
  XSetIOErrorHandler(on_lost_display);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal_number, on_end_signal, new std::shared_ptr<AppCore>(core),
                           [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  }
  AppHandle handle(core);
  for (auto& put : states_) put(handle);

  for (auto& service : core->services) {
    const json::Value& all = core->config.plugin_settings;
    json::Value settings = all.is_object() && all.contains(service->name()) ? all.at(service->name()) : json::Value();
    if (auto ok = service->init(handle, settings); !ok) return std::unexpected(ok.error());
    for (auto& s : service->page_scripts()) core->page_scripts.push_back(std::move(s));
  }
  setup_web_context(core);

  std::unique_ptr<App> app(new App());
  app->core_ = core;
  return app;
}

// ---- App ----

App::~App() = default;
AppHandle App::handle() const { return AppHandle(core_); }

void App::run() {
  run_loop();
  end_process(*core_);
}

int App::run_return() {
  run_loop();
  finish_promised_work();
  main_thread::stop_accepting();
  for (auto& service : core_->services) service->on_exit(handle());
  runtime::wait_for_exit_holds(kExitWorkTimeout);
  return core_->exit_code;
}

void App::run_loop() {
  auto core = core_;
  // Windows are made once the loop runs, then the setup hook places and shows them.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto core = *static_cast<std::shared_ptr<AppCore>*>(data);
        for (const auto& spec : core->config.windows)
          if (spec.create_at_startup) create_window(core, spec);
        if (core->setup) {
          if (auto ok = core->setup(AppHandle(core)); !ok) fatal("Failed to setup app: " + ok.error());
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<AppCore>(core), [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  gtk_main();
}

}  // namespace platform::app
