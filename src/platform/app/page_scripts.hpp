#pragma once
// The scripts the program places in its pages itself, compiled in from page_shim.js and frame_guard.js.
#include <string_view>

namespace platform::bridge {

extern const std::string_view kPageShimScript;
extern const std::string_view kFrameGuardScript;

}  // namespace platform::bridge
