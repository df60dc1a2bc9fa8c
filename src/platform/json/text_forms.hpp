#pragma once
// The pieces of the compact form shared by the writers and by the reader's compact_text: how a string and a
// number are spelt.
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace platform::json::detail {

// Appends the string with its quotation marks, escaping only the quotation mark, the backslash and characters
// below 0x20. False, with `out` partly written, when `text` is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

// Appends a number (an integer of either sign, or a double) as the writers spell it.
void append_number(std::string& out, const Value& number);

}  // namespace platform::json::detail
