/*
 * Listens to WebKitGTK signals to record each load a web view makes. A starting load has its URI
 * noted and gets handlers for its end; the end stores a WebResponse under that URI and wakes
 * whoever waits in wait_for. Each connected handler owns a heap copy of the shared pointer, so the
 * log lives as long as a handler can still reach it, even after the test drops its own.
 */
#include "tests/support/web_responses.hpp"

#include <webkit2/webkit2.h>

namespace testing_support {
namespace {

using Log = std::shared_ptr<WebResponses>;

void finish(WebKitWebResource* resource, const Log& log, std::string body, bool failed) {
  WebResponse seen;
  seen.failed = failed;
  if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
    seen.status = webkit_uri_response_get_status_code(response);
    if (const char* mime = webkit_uri_response_get_mime_type(response)) seen.mime_type = mime;
    // An empty body is handed out as one NUL byte; the announced length tells it apart.
    if (webkit_uri_response_get_content_length(response) == 0) body.clear();
  }
  seen.body = std::move(body);
  log->on_finished(webkit_web_resource_get_uri(resource), std::move(seen));
}

// The body can only be fetched asynchronously, and the handler's own data may be freed before it
// arrives. The fetch therefore carries a separate copy, which the callback takes over and frees.
void on_finished(WebKitWebResource* resource, gpointer data) {
  auto* log = new Log(*static_cast<Log*>(data));
  webkit_web_resource_get_data(
      resource, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Log> log(static_cast<Log*>(data));
        gsize size = 0;
        guchar* bytes =
            webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &size, nullptr);
        // A failed fetch returns null, which becomes an empty body.
        std::string body(reinterpret_cast<char*>(bytes), bytes ? size : 0);
        g_free(bytes);
        finish(WEBKIT_WEB_RESOURCE(source), *log, std::move(body), false);
      },
      log);
}

void on_failed(WebKitWebResource* resource, GError*, gpointer data) {
  finish(resource, *static_cast<Log*>(data), {}, true);
}

// GLib runs this once per closure, when the handler goes away. That is why each connection gets
// its own `new Log`: a shared pointer would be deleted twice.
void delete_log(gpointer data, GClosure*) {
  delete static_cast<Log*>(data);
}

void on_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
  const Log& log = *static_cast<Log*>(data);
  log->on_started(webkit_web_resource_get_uri(resource));
  g_signal_connect_data(resource, "finished", G_CALLBACK(on_finished), new Log(log), delete_log,
                        GConnectFlags{});
  g_signal_connect_data(resource, "failed", G_CALLBACK(on_failed), new Log(log), delete_log, GConnectFlags{});
}

}  // namespace

std::shared_ptr<WebResponses> WebResponses::watch(PageSession& page) {
  auto log = std::make_shared<WebResponses>();
  auto window = page.app().get_window("main");
  // Without a main window the log stays empty, and wait_for runs to its timeout.
  if (!window) return log;
  // Connected before the call returns, so no load the test starts afterwards goes unseen.
  on_webview(*window, [log](GtkWidget* widget) {
    g_signal_connect_data(widget, "resource-load-started", G_CALLBACK(on_load_started), new Log(log),
                          delete_log, GConnectFlags{});
  });
  return log;
}

std::optional<WebResponse> WebResponses::wait_for(const std::string& uri, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a response that came earlier is returned at once.
  // Signals arrive on the main thread, so waiting there would hold up the load itself.
  if (!changed_.wait_for(lock, timeout, [&] { return finished_.contains(uri); })) return std::nullopt;
  return finished_.at(uri);
}

std::vector<std::string> WebResponses::started() {
  std::lock_guard lock(mutex_);
  return started_;
}

void WebResponses::on_started(const std::string& uri) {
  std::lock_guard lock(mutex_);
  started_.push_back(uri);
}

void WebResponses::on_finished(const std::string& uri, WebResponse response) {
  {
    std::lock_guard lock(mutex_);
    // A URI loaded twice keeps its latest response here, while started_ lists it twice.
    finished_[uri] = std::move(response);
  }
  changed_.notify_all();
}

}  // namespace testing_support
