/*
 * Turns error numbers into text; errno_text prefixes the caller's words to what os_error_text
 * builds, so both end in the same number suffix.
 */
#include "platform/base/os_error.hpp"

#include <system_error>

namespace platform::base {

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string errno_text(std::string_view what, int error_number) {
  std::string text(what);
  text += ": ";
  text += os_error_text(error_number);
  return text;
}

}  // namespace platform::base
