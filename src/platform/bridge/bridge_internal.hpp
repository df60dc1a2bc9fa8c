#pragma once
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>

#include "platform/app/app_core.hpp"
#include "platform/bridge/bridge.hpp"

namespace platform::bridge {

// A message's text as the page's script engine handed it over, kept without a copy.
class MessageText {
 public:
  MessageText() = default;
  explicit MessageText(char* owned) : text_(owned, g_free), size_(owned ? std::strlen(owned) : 0) {}
  MessageText(char* owned, std::size_t size) : text_(owned, g_free), size_(owned ? size : 0) {}
  std::string_view view() const { return {text_.get() ? text_.get() : "", size_}; }

 private:
  std::shared_ptr<char> text_;  // shared: the decoding job is a copyable function
  std::size_t size_ = 0;
};

// Decodes one message (the command name as a JSON string, a line feed, the arguments as a JSON object) off the
// main thread and runs its command on the main thread; `answer` gets the command's one reply.
void post_message(const std::shared_ptr<app::AppCore>& core, const std::string& label, MessageText text,
                  Reply answer);

// One message from a page: {"cmd": name, "args": {...}} as JSON text.
void handle_message(const std::shared_ptr<app::AppCore>& core, const std::shared_ptr<window::WindowRecord>& window,
                    JSCValue* value, WebKitScriptMessageReply* reply);

// A message posted as the body of a POST to the "ipc" scheme: the same text as a script message, for documents
// too large for script messages, which stall the main loop while they cross. Answered only for the application's
// own pages; the reply is the text a script message's reply would be.
inline constexpr const char* kIpcScheme = "ipc";
void handle_ipc_request(const std::shared_ptr<app::AppCore>& core, WebKitURISchemeRequest* request);

// The script that hands an event to the page's listeners.
std::string dispatch_script(std::string_view event, const std::string& payload_json);

}  // namespace platform::bridge
