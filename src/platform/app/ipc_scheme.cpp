// The "ipc" scheme: the page's bridge posts the commands that answer from a task (the catalogue's large
// documents) as a request body; trust is decided from the request's head before the body is touched.
#include <libsoup/soup.h>

#include "platform/app/bridge_internal.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheme/scheme_internal.hpp"

namespace platform::bridge {
namespace {

std::shared_ptr<window::WindowRecord> window_showing(const std::shared_ptr<app::AppCore>& core,
                                                     WebKitWebView* view) {
  std::lock_guard lock(core->windows_mutex);
  for (const auto& [label, record] : core->windows)
    if (view && record->webview == view && record->alive) return record;
  return nullptr;
}

// A refusal carries no CORS header, so the page's fetch sees a network error and learns nothing more.
scheme::Response refused() {
  return scheme::Response{403, "text/plain", {}, "refused"};
}

// The page's bridge names its key in a header, which CORS has the web view ask about first.
scheme::Response preflight_answer() {
  return scheme::Response{204,
                          "",
                          {{"Access-Control-Allow-Origin", app::kPageOrigin},
                           {"Access-Control-Allow-Methods", "POST"},
                           {"Access-Control-Allow-Headers", std::string("Content-Type, ") + kIpcKeyHeader},
                           {"Access-Control-Max-Age", "600"}},
                          ""};
}

std::string_view header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? std::string_view(value) : std::string_view();
}

// Reads the whole body on the blocking pool. The stream is made and let go of on the main thread, where the
// request's own references to the body are taken and dropped; in between only this job touches it.
void read_body(std::shared_ptr<app::AppCore> core, std::shared_ptr<window::WindowRecord> window,
               scheme::Responder responder, base::GObjectPtr<GInputStream> in) {
  // A body the page was promised an answer for holds the process's end from the moment it is queued (a busy
  // pool may start it only after the window has gone) until its command holds the end in turn.
  auto hold = std::make_shared<runtime::ExitHold>();
  runtime::spawn_blocking([core = std::move(core), window = std::move(window), responder, hold,
                           in = std::shared_ptr<GInputStream>(in.release(), [](GInputStream* stream) {
                             main_thread::on_main([stream] { g_object_unref(stream); });
                           })]() mutable {
    auto out = base::adopt(g_memory_output_stream_new_resizable());
    const gssize read =
        g_output_stream_splice(out.get(), in.get(),
                               static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                     G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                               nullptr, nullptr);
    in.reset();
    if (read < 0) return responder.respond(refused());
    auto* memory = G_MEMORY_OUTPUT_STREAM(out.get());
    const gsize size = g_memory_output_stream_get_data_size(memory);
    MessageText text(static_cast<char*>(g_memory_output_stream_steal_data(memory)), size);
    out.reset();
    auto answer = Reply::to([responder](bool ok, std::string reply) {
      responder.respond(
          scheme::Response{200,
                           "text/plain; charset=utf-8",
                           {{"Access-Control-Allow-Origin", app::kPageOrigin}, {"Cache-Control", "no-store"}},
                           tagged_reply(ok, std::move(reply))});
    });
    post_message(core, window->label, true, std::move(text), std::move(answer));
  });
}

}  // namespace

void handle_ipc_request(const std::shared_ptr<app::AppCore>& core, WebKitURISchemeRequest* request) {
  scheme::Responder responder = scheme::make_responder(request);
  const char* method_name = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = method_name ? method_name : "";
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto window = window_showing(core, webkit_uri_scheme_request_get_web_view(request));
  if (header(headers, "Origin") != app::kPageOrigin || !window || !shows_own_page(*window))
    return responder.respond(refused());
  if (method == "OPTIONS" && header(headers, "Access-Control-Request-Method") == "POST")
    return responder.respond(preflight_answer());
  // Everything is decided from the request's head, before its body is touched. Only the top page's bridge
  // knows the key: any other request is refused unread. And only a body the bridge made is asked for at all:
  // WebKit answers a request for a body that holds blobs (a Blob, a File, form data with either) by looking
  // them up in this process, which has none of them, and crashes; the bridge sends its text alone, with this
  // exact type, which a blob's own type never has (the fetch writes a blob's type in lower case).
  if (method != "POST" || !holds_key(*window, header(headers, kIpcKeyHeader)) ||
      header(headers, "Content-Type") != kIpcBodyType)
    return responder.respond(refused());
  auto in = base::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!in) return responder.respond(refused());
  read_body(core, std::move(window), std::move(responder), std::move(in));
}

}  // namespace platform::bridge
