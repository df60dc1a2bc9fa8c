#pragma once
// Locale-independent text helpers.
#include <string>
#include <string_view>

namespace platform::base {

// 'A' to 'Z' become 'a' to 'z'; every other byte stays, whatever the locale.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text);

}  // namespace platform::base
