#pragma once
// System error texts, in the one form every part of the program uses.
#include <cerrno>
#include <string>
#include <string_view>

namespace platform::base {

// A system error's description followed by its number: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// "what: Permission denied (os error 13)"; `error_number` is errno unless given.
std::string errno_text(std::string_view what, int error_number = errno);

}  // namespace platform::base
