#pragma once
// Strict JSON reading (RFC 8259): exactly one value, whitespace around it only, the whole text valid
// UTF-8. Integers that fit 64 bits are held as integers (unsigned when not negative), every other number
// as a double; objects keep the last value of a repeated key unless the caller asks to reject them.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace platform::json {

enum class RepeatedKeys {
  last_wins,  // the key stands once, with the value of its last occurrence
  reject,     // a key repeated in one object makes the text invalid
};

struct ReadOptions {
  RepeatedKeys repeated_keys = RepeatedKeys::last_wins;
};

// Arrays and objects may nest this many levels; one more makes the text invalid.
inline constexpr std::size_t kMaxDepth = 127;

// The value, or a text saying what is wrong and at which byte.
std::expected<Value, std::string> parse(std::string_view text, ReadOptions options = {});

// A text holding one object whose members are read each on its own, as named arguments are: every member's
// value may nest kMaxDepth levels of its own. A member nested deeper is still checked (without recursion) but
// left out of `object`, and its key listed in `too_deep`; anything else wrong makes the whole text invalid.
// A member whose compact text (see compact_text) is `text_from` bytes or more is kept as that text in `texts`
// and not built: a large document passes through as text.
struct Members {
  Value object = Value::object();
  std::vector<std::string> too_deep;
  std::map<std::string, std::string, std::less<>> texts;
};
std::expected<Members, std::string> parse_members(
    std::string_view text, ReadOptions options = {},
    std::size_t text_from = std::numeric_limits<std::size_t>::max());

// The compact text (see writer.hpp) of the one value in `text`, read by the rules of parse with repeated keys
// allowed: the same bytes as to_compact(*parse(text)), or parse's error, with no value built on the way.
std::expected<std::string, std::string> compact_text(std::string_view text);

}  // namespace platform::json
