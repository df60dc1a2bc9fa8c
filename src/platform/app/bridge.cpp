#include "platform/app/bridge.hpp"

#include <malloc.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include <libsoup/soup.h>

#include "platform/app/bridge_internal.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fatal/fatal.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheme/scheme_internal.hpp"

namespace platform::bridge {

namespace {
// A message or reply bigger than this gives its memory back to the system once it is done with, and in a
// message this big an argument whose text is as big passes to its command as that text (see
// Invocation::texts).
constexpr std::size_t kLargeMessage = 1 << 20;

// The page reads one string either way: "v" and the value's JSON text, or "e" and the error text as a JSON
// string, which keeps every character of it (a C string would end at the first NUL). The tag goes in front of
// the text where it lies rather than into a copy of it: the text may be tens of megabytes.
std::string tagged_reply(bool ok, std::string text) {
  if (!ok) return "e" + reply_text(json::Value(std::move(text))).value_or("\"\"");
  text.insert(text.begin(), 'v');
  return text;
}

}  // namespace

struct ReplyState {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> done{false};
  std::function<void(bool, std::string)> sink;

  void finish(bool ok, std::string text) {
    if (done.exchange(true)) return;
    if (sink) return sink(ok, std::move(text));
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    reply = nullptr;
    context = nullptr;
    std::string reply_string = tagged_reply(ok, std::move(text));
    auto deliver = [r, c, reply_string = std::move(reply_string)]() mutable {
      JSCValue* v = jsc_value_new_string(c, reply_string.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
      const bool large = reply_string.size() > kLargeMessage;
      std::string().swap(reply_string);
      if (large) return_memory();
    };
    if (!main_thread::on_main(deliver)) {
      // The loop is gone; the page is gone with it. The references are left to the process's end.
    }
  }
  ~ReplyState() {
    if (!done) finish(false, "the command ended without an answer");
  }
};

namespace {

bool deeper_than(const json::Value& value, std::size_t levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& item : value)
    if (deeper_than(item, levels - 1)) return true;
  return false;
}

std::string to_text(const json::Value& value) {
  return reply_text(value).value_or("null");
}

}  // namespace

std::expected<std::string, std::string> reply_text(const json::Value& value) {
  auto text = json::to_compact(value);
  if (text) return std::move(*text);
  // The writer refuses strings that are not UTF-8; the page gets them with replacement characters. The
  // recursion of both checks stops at the depth limit.
  if (deeper_than(value, json::kMaxDepth)) return std::unexpected(std::move(text.error()));
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Reply Reply::to(std::function<void(bool ok, std::string text)> sink) {
  auto state = std::make_shared<ReplyState>();
  state->sink = std::move(sink);
  return Reply(std::move(state));
}

void Reply::resolve(const json::Value& value) const {
  auto text = reply_text(value);
  text ? state_->finish(true, std::move(*text)) : state_->finish(false, std::move(text.error()));
}
void Reply::resolve_json(std::string json_text) const {
  state_->finish(true, std::move(json_text));
}
void Reply::reject(std::string text) const {
  state_->finish(false, std::move(text));
}
bool Reply::answered() const {
  return state_->done;
}

std::string not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

namespace {

std::string unsupported_text(std::string_view key) {
  return "command " + std::string(key) + " is not available on this platform";
}

using WindowQuery = std::function<json::Value(const window::Window&, std::string&)>;

template <class R, class F>
json::Value from(const R& result, std::string& error, F convert) {
  if (!result) {
    error = result.error();
    return nullptr;
  }
  return convert(*result);
}

// The framework's own commands that this layer carries out; the access table decides which a page may call.
bool run_builtin(const std::shared_ptr<app::AppCore>& core, Invocation& inv) {
  const std::string& key = inv.command;
  app::AppHandle app = inv.app;
  auto self = app.get_window(inv.window_label);
  auto need_window = [&]() -> bool {
    if (!self) inv.reply.reject("window not found");
    return self.has_value();
  };
  std::string error;
  auto answer = [&](json::Value value) {
    if (!error.empty())
      inv.reply.reject(error);
    else
      inv.reply.resolve(value);
  };
  static std::atomic<uint64_t> next_listener{1};

  if (key == "plugin:event|listen") {
    inv.reply.resolve(next_listener++);
  } else if (key == "plugin:event|unlisten") {
    inv.reply.resolve(nullptr);
  } else if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = inv.arg<std::string>("event");
    if (!event) return inv.reply.reject(event.error()), true;
    // The payload may be left out (null), but not nested deeper than a document may be.
    auto sent = inv.arg<json::Value>("payload");
    if (!sent && std::ranges::find(inv.too_deep, "payload") != inv.too_deep.end())
      return inv.reply.reject(sent.error()), true;
    json::Value payload = sent ? std::move(*sent) : json::Value();
    if (key == "plugin:event|emit_to") {
      auto target = inv.args.is_object() ? inv.args.value("target", json::Value()) : json::Value();
      std::string label = target.is_string() ? target.get<std::string>()
                          : target.is_object() && target.contains("label") && target["label"].is_string()
                              ? target["label"].get<std::string>()
                              : std::string();
      if (auto w = app.get_window(label))
        (void)w->eval_script(dispatch_script(*event, to_text(payload), label));
    } else {
      app.emit(*event, payload);
    }
    inv.reply.resolve(nullptr);
  } else if (key == "plugin:window|start_dragging") {
    if (!need_window()) return true;
    auto ok = self->start_dragging();
    ok ? inv.reply.resolve(nullptr) : inv.reply.reject(ok.error());
  } else if (key == "plugin:window|internal_toggle_maximize") {
    // The window is not maximizable: a double click on the drag region does nothing.
    inv.reply.resolve(nullptr);
  } else if (key == "plugin:window|is_visible") {
    if (!need_window()) return true;
    answer(from(self->is_visible(), error, [](bool b) { return json::Value(b); }));
  } else if (key == "plugin:window|is_minimized") {
    if (!need_window()) return true;
    answer(from(self->is_minimized(), error, [](bool b) { return json::Value(b); }));
  } else if (key == "plugin:window|is_always_on_top") {
    if (!need_window()) return true;
    answer(from(self->is_always_on_top(), error, [](bool b) { return json::Value(b); }));
  } else if (key == "plugin:window|inner_size" || key == "plugin:window|outer_size") {
    if (!need_window()) return true;
    answer(from(self->inner_size(), error, [](window::Size s) {
      return json::Value{{"width", s.width}, {"height", s.height}};
    }));
  } else if (key == "plugin:window|outer_position" || key == "plugin:window|inner_position") {
    if (!need_window()) return true;
    answer(from(self->outer_position(), error, [](window::Point p) {
      return json::Value{{"x", p.x}, {"y", p.y}};
    }));
  } else if (key == "plugin:window|scale_factor") {
    if (!need_window()) return true;
    answer(from(self->scale_factor(), error, [](double s) { return json::Value(s); }));
  } else if (key == "plugin:window|title") {
    if (!need_window()) return true;
    answer(from(self->title(), error, [](const std::string& t) { return json::Value(t); }));
  } else if (key == "plugin:window|get_all_windows") {
    json::Value labels = json::Value::array();
    for (auto& w : app.windows()) labels.push_back(w.label());
    inv.reply.resolve(labels);
  } else if (key == "plugin:app|identifier") {
    inv.reply.resolve(core->config.identifier);
  } else {
    inv.reply.reject(unsupported_text(key));
  }
  return true;
}

}  // namespace

namespace {

// Messages are decoded off the main thread, so that a large document (a catalogue of megabytes) does not hold
// the window up while it is parsed, and handed back to the main thread to run. Commands that keep an order
// (the synchronous ones, which the page may chain: a save, then a load) are decoded one at a time in arrival
// order; those that answer from a task and so promise no order with later commands are decoded on a line of
// their own, so that a small command is not kept waiting behind a large document.
runtime::SerialQueue& ordered_decoder() {
  static runtime::SerialQueue* queue = new runtime::SerialQueue("bridge-decoder");
  return *queue;
}
runtime::SerialQueue& task_decoder() {
  static runtime::SerialQueue* queue = new runtime::SerialQueue("bridge-tasks");
  return *queue;
}

struct Message {
  std::string command;
  json::Members args;
};

// The command name as a JSON string, a line feed, then the arguments as a JSON object. Every part is read by
// the strict reader: an argument nested deeper than a document may be is left out and named, so that the
// command can refuse it as an invalid argument.
std::expected<std::string, std::string> decode_command(std::string_view text) {
  const auto line = text.find('\n');
  if (line == std::string_view::npos) return std::unexpected(std::string("malformed command message"));
  auto name = json::parse(text.substr(0, line));
  if (!name || !name->is_string()) return std::unexpected(std::string("malformed command message"));
  return std::move(name->get_ref<std::string&>());
}

std::expected<Message, std::string> decode(std::string_view text) {
  auto command = decode_command(text);
  if (!command) return std::unexpected(std::move(command.error()));
  const std::string_view args_text = text.substr(text.find('\n') + 1);
  // Only a large message can hold a large argument; the others' arguments are built as they are read.
  auto args = json::parse_members(
      args_text, {},
      args_text.size() < kLargeMessage ? std::numeric_limits<std::size_t>::max() : kLargeMessage);
  if (!args) {
    // Arguments that are not an object are read as none, as long as they are a valid text.
    if (!json::parse(args_text)) return std::unexpected(std::string("malformed command message"));
    args = json::Members{};
  }
  return Message{std::move(*command), std::move(*args)};
}

void dispatch(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
              Message message, Reply answer) {
  Invocation inv{
      std::move(message.command),       std::move(message.args.object), label, app::AppHandle(core), answer,
      std::move(message.args.too_deep), std::move(message.args.texts)};

  // Not from the top page: no command of any kind runs, and the access table gives the refusal's text.
  if (!own_page) {
    auto refused =
        core->config.access ? core->config.access(inv.window_label, inv.command, false) : std::nullopt;
    return answer.reject(refused.value_or("Command " + inv.command + " not allowed by ACL"));
  }
  if (inv.command.starts_with("plugin:")) {
    if (core->config.access) {
      if (auto refused = core->config.access(inv.window_label, inv.command, true))
        return answer.reject(*refused);
    }
    run_builtin(core, inv);
    return;
  }
  if (!core->commands || !core->commands(inv)) {
    if (!answer.answered()) answer.reject(not_found_text(inv.command));
  }
}

bool keeps_no_order(const std::shared_ptr<app::AppCore>& core, std::string_view command) {
  return std::ranges::find(core->unordered_commands, command) != core->unordered_commands.end();
}

}  // namespace

void post_message(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
                  MessageText text, Reply answer) {
  const std::string_view whole = text.view();
  auto command = decode_command(whole);
  if (!command) return answer.reject(command.error());
  const bool unordered = keeps_no_order(core, *command);
  auto& line = unordered ? task_decoder() : ordered_decoder();
  // A command read on its own line can be overtaken by a close sent after it; what it may start (a save the
  // page was promised) holds the process's end from the moment it arrives, not only once it has been read.
  auto hold = unordered ? std::make_shared<runtime::ExitHold>() : nullptr;
  const bool large = whole.size() > kLargeMessage;
  if (large) large_work_begins();
  line.post([core, label, own_page, text = std::move(text), answer, hold, large]() mutable {
    auto message = decode(text.view());
    text = MessageText();
    if (!message) return answer.reject(message.error());
    auto decoded = std::make_shared<Message>(std::move(*message));
    if (!main_thread::on_main([core, label, own_page, decoded, answer, hold] {
          dispatch(core, label, own_page, std::move(*decoded), answer);
        }))
      answer.reject("the event loop is no longer running");
    decoded.reset();
    if (large) large_work_ends();
  });
}

namespace {

// Giving memory back holds each allocator arena's lock while it walks the arena: up to a few hundred
// milliseconds after large documents were freed, during which the main thread cannot allocate. It is
// therefore done once large documents have been left alone for a moment, not between two of them (a save and
// the load behind it).
class MemoryReturn {
 public:
  static MemoryReturn& get() {
    static auto* self = new MemoryReturn();  // lives as long as the process, like its thread
    return *self;
  }
  void begin() {
    std::lock_guard lock(mutex_);
    ++busy_;
    changed_.notify_one();
  }
  void end() {
    std::lock_guard lock(mutex_);
    --busy_;
    pending_ = true;
    due_ = std::chrono::steady_clock::now() + kQuiet;
    changed_.notify_one();
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(500);
  // The line is never destroyed either: its one job runs as long as the process.
  MemoryReturn() : line_(new runtime::SerialQueue("bridge-memory")) {
    line_->post([this] { run(); });
  }
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return pending_ && busy_ == 0; });
      const auto due = due_;
      if (changed_.wait_until(lock, due, [&] { return busy_ > 0 || due_ != due; })) continue;
      pending_ = false;
      lock.unlock();
      malloc_trim(0);
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int busy_ = 0;
  bool pending_ = false;
  std::chrono::steady_clock::time_point due_;
  runtime::SerialQueue* line_;
};

}  // namespace

