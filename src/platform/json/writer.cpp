/*
 * Turns a value into JSON text, compact or indented, and indents compact text without building a
 * value. to_compact and to_pretty each make a Writer, which walks the value recursively and
 * appends to one string; the first failure sets the error text and returns false up through the
 * recursion, so partly written text never reaches the caller. Strings and numbers are spelt by
 * functions outside Writer, shared with the reader's compact_text. pretty_from_compact works on
 * characters alone and has to lay out lines exactly as Writer does.
 */
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/json/text_forms.hpp"
#include "platform/json/utf8.hpp"

namespace platform::json {
namespace {

using uchar = unsigned char;

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit integers take 20 characters, such as -9223372036854775808, so to_chars has
  // room and its error code needs no check.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from to_chars' scientific form, "-d.ddde+XX"; only the layout
  // around them is ours.
  char buf[40];
  const char* const end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The shortest digits that round-trip a double number at most 17.
  char digits[20];
  int count = 0;
  digits[count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  const std::string_view all(digits, count);
  // The exponent belongs to the first digit. 100.0 arrives as 1e+02: one digit with whole at 3, so
  // two zeros and .0 follow. 123.5 arrives as 1.235e+02 and is split after three digits. 0.00001
  // has exponent -5 and gets four zeros after the point.
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (all.size() <= whole) {
        out.append(all);
        out.append(whole - all.size(), '0');
        out += ".0";
      } else {
        out.append(all.substr(0, whole));
        out.push_back('.');
        out.append(all.substr(whole));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(all);
    }
    return;
  }
  out.push_back(all[0]);
  if (all.size() > 1) {
    out.push_back('.');
    out.append(all.substr(1));
  }
  out.push_back('e');
  out.push_back(negative_exponent ? '-' : '+');
  // The sign is already out, so the magnitude is written without to_chars' padding zero: 9.9e-06
  // becomes 9.9e-6.
  append_integer(out, negative_exponent ? -exponent : exponent);
}

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  std::expected<std::string, std::string> run(const Value& value) {
    // Text and error are moved out, so a Writer serves one run.
    if (!write(value, 0)) return std::unexpected(std::move(error_));
    return std::move(out_);
  }

 private:
  void line_break(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
  }

  bool write(const Value& value, std::size_t level) {
    switch (value.type()) {
      case Value::value_t::null:
        out_ += "null";
        return true;
      case Value::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return true;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float:
        detail::append_number(out_, value);
        return true;
      case Value::value_t::string:
        return write_string(value.get_ref<const Value::string_t&>());
      case Value::value_t::array:
        return write_array(value.get_ref<const Value::array_t&>(), level);
      case Value::value_t::object:
        return write_object(value.get_ref<const Value::object_t&>(), level);
      case Value::value_t::binary:
        error_ = "binary data has no JSON form";
        return false;
      case Value::value_t::discarded:
        break;
    }
    error_ = "a discarded value has no JSON form";
    return false;
  }

  // A text nested deeper than the reader accepts could never be read back; refusing it also bounds the
  // recursion below.
  bool too_deep(std::size_t level) {
    // The outermost container is at level 0, so levels 0 to 126 pass. Scalars are not checked: a
    // number inside the innermost accepted array is still written.
    if (level < kMaxDepth) return false;
    error_ = "nesting deeper than 127 levels";
    return true;
  }

  bool write_array(const Value::array_t& items, std::size_t level) {
    if (too_deep(level)) return false;
    if (items.empty()) {
      out_ += "[]";
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      if (pretty_) line_break(level + 1);
      if (!write(item, level + 1)) return false;
    }
    // The closing bracket goes back to the container's own indent. Empty arrays returned earlier,
    // so they stay on one line in the pretty form too.
    if (pretty_) line_break(level);
    out_.push_back(']');
    return true;
  }

  bool write_object(const Value::object_t& members, std::size_t level) {
    if (too_deep(level)) return false;
    if (members.empty()) {
      out_ += "{}";
      return true;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out_.push_back(',');
      first = false;
      if (pretty_) line_break(level + 1);
      if (!write_string(key)) return false;
      out_ += pretty_ ? ": " : ":";
      if (!write(item, level + 1)) return false;
    }
    if (pretty_) line_break(level);
    out_.push_back('}');
    return true;
  }

  bool write_string(std::string_view text) {
    if (detail::append_string(out_, text)) return true;
    error_ = "a string is not valid UTF-8";
    return false;
  }

  bool pretty_;
  std::string out_;
  std::string error_;
};

}  // namespace

namespace detail {

// Copies each run of plain bytes with one append and stops only where a byte needs attention: a
// multi-byte sequence is checked and copied whole, anything else is escaped.
bool append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const uchar*>(text.data());
  const auto* const end = p + text.size();
  out.push_back('"');
  while (p != end) {
    const uchar* run = p;
    while (p != end && detail::is_plain(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    const uchar c = *p;
    if (c >= 0x80) {
      const std::size_t n = detail::utf8_length(p, end);
      if (n == 0) return false;
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    ++p;
    static constexpr std::string_view kShort = "\"\\\b\t\n\f\r";
    static constexpr std::string_view kLetters = "\"\\btnfr";
    if (const auto which = kShort.find(static_cast<char>(c)); which != std::string_view::npos) {
      const char escape[] = {'\\', kLetters[which]};
      out.append(escape, sizeof escape);
    } else {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
  out.push_back('"');
  return true;
}

void append_number(std::string& out, const Value& number) {
  switch (number.type()) {
    case Value::value_t::number_integer:
      return append_integer(out, number.get<Value::number_integer_t>());
    case Value::value_t::number_unsigned:
      return append_integer(out, number.get<Value::number_unsigned_t>());
    // The caller must pass a number, since whatever is not an integer is read as a double.
    default:
      return append_double(out, number.get<Value::number_float_t>());
  }
}

}  // namespace detail

std::expected<std::string, std::string> to_compact(const Value& value) {
  return Writer(false).run(value);
}

std::expected<std::string, std::string> to_pretty(const Value& value) {
  return Writer(true).run(value);
}

// Tracks only the nesting level, so the input needs balanced brackets and no whitespace outside
// strings. For {"a":[1]} it breaks the line after { at level 1 and after [ at level 2, then steps
// back one level before each closing bracket.
std::string pretty_from_compact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  std::size_t level = 0;
  auto line_break = [&] {
    out.push_back('\n');
    out.append(level * 2, ' ');
  };
  const std::size_t size = compact.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copied whole: up to the quotation mark that no backslash escapes.
        std::size_t j = i + 1;
        while (j < size && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        // Brackets, commas and colons inside a string are thus not taken for structure. If the
        // text ends inside one, substr shortens the piece and the loop stops.
        out.append(compact.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '[':
      case '{':
        out.push_back(c);
        // An empty pair is consumed here with its closing bracket, which keeps it on one line and
        // leaves the level unchanged.
        if (i + 1 < size && compact[i + 1] == (c == '[' ? ']' : '}')) {
          out.push_back(compact[++i]);
        } else {
          ++level;
          line_break();
        }
        break;
      case ']':
      case '}':
        if (level > 0) --level;
        line_break();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        line_break();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform::json
