#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::app {
class App;
}

namespace velk_ithra_lib {

// Builds and runs the overlay; the process ends inside it.
[[noreturn]] void run();

// Start-up up to a built application (configuration thread, display rule, services, commands, states, scheme,
// hooks); run() then runs it. Tests build the real application the same way and run it in-process.
std::unique_ptr<platform::app::App> build_application();

// When GDK_BACKEND is absent and WAYLAND_DISPLAY and DISPLAY are both present (empty counts as present),
// the toolkit is sent to the X display: the value to set GDK_BACKEND to, or nothing.
std::optional<std::string> display_backend_choice(const std::function<bool(const char*)>& is_set);

}  // namespace velk_ithra_lib
