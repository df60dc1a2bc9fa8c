#pragma once
// The two text forms of a value, UTF-8 with no byte-order mark and no newline at the end.
// Strings escape only the quotation mark, the backslash and characters below 0x20; doubles use the
// fewest digits that read back the same, in plain decimal from 1e-5 up to 1e16 and with an exponent
// ("1e+16", "9.9e-6") outside it; a whole double keeps a fraction of zero ("100.0"); a non-finite one is
// written null.
// Both fail only for a value no JSON text can carry or no reader here would take back: a string that is not
// valid UTF-8, binary data, or arrays and objects nested deeper than the reader's limit.
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace platform::json {

// No whitespace at all outside strings.
std::expected<std::string, std::string> to_compact(const Value& value);

// One element or member a line, two spaces of indent a level, ": " after a key; [] and {} when empty.
std::expected<std::string, std::string> to_pretty(const Value& value);

// The pretty form of a compact text, as to_compact or compact_text wrote it: the same bytes as to_pretty of
// its value, with no value built.
std::string pretty_from_compact(std::string_view compact);

}  // namespace platform::json
