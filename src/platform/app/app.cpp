// The application: its builder, the handle the rest of the program holds, the run loop, and the end of the
// process (signals, a lost display, promised work, restart). The windows themselves are built in
// window_host.cpp.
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
#include "platform/app/bridge_internal.hpp"
#include "platform/base/file.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/base/os_error.hpp"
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

// How long the end of the process waits for work it promised (a document save under way or queued).
constexpr std::chrono::seconds kExitWorkTimeout{10};

// Waits for the work the process promised, and on the main thread keeps running the jobs queued for it
// meanwhile: a command that arrived before the end but was read off the main thread (a large save) still has
// to be started there, and its save then holds the end in turn.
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

// How every run ends, whether the process then ends or not: the promised work done, nothing new taken on,
// the services' exit hooks run, and the work those hooks promised waited for.
void wind_down(AppCore& core, const AppHandle& app) {
  finish_promised_work();
  main_thread::stop_accepting();
  for (auto& service : core.services) service->on_exit(app);
  runtime::wait_for_exit_holds(kExitWorkTimeout);
}

[[noreturn]] void end_process(AppCore& core) {
  wind_down(core, AppHandle(std::shared_ptr<AppCore>(&core, [](AppCore*) {})));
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
  // A second signal while the first is finishing the promised saves: the loop has already ended, and the end
  // under way is the one asked for.
  if (gtk_main_level() == 0) return G_SOURCE_CONTINUE;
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

const LaunchRecord& AppHandle::launch() const {
  return core_->launch;
}

// ---- Builder ----

Builder::Builder() = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Service> service) {
  parts_.services.push_back(std::move(service));
  return *this;
}
Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, scheme::Handler handler) {
  parts_.schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_.commands = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}
Builder& Builder::closing_commands(std::vector<std::string> names) {
  parts_.closing_commands = std::move(names);
  return *this;
}
Builder& Builder::before_close(std::vector<std::string> names) {
  parts_.before_close = std::move(names);
  return *this;
}

Builder& Builder::unordered_commands(std::vector<std::string> names) {
  parts_.unordered_commands = std::move(names);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  parts_.window_events = std::move(hook);
  return *this;
}
Builder& Builder::on_display_lost(DisplayLostHook hook) {
  parts_.display_lost = std::move(hook);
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
  static_cast<AppParts&>(*core) = std::move(parts_);
  core->config = std::move(config);
  core->launch = launch_record();
  // Replaces the toolkit's handler, which ends the process with nothing written.
  display_owner = core.get();
  XSetIOErrorHandler(on_lost_display);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal_number, on_end_signal,
                           new std::shared_ptr<AppCore>(core),
                           [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  }
  AppHandle handle(core);
  for (auto& put : states_) put(handle);

  for (auto& service : core->services) {
    const json::Value& all = core->config.plugin_settings;
    json::Value settings =
        all.is_object() && all.contains(service->name()) ? all.at(service->name()) : json::Value();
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
AppHandle App::handle() const {
  return AppHandle(core_);
}

void App::run() {
  run_loop();
  end_process(*core_);
}

int App::run_return() {
  run_loop();
  wind_down(*core_, handle());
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
      new std::shared_ptr<AppCore>(core),
      [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  gtk_main();
}

}  // namespace platform::app
