#pragma once
#include <string_view>

namespace platform {

// Writes the message and a newline to stderr and aborts: no unwinding, no exit hooks, nothing more on disk.
[[noreturn]] void fatal(std::string_view message);

}  // namespace platform
