#pragma once
// The application builder: services, managed state, URI schemes, the command handler and the hooks, then
// build (toolkit, services in registration order) and run (windows, setup hook, event loop, exit, restart).
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/bridge.hpp"
#include "platform/app/handle.hpp"
#include "platform/json/json.hpp"
#include "platform/scheme/scheme.hpp"
#include "platform/window/window.hpp"

namespace platform::app {

using Status = std::expected<void, std::string>;

// A plugin service. init runs on the main thread during build, in registration order, with the service's
// section of the plugin settings (null when it has none); on_exit runs at the exit event, in the same order.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  virtual Status init(AppHandle app, const json::Value& settings) = 0;
  virtual void on_exit(AppHandle) {}
  // Scripts this service places at document start in every page.
  virtual std::vector<std::string> page_scripts() const { return {}; }
};

// What the page scheme answers for a path of the application's own pages.
using PageServer = std::function<scheme::Response(const std::string& path)>;
// The access check: whether the application's own top-level page in the window may invoke a framework
// command. A call from anywhere else is refused whatever it names, without asking.
using AccessCheck = std::function<bool(const std::string& window_label, const std::string& key)>;

struct Config {
  std::string identifier;
  std::vector<window::WindowSpec> windows;
  json::Value plugin_settings = json::Value::object();
  // The default window icon as 8-bit RGBA pixels.
  std::vector<unsigned char> icon_rgba;
  int icon_width = 0, icon_height = 0;
  PageServer pages;
  AccessCheck access;
};

using SetupHook = std::function<Status(AppHandle)>;
using WindowEventHook = std::function<void(AppHandle, const window::Window&, window::Event)>;
using CommandHandler = std::function<bool(bridge::Invocation&)>;
// Called once when the display connection is lost, on whichever thread noticed; the windows can no longer be
// asked anything. The process then ends with status 1.
using DisplayLostHook = std::function<void(AppHandle)>;

// The scheme under which the application's own pages are served, and their origin.
inline constexpr const char* kPageScheme = "velk";
inline constexpr const char* kPageOrigin = "velk://localhost";

// What the builder gathers and the application keeps as it was given (AppCore is built from it), so that a
// new part is declared once.
struct AppParts {
  std::vector<std::unique_ptr<Service>> services;
  std::vector<std::pair<std::string, scheme::Handler>> schemes;
  CommandHandler commands;
  std::vector<std::string> unordered_commands;
  std::vector<std::string> closing_commands;
  std::vector<std::string> before_close;
  SetupHook setup;
  WindowEventHook window_events;
  DisplayLostHook display_lost;
};

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Service> service);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.push_back([value](AppHandle app) { app.manage(value); });
    return *this;
  }
  Builder& register_asynchronous_uri_scheme(std::string scheme, scheme::Handler handler);
  Builder& invoke_handler(CommandHandler handler);
  // Commands that answer from a task and promise no order with the commands sent after them: the bridge need
  // not keep them in line with the others.
  Builder& unordered_commands(std::vector<std::string> names);
  // Commands that end the page: the page sends one only once the `before_close` commands it sent before have
  // been answered, since those travel another way and what they bring would otherwise be lost with the page.
  Builder& closing_commands(std::vector<std::string> names);
  Builder& before_close(std::vector<std::string> names);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& on_display_lost(DisplayLostHook hook);

  // Initialises the toolkit (a display that cannot be opened is the fatal stop "Failed to initialize gtk
  // backend!: …") and the services; a service's failure is returned.
  std::expected<std::unique_ptr<App>, std::string> build(Config config);

 private:
  friend class App;
  AppParts parts_;
  std::vector<std::function<void(AppHandle)>> states_;
};

class App {
 public:
  ~App();
  AppHandle handle() const;
  // Runs the event loop: creates the windows (hidden when so configured), calls the setup hook (a failure is
  // the fatal stop "Failed to setup app: …") and serves until the last window is gone; then runs the exit
  // hooks, waits (bounded) for promised work such as a queued document save, restarts when asked to, and
  // ends the process. SIGTERM, SIGHUP and SIGINT close the windows as a user's close does.
  [[noreturn]] void run();
  // The same, but returns the exit code instead of ending the process, after the exit hooks (a restart is
  // not carried out). For tests that drive the real application in-process.
  int run_return();

 private:
  friend class Builder;
  App() = default;
  void run_loop();
  std::shared_ptr<AppCore> core_;
};

}  // namespace platform::app
