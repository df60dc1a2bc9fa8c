#pragma once
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_core.hpp"
#include "platform/app/bridge.hpp"
#include "platform/base/glib_handle.hpp"
#include "platform/json/reader.hpp"
#include "platform/window/window_record.hpp"

namespace platform::bridge {

// A message or reply bigger than this gives its memory back to the system once it is done with, and in a
// message this big an argument whose text is as big passes to its command as that text (see
// Invocation::texts).
inline constexpr std::size_t kLargeMessage = 1 << 20;

// ---- replies (reply.cpp) ----

// The one answer of an invocation: to the page's script message, or to `sink` (the ipc scheme's response, or
// a native caller).
using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, base::GlibRelease<webkit_script_message_reply_unref>>;

struct ReplyState {
  // Owned until the answer hands them to the main thread.
  ScriptReplyPtr reply;
  base::GObjectPtr<JSCContext> context;
  std::atomic<bool> done{false};
  std::function<void(bool, std::string)> sink;

  void finish(bool ok, std::string text);
  ~ReplyState();
};

// The page reads one string either way: "v" and the value's JSON text, or "e" and the error text as a JSON
// string.
std::string tagged_reply(bool ok, std::string text);

// The value as JSON text for a script; null when it cannot be written.
std::string to_text(const json::Value& value);

// A message's text as the page's script engine handed it over, kept without a copy.
class MessageText {
 public:
  MessageText() = default;
  explicit MessageText(char* owned) : text_(owned, g_free), size_(owned ? std::strlen(owned) : 0) {}
  MessageText(char* owned, std::size_t size) : text_(owned, g_free), size_(owned ? size : 0) {}
  std::string_view view() const { return {text_.get() ? text_.get() + offset_ : "", size_ - offset_}; }
  // Leaves out the first n characters (a prefix that has been read).
  void drop_front(std::size_t n) { offset_ += std::min(n, size_ - offset_); }

 private:
  std::shared_ptr<char> text_;  // shared: the decoding job is a copyable function
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
};

// ---- messages (messages.cpp) ----

struct Message {
  std::string command;
  json::Members args;
};

// The command name as a JSON string, a line feed, then the arguments as a JSON object.
std::expected<Message, std::string> decode(std::string_view text);

// Runs a decoded message's command for the window `label`, on the main thread: a framework command by the
// access table, an application command by the application's handler, anything else not found.
void dispatch(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
              Message message, Reply answer);

// The framework's own commands that the bridge carries out (builtin_commands.cpp); the access table has
// already decided that the page may call `inv.command`.
void run_builtin(const std::shared_ptr<app::AppCore>& core, Invocation& inv);

// Decodes one message (the command name as a JSON string, a line feed, the arguments as a JSON object) off
// the main thread and runs its command on the main thread; `answer` gets the command's one reply. `own_page`:
// whether the message passed the sender check below; one that did not is refused whatever it asks.
void post_message(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
                  MessageText text, Reply answer);

// ---- script messages (script_messages.cpp) ----

// One message from a page: the window's bridge key (from the top page only), then the text post_message
// reads.
void handle_message(const std::shared_ptr<app::AppCore>& core,
                    const std::shared_ptr<window::WindowRecord>& window, JSCValue* value,
                    WebKitScriptMessageReply* reply);

// The script that hands an event to the page's listeners; `target` is the window label it was sent to, or
// nothing when it went to every window.
std::string dispatch_script(std::string_view event, const std::string& payload_json,
                            std::optional<std::string_view> target = std::nullopt);

// ---- the sender (sender.cpp) ----

// Whether the window shows one of the application's own pages: only they may command it.
bool shows_own_page(const window::WindowRecord& window);

// The sender check: whether `message` came from the application's own top-level page of `window`, that is
// starts with the window's bridge key, which is then taken off. Any other frame of the page can post to the
// same handler, but only the top frame's shim knows the key. Every other road to the commands (a request of
// another transport) must prove the same with the same key.
bool from_top_page(const window::WindowRecord& window, std::string_view& message);

// Whether `presented` is the window's bridge key, all of it and nothing more.
bool holds_key(const window::WindowRecord& window, std::string_view presented);

// A new bridge key: 128 random bits as 32 lower-case hex digits.
std::string new_page_key();

// ---- the ipc scheme (ipc_scheme.cpp) ----

// A message posted as the body of a POST to the "ipc" scheme: the same text as a script message, sent this
// way for the commands that answer from a task (the catalogue's documents are large, and a script message
// stalls the main loop while it crosses); every other command is answered as a script-message reply. Answered
// only for the application's own top-level page: the request names the window's bridge key in the header
// kIpcKeyHeader and its body is of the type kIpcBodyType, or it is refused before its body is read. The body
// is read off the main loop; the reply is the text a script message's reply would be.
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr const char* kIpcKeyHeader = "Velk-Key";
inline constexpr const char* kIpcBodyType = "text/plain;charset=UTF-8";
void handle_ipc_request(const std::shared_ptr<app::AppCore>& core, WebKitURISchemeRequest* request);

}  // namespace platform::bridge
