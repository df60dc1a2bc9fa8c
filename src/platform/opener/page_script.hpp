#pragma once
// The opener's page script, compiled in from link_clicks.js.
#include <string_view>

namespace platform::opener {

extern const std::string_view kLinkClicksScript;

}  // namespace platform::opener
