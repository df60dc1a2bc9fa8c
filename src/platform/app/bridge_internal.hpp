#pragma once
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_core.hpp"
#include "platform/app/bridge.hpp"
#include "platform/window/window_record.hpp"

namespace platform::bridge {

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

// Decodes one message (the command name as a JSON string, a line feed, the arguments as a JSON object) off
// the main thread and runs its command on the main thread; `answer` gets the command's one reply. `own_page`:
// whether the message passed the sender check below; one that did not is refused whatever it asks.
void post_message(const std::shared_ptr<app::AppCore>& core, const std::string& label, bool own_page,
                  MessageText text, Reply answer);

// One message from a page: the window's bridge key (from the top page only), then the text post_message
// reads.
void handle_message(const std::shared_ptr<app::AppCore>& core,
                    const std::shared_ptr<window::WindowRecord>& window, JSCValue* value,
                    WebKitScriptMessageReply* reply);

// The script that hands an event to the page's listeners; `target` is the window label it was sent to, or
// nothing when it went to every window.
std::string dispatch_script(std::string_view event, const std::string& payload_json,
                            std::optional<std::string_view> target = std::nullopt);

// The sender check: whether `message` came from the application's own top-level page of `window`, that is
// starts with the window's bridge key, which is then taken off. Any other frame of the page can post to the
// same handler, but only the top frame's shim knows the key. Every other road to the commands (a request of
// another transport) must prove the same with the same key.
bool from_top_page(const window::WindowRecord& window, std::string_view& message);

// Whether `presented` is the window's bridge key, all of it and nothing more.
bool holds_key(const window::WindowRecord& window, std::string_view presented);

// A new bridge key: 128 random bits as 32 lower-case hex digits.
std::string new_page_key();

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