void large_work_begins() {
  MemoryReturn::get().begin();
}
void large_work_ends() {
  MemoryReturn::get().end();
}
void return_memory() {
  large_work_begins();
  large_work_ends();
}

namespace {

// Only the application's own pages may command it.
bool shows_own_page(const window::WindowRecord& window) {
  const char* uri = window.webview ? webkit_web_view_get_uri(window.webview) : nullptr;
  return uri && std::string_view(uri).starts_with(std::string(app::kPageOrigin) + "/");
}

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
  runtime::spawn_blocking([core = std::move(core), window = std::move(window), responder,
                           in = std::shared_ptr<GInputStream>(in.release(), [](GInputStream* stream) {
                             main_thread::on_main([stream] { g_object_unref(stream); });
                           })]() mutable {
    // A body the page was promised an answer for holds the process's end until its command holds it.
    runtime::ExitHold hold;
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
    auto state = std::make_shared<ReplyState>();
    state->sink = [responder](bool ok, std::string reply) {
      responder.respond(
          scheme::Response{200,
                           "text/plain; charset=utf-8",
                           {{"Access-Control-Allow-Origin", app::kPageOrigin}, {"Cache-Control", "no-store"}},
                           tagged_reply(ok, std::move(reply))});
    };
    post_message(core, window->label, true, std::move(text), Reply(std::move(state)));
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

void handle_message(const std::shared_ptr<app::AppCore>& core,
                    const std::shared_ptr<window::WindowRecord>& window, JSCValue* value,
                    WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<ReplyState>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer(state);

  if (!shows_own_page(*window))
    return answer.reject("commands are only accepted from the application's own pages");

  MessageText text;
  if (jsc_value_is_string(value)) text = MessageText(jsc_value_to_string(value));
  std::string_view rest = text.view();
  const bool own_page = from_top_page(*window, rest);
  text.drop_front(text.view().size() - rest.size());
  post_message(core, window->label, own_page, std::move(text), answer);
}

bool from_top_page(const window::WindowRecord& window, std::string_view& message) {
  if (!holds_key(window, message.substr(0, window.bridge_key.size()))) return false;
  message.remove_prefix(window.bridge_key.size());
  return true;
}

bool holds_key(const window::WindowRecord& window, std::string_view presented) {
  const std::string& key = window.bridge_key;
  if (key.empty() || presented.size() != key.size()) return false;
  // Compared in full whatever the first difference, so the answer's timing tells nothing about the key.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(presented[i] ^ key[i]);
  return differ == 0;
}

std::string new_page_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal(base::errno_text("the bridge key could not be made"));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) key += {hex[b >> 4], hex[b & 15]};
  return key;
}

std::string dispatch_script(std::string_view event, const std::string& payload_json,
                            std::optional<std::string_view> target) {
  // Every argument is a JSON text, which is a valid script expression.
  json::Value to = target ? json::Value(std::string(*target)) : json::Value();
  return "window.__VELK__&&window.__VELK__.__dispatch(" + to_text(json::Value(std::string(event))) + "," +
         payload_json + "," + to_text(to) + ");";
}

std::string page_shim(std::string_view key, const std::vector<std::string>& posted_commands,
                      const std::vector<std::string>& closing_commands) {
  // Placed in the top frame only. Sub-frames see the same message handler but not this script, so they never
  // learn the key. A same-origin sub-frame can still reach this frame's objects, and through them anything
  // this script can do; from the moment one appears, the shim stops sending the key.
  std::string shim = R"JS((() => {
  if (window.__VELK__) return;
  const key = @KEY@;
  const handler = window.webkit.messageHandlers.velk;
  // Taken before any page script runs, so that a built-in replaced later never sees a message with the key.
  // Whatever carries the key is made when it is sent, from these and from objects with no prototype: a
  // getter a frame puts on a built-in prototype is never asked for any part of it.
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const request = window.fetch.bind(window);
  const bodyText = Function.prototype.call.bind(Response.prototype.text);
  const isOk = Function.prototype.call.bind(Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get);
  const posted = new Set(@POSTED@);
  const closing = new Set(@CLOSING@);
  const crossing = new Set();
  const frames = window;
  let shut = false;
  const reachableFrame = () => {
    for (let i = 0; i < frames.length; i++) {
      try { if (frames[i].document) return true; } catch (e) { /* another origin: it cannot reach us */ }
    }
    return false;
  };
  // From the moment a frame can reach this one, nothing leaves with the key.
  const keyNow = () => {
    if (!shut && reachableFrame()) shut = true;
    return shut ? '' : key;
  };
  const text = (e) => (e instanceof Error ? e.message : String(e));
  const read = (reply) => (reply[0] === 'v' ? parse(reply.slice(1)) : Promise.reject(parse(reply.slice(1))));
  const settled = (p) => p.then(() => {}, () => {});
  const sending = new Set();
  const send = (body) => {
    const answered = post(keyNow() + body).then(read, (error) => Promise.reject(text(error)));
    sending.add(answered);
    const done = () => sending.delete(answered);
    answered.then(done, done);
    return answered;
  };
  const toScheme = (body) => request('ipc://localhost/', {
    __proto__: null, method: 'POST', body,
    headers: { __proto__: null, 'Content-Type': @TYPE@, @KEY_HEADER@: keyNow() },
  });
  // Large documents cross as a request body: a script message stalls the window while it crosses. Should the
  // scheme not answer (or refuse), the message goes the other way and meets the same checks there. A body of
  // megabytes holds the page's connection while it crosses, so it sets out once the messages sent before it,
  // up to the end of the script that sent it, have been answered: a command sent right after a large save
  // does not wait for the save's body.
  const postToScheme = (body) => {
    const answered = Promise.resolve()
      .then(() => Promise.all([...sending].map(settled)))
      .then(() => toScheme(body))
      .then((response) => (isOk(response) ? bodyText(response) : Promise.reject()))
      .then(read, () => send(body));
    crossing.add(answered);
    const done = () => crossing.delete(answered);
    answered.then(done, done);
    return answered;
  };
  const invoke = (cmd, args = {}) => {
    const body = stringify(cmd) + '\n' + (stringify(args) ?? '{}');
    if (posted.has(cmd)) return postToScheme(body);
    // The request and the script message travel different ways; a close must not overtake a save.
    if (closing.has(cmd) && crossing.size) {
      const before = [...crossing].map(settled);
      return Promise.all(before).then(() => send(body));
    }
    return send(body);
  };
  const listeners = new Map();
  // `target`: a window label, to hear only the events sent to every window or to that one.
  const listen = async (event, callback, target) => {
    const id = await invoke('plugin:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { callback, target });
    return () => {
      const set = listeners.get(event);
      if (set && set.delete(id)) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  };
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload }).then(() => undefined);
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload }).then(() => undefined);
  const __dispatch = (event, payload, target) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const { callback, target: wanted } of [...set.values()]) {
      if (wanted !== undefined && target !== null && target !== wanted) continue;
      try { callback({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const __subframe = () => { shut = true; };
  Object.defineProperty(window, '__VELK__', {
    value: Object.freeze({ invoke, listen, emit, emitTo, __dispatch, __subframe }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
  shim.replace(shim.find("@KEY@"), 5, to_text(json::Value(std::string(key))));
  shim.replace(shim.find("@POSTED@"), 8, to_text(json::Value(posted_commands)));
  shim.replace(shim.find("@CLOSING@"), 9, to_text(json::Value(closing_commands)));
  shim.replace(shim.find("@TYPE@"), 6, to_text(json::Value(kIpcBodyType)));
  shim.replace(shim.find("@KEY_HEADER@"), 12, to_text(json::Value(kIpcKeyHeader)));
  return shim;
}

std::string_view frame_guard() {
  // Runs before any script of the frame's own.
  return R"JS((() => {
  if (window === window.top) return;
  try { window.top.__VELK__.__subframe(); } catch (e) { /* another origin, or no bridge */ }
})();)JS";
}

}  // namespace platform::bridge
