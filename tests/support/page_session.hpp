#pragma once
// Drives the real application in this process: the main loop runs on the test's main thread while a scenario,
// on a thread of its own, evaluates script in the main window's page and inspects the application.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "features/updates/update_ready.hpp"
#include "platform/app/handle.hpp"
#include "platform/json/json.hpp"
#include "platform/window/window.hpp"

namespace testing_support {

class PageSession {
 public:
  // Builds the real application (as the program does), runs the loop and the scenario, and ends the
  // application when the scenario returns. Returns the application's exit code.
  static int run(const std::function<void(PageSession&)>& scenario);

  platform::app::AppHandle app() const { return app_; }

  // Runs `body` as the body of an async function in the main window's page and returns its result as JSON
  // (undefined reads as null), or the error's text.
  std::expected<platform::json::Value, std::string> eval(
      const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the page has finished its start-up (the page marks <html data-ready="1">).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Invokes a command through the page's bridge: its value, or the rejection text.
  std::expected<platform::json::Value, std::string> invoke(
      const std::string& command, const platform::json::Value& args = platform::json::Value::object());

 private:
  explicit PageSession(platform::app::AppHandle app) : app_(std::move(app)) {}
  platform::app::AppHandle app_;
};

// PageSession::eval for an application built some other way (a benchmark's bare one). With `world` named,
// the script runs in a script world of that name: it shares the page's document and origin but none of its
// script objects, and the page's content-security policy does not bind it.
std::expected<platform::json::Value, std::string> eval_in_page(
    const platform::app::AppHandle& app, const std::string& body,
    std::chrono::milliseconds timeout = std::chrono::seconds(60), const std::string& world = "");

// Runs `fn` with the window's web view on the main thread and returns once it has run, so that whatever the
// test does next (an X request, a close through the window manager) comes after it. False when the window or
// the main loop is gone.
bool on_webview(const platform::window::Window& window, std::function<void(GtkWidget*)> fn);

// The opacity of the main window's top-level widget, read on the main thread; -1 when there is no window.
double window_opacity(const platform::app::AppHandle& app);

// The key the main window's bridge shim holds, for tests that stand in for a sender that has it.
std::string bridge_key(const platform::app::AppHandle& app);

// Records an update as the update task does when it has found one.
void record_update(const platform::app::AppHandle& app, const velk_ithra_lib::updates::UpdateReady& ready);

}  // namespace testing_support
