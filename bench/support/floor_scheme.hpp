#pragma once
// A scheme of the benchmarks' own that does the least each page benchmark's work can cost, for the program
// to be held against in the same run:
//   /save         writes a request's body as it came, with the store's atomic replacement and flush to disk;
//   /load         answers the saved file's bytes as they lie;
//   /refuse       answers 403 at once, the body unread: what WebKit alone takes to carry a body in.
// The body is read as the bridge reads it, the file work runs on the same blocking pool and its answer goes
// out through the same scheme responder; nothing is parsed or checked here. Scripts that use it run in a
// world of their own (kWorld), which the page's content security policy does not bind.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "platform/app/app.hpp"
#include "platform/base/file.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheme/scheme_internal.hpp"

namespace velk_bench::floor {

inline constexpr const char* kScheme = "velk-bench-floor";
inline constexpr const char* kWorld = "velk-bench-floor";

struct Setup {
  std::filesystem::path file;  // where /save writes and /load reads
};

namespace detail {

inline platform::scheme::Response answer(std::string body) {
  return {200,
          "text/plain; charset=utf-8",
          {{"Access-Control-Allow-Origin", platform::app::kPageOrigin}},
          std::move(body)};
}

// Answers on the main thread at once, straight from memory that outlives the page.
inline void finish_now(WebKitURISchemeRequest* request, int status, std::string_view body, const char* type) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", platform::app::kPageOrigin);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct Save {
  platform::scheme::Responder responder;
  std::filesystem::path file;
};

inline void saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Save> save(static_cast<Save*>(data));
  GMemoryOutputStream* out = G_MEMORY_OUTPUT_STREAM(source);
  if (g_output_stream_splice_finish(G_OUTPUT_STREAM(out), result, nullptr) < 0) std::abort();
  const gsize size = g_memory_output_stream_get_data_size(out);
  char* text = static_cast<char*>(g_memory_output_stream_steal_data(out));
  g_object_unref(out);
  platform::runtime::spawn_blocking([responder = save->responder, file = save->file, text, size] {
    const std::filesystem::path temp = file.string() + ".tmp";
    if (!platform::base::replace_file(file, temp, std::string_view(text, size), 0666)) std::abort();
    g_free(text);
    responder.respond(answer({}));
  });
}

inline void request(WebKitURISchemeRequest* request, gpointer data) {
  const Setup& setup = *static_cast<const Setup*>(data);
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path == "/refuse") return finish_now(request, 403, "refused", "text/plain");
  auto responder = platform::scheme::make_responder(request);
  if (path == "/load") {
    platform::runtime::spawn_blocking([responder, file = setup.file] {
      auto text = platform::base::read_file(file);
      if (!text) std::abort();
      responder.respond(answer(std::move(*text)));
    });
    return;
  }
  if (path != "/save") std::abort();
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) std::abort();
  g_output_stream_splice_async(g_memory_output_stream_new_resizable(), in,
                               static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                               G_PRIORITY_DEFAULT, nullptr, saved, new Save{responder, setup.file});
  g_object_unref(in);  // the splice holds its own reference
}

}  // namespace detail

// Registers the scheme on the web context of the web view given (from WindowHandle::with_webview).
inline void install(GtkWidget* webview, const Setup& setup) {
  WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(webview));
  webkit_web_context_register_uri_scheme(context, kScheme, detail::request, const_cast<Setup*>(&setup),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

// A page script (for the floor's world) that posts window.__text to /refuse and returns the milliseconds
// until the refusal came back.
inline constexpr const char* kRefuseScript = R"JS(
  const t0 = performance.now();
  const response = await fetch('velk-bench-floor://localhost/refuse', { method: 'POST', body: window.__text,
    headers: { 'Content-Type': 'text/plain;charset=UTF-8' } });
  if (response.status !== 403) throw 'the refusal was answered ' + response.status;
  return performance.now() - t0;
)JS";

}  // namespace velk_bench::floor
