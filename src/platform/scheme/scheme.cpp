#include "platform/scheme/scheme.hpp"

#include <libsoup/soup.h>

#include <atomic>

#include "platform/base/glib_handle.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/memory_return.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheme/scheme_internal.hpp"

namespace platform::scheme {

namespace {

constexpr std::size_t kLargeBody = 1 << 20;

// A body and, for a large answer, its crossing to the page: counted from the moment a responder is given it,
// on any thread, until WebKit lets go of it.
struct Body {
  std::string text;
  std::shared_ptr<runtime::Crossing> crossing;
};

std::shared_ptr<runtime::Crossing> crossing_of(const Response& response) {
  return response.body.size() < kLargeBody ? nullptr : std::make_shared<runtime::Crossing>();
}

void finish_with(WebKitURISchemeRequest* request, Response response,
                 std::shared_ptr<runtime::Crossing> crossing);

}  // namespace

struct ResponderState {
  base::GObjectPtr<WebKitURISchemeRequest> request;
  std::atomic<bool> done{false};

  void answer(Response response) {
    if (done.exchange(true)) return;
    // Let go of by hand on the main thread, after the answer; once the loop is gone, left to the process's
    // end.
    WebKitURISchemeRequest* r = request.release();
    auto crossing = crossing_of(response);
    main_thread::on_main([r, response = std::move(response), crossing = std::move(crossing)]() mutable {
      finish_with(r, std::move(response), std::move(crossing));
      g_object_unref(r);
    });
  }
  ~ResponderState() {
    // A handler that never answered must not leave the page waiting.
    if (!done) answer(Response{500, "", {}, ""});
  }
};

void Responder::respond(Response response) const {
  state_->answer(std::move(response));
}

Responder make_responder(WebKitURISchemeRequest* request) {
  auto state = std::make_shared<ResponderState>();
  state->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  return Responder(state);
}

namespace {

// WebKit lets go of a body on the main thread once it has read it. A large one is freed on a worker: its
// memory may belong to the arena of the thread that wrote it, and the main loop would wait for that arena.
void free_body(gpointer data) {
  auto* body = static_cast<Body*>(data);
  if (body->text.size() < kLargeBody) return delete body;
  runtime::spawn([body] { delete body; });
}

void finish_with(WebKitURISchemeRequest* request, Response response,
                 std::shared_ptr<runtime::Crossing> crossing) {
  if (response.content_type.empty()) {
    for (const auto& [name, value] : response.headers)
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) response.content_type = value;
  }
  auto* body = new Body{std::move(response.body), std::move(crossing)};
  base::GBytesPtr bytes(g_bytes_new_with_free_func(body->text.data(), body->text.size(), free_body, body));
  auto stream = base::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer_handle = base::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  WebKitURISchemeResponse* answer = answer_handle.get();
  webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
  if (!response.content_type.empty())
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  if (!response.content_type.empty())
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
}

}  // namespace

void finish(WebKitURISchemeRequest* request, Response response) {
  finish_with(request, std::move(response), nullptr);
}

}  // namespace platform::scheme
