// Replies: each invocation is answered exactly once, with a value's JSON text or an error text, from any
// thread; a script message's reply is handed to the page on the main thread.
#include "platform/app/bridge_internal.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/json/writer.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/memory_return.hpp"

namespace platform::bridge {

// The tag goes in front of the text where it lies rather than into a copy of it: the text may be tens of
// megabytes. The error's text is a JSON string, which keeps every character of it (a C string would end at
// the first NUL).
std::string tagged_reply(bool ok, std::string text) {
  if (!ok) return "e" + reply_text(json::Value(std::move(text))).value_or("\"\"");
  text.insert(text.begin(), 'v');
  return text;
}

void ReplyState::finish(bool ok, std::string text) {
  if (done.exchange(true)) return;
  if (sink) return sink(ok, std::move(text));
  struct Page {
    ScriptReplyPtr reply;
    base::GObjectPtr<JSCContext> context;
  };
  auto page = std::make_shared<Page>(std::move(reply), std::move(context));
  std::string reply_string = tagged_reply(ok, std::move(text));
  auto crossing = reply_string.size() > kLargeMessage ? std::make_shared<runtime::Crossing>() : nullptr;
  auto deliver = [page, reply_string = std::move(reply_string), crossing = std::move(crossing)]() mutable {
    auto value = base::adopt(jsc_value_new_string(page->context.get(), reply_string.c_str()));
    webkit_script_message_reply_return_value(page->reply.get(), value.get());
    std::string().swap(reply_string);
    if (!crossing) return;  // only a large answer is counted, and only its memory is worth giving back
    crossing.reset();
    runtime::return_memory();
  };
  if (!main_thread::on_main(deliver)) {
    // The loop is gone, and the page with it: its objects are left to the process's end, not let go here, off
    // the main thread.
    (void)page->reply.release();
    (void)page->context.release();
  }
}

ReplyState::~ReplyState() {
  if (!done) finish(false, "the command ended without an answer");
}

namespace {

bool deeper_than(const json::Value& value, std::size_t levels) {
  if (!value.is_structured()) return false;
  if (levels == 0) return true;
  for (const auto& item : value)
    if (deeper_than(item, levels - 1)) return true;
  return false;
}

}  // namespace

std::string to_text(const json::Value& value) {
  return reply_text(value).value_or("null");
}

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

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace platform::bridge
