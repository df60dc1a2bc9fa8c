#pragma once
// Script run in a world of its own in the main window's page: it shares the page's document and origin but
// none of its script objects, and the page's Content-Security-Policy does not bind it, so a baseline can
// reach a scheme of its own that the page's policy does not name.
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "platform/app/handle.hpp"
#include "platform/json/json.hpp"

namespace velk_bench {

// Runs `body` as the body of an async function in the world `world` of the main window's page and returns
// its result as JSON (undefined reads as null), or the error's text.
inline std::expected<platform::json::Value, std::string> eval_in_world(const platform::app::AppHandle& app,
                                                                       const std::string& world,
                                                                       const std::string& body,
                                                                       std::chrono::milliseconds timeout) {
  using Result = std::expected<platform::json::Value, std::string>;
  auto window = app.get_window("main");
  if (!window) return std::unexpected(std::string("main window is closed"));
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  auto handed = window->with_webview([world, body, promise](GtkWidget* widget) {
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(widget), body.c_str(), static_cast<gssize>(body.size()), nullptr, world.c_str(),
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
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
          auto v = json ? platform::json::Value::parse(json, nullptr, false) : platform::json::Value();
          g_free(json);
          g_object_unref(value);
          (*p)->set_value(std::move(v));
        },
        new std::shared_ptr<std::promise<Result>>(promise));
  });
  if (!handed) return std::unexpected(handed.error());
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::string("script timed out"));
  return future.get();
}

}  // namespace velk_bench
