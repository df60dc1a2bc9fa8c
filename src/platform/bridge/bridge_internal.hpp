#pragma once
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app_core.hpp"
#include "platform/bridge/bridge.hpp"
#include "platform/window/window_record.hpp"

namespace platform::bridge {

// One message from a page: {"cmd": name, "args": {...}} as JSON text.
void handle_message(const std::shared_ptr<app::AppCore>& core, const std::shared_ptr<window::WindowRecord>& window,
                    JSCValue* value, WebKitScriptMessageReply* reply);

// The script that hands an event to the page's listeners; `target` is the window label it was sent to, or
// nothing when it went to every window.
std::string dispatch_script(std::string_view event, const std::string& payload_json,
                            std::optional<std::string_view> target = std::nullopt);

// The sender check: whether `message` came from the application's own top-level page of `window`, that is
// starts with the window's bridge key, which is then taken off. Any other frame of the page can post to the
// same handler, but only the top frame's shim knows the key. Every other road to the commands (a request of
// another transport) must prove the same with the same key.
bool from_top_page(const window::WindowRecord& window, std::string& message);

// A new bridge key: 128 random bits as 32 lower-case hex digits.
std::string new_page_key();

}  // namespace platform::bridge
