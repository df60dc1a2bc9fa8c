/*
 * Runs the application's loop on the calling thread while a second thread plays the scenario, and
 * carries script results and window state between the two. Script goes out through the web view's
 * asynchronous call; the completion callback fulfils a promise on which the scenario's thread
 * waits. PageSession's eval, wait_ready and invoke all rest on eval_in_page, while the helpers at
 * the end read or change application state directly, either on the main thread or under the mutex
 * that guards it.
 */
#include "tests/support/page_session.hpp"

#include <webkit2/webkit2.h>

#include <future>
#include <thread>

#include "features/updates/update_state.hpp"
#include "platform/app/app.hpp"
#include "platform/app/app_core.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "shell/startup.hpp"
#include "tests/support/desktop.hpp"

namespace testing_support {

using platform::json::Value;
using Result = std::expected<Value, std::string>;

int PageSession::run(const std::function<void(PageSession&)>& scenario) {
  auto app = velk_ithra_lib::build_application();
  PageSession session(app->handle());
  std::thread driver([&session, &scenario] {
    // The result of this wait is not looked at: if no window comes within the limit the scenario
    // still runs, and its evals report that the main window is closed.
    eventually([&] { return session.app_.get_window("main").has_value(); });
    scenario(session);
    session.app_.exit(0);
  });
  int code = app->run_return();
  // The thread holds references to session and scenario, so it must finish before this function
  // returns.
  driver.join();
  return code;
}

std::expected<Value, std::string> PageSession::eval(const std::string& body,
                                                    std::chrono::milliseconds timeout) {
  return eval_in_page(app_, body, timeout);
}

// Call this off the main thread: the wait below would otherwise stop the loop that has to deliver
// the callback, and the call would end only by timing out.
std::expected<Value, std::string> eval_in_page(const platform::app::AppHandle& app, const std::string& body,
                                               std::chrono::milliseconds timeout, const std::string& world) {
  auto window = app.get_window("main");
  if (!window) return std::unexpected(std::string("main window is closed"));
  // Ownership is shared because the callback may arrive after a timeout, when this function has
  // already returned; its own reference keeps the promise alive.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  auto handed = window->with_webview([body, world, promise](GtkWidget* widget) {
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(widget), body.c_str(), static_cast<gssize>(body.size()), nullptr,
        world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes over the heap-allocated pointer passed as user data, so it is freed on both the
          // error and the success path.
          std::unique_ptr<std::shared_ptr<std::promise<Result>>> p(
              static_cast<std::shared_ptr<std::promise<Result>>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            (*p)->set_value(std::unexpected(std::string(error ? error->message : "script failed")));
            g_clear_error(&error);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          // A result with no JSON text, such as undefined, becomes a null Value.
          Value v = json ? Value::parse(json, nullptr, false) : Value();
          g_free(json);
          g_object_unref(value);
          (*p)->set_value(v);
        },
        new std::shared_ptr<std::promise<Result>>(promise));
  });
  if (!handed) return std::unexpected(handed.error());
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::string("script timed out"));
  return future.get();
}

bool PageSession::wait_ready(std::chrono::milliseconds timeout) {
  // Each look has a bound of its own: one that the page does not answer (made while it is replaced) gives way
  // to the next.
  return eventually(
      [&] {
        // With the default 60 s, looks that go unanswered start at about 0, 20 and 40 s, and
        // eventually makes a last one after the deadline, so a failure can take about 80 s.
        auto r = eval("return document.documentElement.dataset.ready === '1';", std::chrono::seconds(20));
        return r && *r == true;
      },
      timeout);
}

// The command and arguments are pasted into the script as JSON literals, which also quotes them:
// "save" with no arguments becomes invoke("save", {}).
std::expected<Value, std::string> PageSession::invoke(const std::string& command, const Value& args) {
  // The rejection text comes back as the resolved {error} so that it is not wrapped by the script runner.
  auto r = eval("try { return { value: await window.__VELK__.invoke(" + Value(command).dump() + ", " +
                args.dump() + ") }; } catch (e) { return { error: String(e) }; }");
  if (!r) return std::unexpected("script failed: " + r.error());
  if (r->contains("error")) return std::unexpected((*r)["error"].get<std::string>());
  // A command that resolves to undefined leaves no "value" key in the JSON, and so reads as null.
  return r->value("value", Value());
}

bool on_webview(const platform::window::Window& window, std::function<void(GtkWidget*)> fn) {
  // Capturing by reference works because the call waits for the main thread to finish with the
  // lambda.
  return platform::main_thread::on_main_wait([&] { return window.with_webview(std::move(fn)).has_value(); })
      .value_or(false);
}

double window_opacity(const platform::app::AppHandle& app) {
  auto read = platform::main_thread::on_main_wait([&] {
    // Real opacities run from 0 to 1, so -1 cannot be mistaken for one.
    double opacity = -1;
    if (auto window = app.get_window("main"))
      (void)window->with_webview(
          [&](GtkWidget* webview) { opacity = gtk_widget_get_opacity(gtk_widget_get_toplevel(webview)); });
    return opacity;
  });
  return read.value_or(-1);
}

void record_update(const platform::app::AppHandle& app, const velk_ithra_lib::updates::UpdateReady& ready) {
  auto& state = app.state<velk_ithra_lib::updates::UpdateState>();
  // The lock covers the whole assignment, so a reader that takes the same mutex never sees a
  // half-written update. An earlier one is replaced.
  std::lock_guard lock(state.mutex);
  state.ready = ready;
}

std::string bridge_key(const platform::app::AppHandle& app) {
  const auto& core = core_of(app);
  // The key is copied out while the lock is held, as the window's entry may go once it is
  // released. With no main window the result is an empty string.
  std::lock_guard lock(core->windows_mutex);
  auto window = core->windows.find("main");
  return window == core->windows.end() ? std::string() : window->second->bridge_key;
}

}  // namespace testing_support
