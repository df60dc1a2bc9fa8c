#pragma once
#include <webkit2/webkit2.h>

#include "platform/app/app_core.hpp"
#include "platform/bridge/bridge.hpp"

namespace platform::bridge {

// One message from a page: {"cmd": name, "args": {...}} as JSON text.
void handle_message(const std::shared_ptr<app::AppCore>& core, const std::shared_ptr<window::WindowRecord>& window,
                    JSCValue* value, WebKitScriptMessageReply* reply);

// The script that hands an event to the page's listeners.
std::string dispatch_script(std::string_view event, const std::string& payload_json);

}  // namespace platform::bridge
