#pragma once
#include <functional>
#include <optional>
#include <string>

namespace velk_ithra_lib {

// Builds and runs the overlay; the process ends inside it.
[[noreturn]] void run();

// When GDK_BACKEND is absent and WAYLAND_DISPLAY and DISPLAY are both present (empty counts as present),
// the toolkit is sent to the X display: the value to set GDK_BACKEND to, or nothing.
std::optional<std::string> display_backend_choice(const std::function<bool(const char*)>& is_set);

}  // namespace velk_ithra_lib
