/*
 * Lowers a copy byte by byte, leaving multi-byte UTF-8 characters as they are.
 */
#include "platform/base/text.hpp"

namespace platform::base {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace platform::base
