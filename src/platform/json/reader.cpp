#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "platform/json/text_forms.hpp"
#include "platform/json/utf8.hpp"

namespace platform::json {
namespace {

using uchar = unsigned char;

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

using detail::is_plain;
using detail::utf8_length;

class Reader {
 public:
  Reader(std::string_view text, ReadOptions options)
      : begin_(reinterpret_cast<const uchar*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options) {}

  std::expected<Value, std::string> run() {
    Value value;
    skip_whitespace();
    if (p_ == end_) return std::unexpected(begin_ == end_ ? "empty text" : "no value in the text");
    if (!read_value(value, 0)) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (p_ != end_) return std::unexpected(at("text after the value"));
    return value;
  }

  std::expected<std::string, std::string> run_compact() {
    std::string out;
    out.reserve(static_cast<std::size_t>(end_ - begin_));
    skip_whitespace();
    if (p_ == end_) return std::unexpected(begin_ == end_ ? "empty text" : "no value in the text");
    if (!compact_value(out, 0)) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (p_ != end_) return std::unexpected(at("text after the value"));
    return out;
  }

  std::expected<Members, std::string> run_members(std::size_t text_from) {
    Members result;
    auto& members = result.object.get_ref<Value::object_t&>();
    auto& too_deep = result.too_deep;
    skip_whitespace();
    if (p_ == end_ || *p_ != '{') {
      fail(p_ == end_ ? "empty text" : "expected an object");
      return std::unexpected(std::move(error_));
    }
    std::string key;
    const auto read_key = [&] { return read_string(key); };
    const auto member = [&](const uchar* key_start) {
      const bool repeated = members.contains(key) || result.texts.contains(key) ||
                            std::ranges::find(too_deep, key) != too_deep.end();
      if (repeated && options_.repeated_keys == RepeatedKeys::reject) {
        p_ = key_start;
        return fail("repeated key \"" + key + "\"");
      }
      std::erase(too_deep, key);
      const uchar* value_start = p_;
      Value value;
      std::string text;
      if (read_member(value, text, text_from)) {
        // A repeated key stands once, with its last value, built or kept as text.
        members.erase(key);
        result.texts.erase(key);
        if (text.empty()) {
          members.emplace(std::move(key), std::move(value));
        } else {
          result.texts.emplace(std::move(key), std::move(text));
        }
        return true;
      }
      if (!too_deep_) return false;
      // Checked once more without building anything, so that the rest of the text is still read.
      too_deep_ = false;
      p_ = value_start;
      if (!skip_value()) return false;
      members.erase(key);
      result.texts.erase(key);
      too_deep.push_back(std::move(key));
      return true;
    };
    // Depth 0: each member's value may nest as deeply as a whole text.
    if (!object(0, read_key, member)) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (p_ != end_) return std::unexpected(at("text after the value"));
    return result;
  }

 private:
  std::string at(std::string_view what) const {
    std::string text(what);
    if (p_ == end_) return text + " at the end of the text";
    return text + " at byte " + std::to_string(p_ - begin_);
  }
  bool fail(std::string_view what) {
    error_ = at(what);
    return false;
  }
  bool fail_unexpected() { return fail(p_ == end_ ? "unexpected end" : "unexpected character"); }

  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return fail_unexpected();
    }
    p_ += word.size();
    return true;
  }

  // The grammar of arrays and objects, which every reader below walks with these same steps, so that all of
  // them refuse the same texts with the same words at the same byte. The steps are inlined by force: this
  // file is near the compiler's growth limit, which otherwise leaves some calls out of line in the hot loops.

  // p_ on an opening bracket: steps past it, and says whether anything stands before its closing one (when
  // nothing does, the closing one is stepped past too).
  [[gnu::always_inline]] bool enter(char close) {
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      return false;
    }
    return true;
  }

  // After an element or a member: the comma that brings another (`more`), or the closing bracket.
  [[gnu::always_inline]] bool next(char close, bool& more) {
    skip_whitespace();
    if (p_ == end_) return fail_unexpected();
    more = *p_ == ',';
    if (more || *p_ == close) {
      ++p_;
      return true;
    }
    return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
  }

  // Before a member: its key's opening quotation mark, where p_ is left.
  [[gnu::always_inline]] bool key_ahead() {
    skip_whitespace();
    if (p_ != end_ && *p_ == '"') return true;
    return fail(p_ == end_ ? "unexpected end" : "expected a key");
  }

  // After a member's key: the colon, and p_ left on what follows it.
  [[gnu::always_inline]] bool colon() {
    skip_whitespace();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    skip_whitespace();
    return true;
  }

  // p_ on the '[' of an array that `depth` arrays and objects enclose, itself included; element() reads each
  // element's value.
  template <class Element>
  bool array(std::size_t depth, Element&& element) {
    if (depth > kMaxDepth) return too_deep();
    for (bool more = enter(']'); more;) {
      skip_whitespace();
      if (!element() || !next(']', more)) return false;
    }
    return true;
  }

  // p_ on the '{' of an object that `depth` arrays and objects enclose, itself included; read_key reads each
  // key string, then member(key_start) the value after its colon (key_start: where that key began, for an
  // error about the key itself).
  template <class ReadKey, class Member>
  bool object(std::size_t depth, ReadKey&& read_key, Member&& member) {
    if (depth > kMaxDepth) return too_deep();
    for (bool more = enter('}'); more;) {
      if (!key_ahead()) return false;
      const uchar* key_start = p_;
      if (!read_key() || !colon() || !member(key_start) || !next('}', more)) return false;
    }
    return true;
  }

  // depth: how many arrays and objects enclose this value.
  bool read_value(Value& out, std::size_t depth) {
    if (p_ == end_) return fail_unexpected();
    switch (*p_) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"':
        out = Value::string_t();
        return read_string(out.get_ref<Value::string_t&>());
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return read_number(out);
        return fail_unexpected();
    }
  }

  // One member's value: built into `out`, or, when its compact text is text_from bytes or more, kept as that
  // text in `text` (never empty then). Values short of that are first written as text only when a limit is
  // set, and then read back from it.
  bool read_member(Value& out, std::string& text, std::size_t text_from) {
    if (text_from == std::numeric_limits<std::size_t>::max()) return read_value(out, 0);
    if (!compact_value(text, 0)) return false;
    if (text.size() < text_from) {
      out = Reader(text, options_).run().value();  // written by compact_value: always a valid text
      text.clear();
    }
    return true;
  }

  // The compact form of one value, appended to `out` as it is read: what to_compact writes for the value
  // read_value would build. depth: how many arrays and objects enclose this value.
  bool compact_value(std::string& out, std::size_t depth) {
    if (p_ == end_) return fail_unexpected();
    switch (*p_) {
      case '{':
        return compact_object(out, depth + 1);
      case '[':
        return compact_array(out, depth + 1);
      case '"':
        return compact_string(out, nullptr);
      case 't':
        out += "true";
        return literal("true");
      case 'f':
        out += "false";
        return literal("false");
      case 'n':
        out += "null";
        return literal("null");
      default: {
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return fail_unexpected();
        // Most numbers are small whole ones, already in their written form: "0" or digits without a leading
        // zero, signed or not, but not "-0". The others are read and written again.
        const uchar* q = p_ + (*p_ == '-');
        const uchar* digits = q;
        while (q != end_ && *q >= '0' && *q <= '9' && q - digits < 18) ++q;
        const bool plain = q != digits && (*digits != '0' || (q - digits == 1 && digits == p_));
        if (plain && (q == end_ || (*q != '.' && *q != 'e' && *q != 'E' && (*q < '0' || *q > '9')))) {
          out.append(reinterpret_cast<const char*>(p_), q - p_);
          p_ = q;
          return true;
        }
        Value number;
        if (!read_number(number)) return false;
        detail::append_number(out, number);
        return true;
      }
    }
  }

  // A string with no escape is already in its compact form and is copied as it stands; one with an escape is
  // read and written again. `decoded`, when given, receives the string's own bytes if it held an escape.
  bool compact_string(std::string& out, std::string* decoded) {
    const uchar* open = p_;
    const uchar* q = p_ + 1;
    for (;;) {
      while (q != end_ && is_plain(*q)) ++q;
      if (q == end_ || *q < 0x80) break;
      const std::size_t n = utf8_length(q, end_);
      if (n == 0) break;  // read_string below reports it
      q += n;
    }
    if (q != end_ && *q == '"') {
      out.append(reinterpret_cast<const char*>(open), q + 1 - open);
      p_ = q + 1;
      return true;
    }
    std::string text;
    if (!read_string(text)) return false;
    detail::append_string(out, text);  // read_string checked it is UTF-8
    if (decoded) *decoded = std::move(text);
    return true;
  }

  bool compact_array(std::string& out, std::size_t depth) {
    out.push_back('[');
    bool first = true;
    const bool read = array(depth, [&] {
      if (!std::exchange(first, false)) out.push_back(',');
      return compact_value(out, depth);
    });
    if (read) out.push_back(']');
    return read;
  }

  // Members are written in the order they come; when that is not the order of their keys' bytes with each
  // key once, they are put in that order afterwards, the last of a repeated key kept, as a map of the keys
  // would hold them.
  struct Written {
    std::size_t begin;  // the key's opening quotation mark in `out`
    std::size_t colon;
    std::size_t end;      // one past the value
    std::size_t decoded;  // the key's bytes in `keys` when its written form escapes some, or kPlain
  };
  static constexpr std::size_t kPlain = std::numeric_limits<std::size_t>::max();
  struct Level {
    std::vector<Written> members;
    std::vector<std::string> keys;
  };

  bool compact_object(std::string& out, std::size_t depth) {
    const std::size_t start = out.size();
    out.push_back('{');
    // Made once, since a nested object must not move this level, and one past the limit: an object there
    // is refused before its first member.
    if (levels_.empty()) levels_.resize(kMaxDepth + 2);
    auto& [members, keys] = levels_[depth];
    members.clear();
    keys.clear();
    std::string decoded;
    Written member{};
    const auto read_key = [&] {
      if (!members.empty()) out.push_back(',');
      member = {out.size(), 0, 0, kPlain};
      decoded.clear();
      if (!compact_string(out, &decoded)) return false;
      // Written with an escape (longer than its bytes and quotes), the key sorts by the bytes it stands for.
      if (!decoded.empty() && out.size() - member.begin != decoded.size() + 2) {
        member.decoded = keys.size();
        keys.push_back(std::move(decoded));
      }
      return true;
    };
    const bool read = object(depth, read_key, [&](const uchar*) {
      member.colon = out.size();
      out.push_back(':');
      if (!compact_value(out, depth)) return false;
      member.end = out.size();
      members.push_back(member);
      return true;
    });
    if (!read) return false;
    out.push_back('}');
    auto key = [&out, &keys](const Written& m) {
      return m.decoded != kPlain ? std::string_view(keys[m.decoded])
                                 : std::string_view(out).substr(m.begin + 1, m.colon - m.begin - 2);
    };
    bool ordered = true;
    for (std::size_t i = 1; i < members.size() && ordered; ++i)
      ordered = key(members[i - 1]) < key(members[i]);
    if (ordered) return true;
    // Objects are mostly small: an insertion sort, which keeps repeated keys in their order, needs no buffer.
    auto before = [&](const Written& a, const Written& b) { return key(a) < key(b); };
    if (members.size() <= 32) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        const Written moving = members[i];
        std::size_t j = i;
        for (; j > 0 && before(moving, members[j - 1]); --j) members[j] = members[j - 1];
        members[j] = moving;
      }
    } else {
      std::ranges::stable_sort(members, before);
    }
    std::string& sorted = sorted_;
    sorted.clear();
    sorted.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && key(members[i]) == key(members[i + 1])) continue;  // a later one wins
      if (sorted.size() > 1) sorted.push_back(',');
      sorted.append(out, members[i].begin, members[i].end - members[i].begin);
    }
    sorted.push_back('}');
    out.resize(start);
    out += sorted;
    return true;
  }

  bool too_deep() {
    too_deep_ = true;
    return fail("nesting deeper than 127 levels");
  }

  // Checks one value of any depth with the same rules as read_value, keeping the open brackets in a list of
  // its own rather than on the call stack; builds nothing.
  bool skip_value() {
    std::vector<char> open;  // the closing bracket of each container entered
    std::string ignored;
    auto key = [&] { return key_ahead() && read_string(ignored) && colon(); };
    for (;;) {
      skip_whitespace();
      if (p_ == end_) return fail_unexpected();
      if (*p_ == '[' || *p_ == '{') {
        const char close = *p_ == '[' ? ']' : '}';
        if (enter(close)) {
          open.push_back(close);
          if (close == '}' && !key()) return false;
          continue;
        }
      } else {
        Value scalar;
        if (!read_value(scalar, 0)) return false;
      }
      // A value has ended: close what it ended, or go on to the next element or member.
      for (;;) {
        if (open.empty()) return true;
        bool more = false;
        if (!next(open.back(), more)) return false;
        if (!more) {
          open.pop_back();
          continue;
        }
        if (open.back() == '}' && !key()) return false;
        break;
      }
    }
  }

  bool read_array(Value& out, std::size_t depth) {
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    return array(depth, [&] {
      items.emplace_back();
      return read_value(items.back(), depth);
    });
  }

  bool read_object(Value& out, std::size_t depth) {
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    std::string key;
    const auto read_key = [&] { return read_string(key); };
    return object(depth, read_key, [&](const uchar* key_start) {
      auto [slot, fresh] = members.try_emplace(std::move(key));
      if (!fresh) {
        if (options_.repeated_keys == RepeatedKeys::reject) {
          p_ = key_start;
          return fail("repeated key \"" + slot->first + "\"");
        }
        slot->second = Value();
      }
      return read_value(slot->second, depth);
    });
  }

  bool read_hex4(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const uchar c = p_[i];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        unit |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        unit |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    p_ += 4;
    return true;
  }

  // p_ stands on the opening quotation mark.
  bool read_string(std::string& out) {
    ++p_;
    // Most strings hold no escape: find their end first so that they are copied with one allocation.
    const uchar* start = p_;
    for (;;) {
      while (p_ != end_ && is_plain(*p_)) ++p_;
      if (p_ == end_ || *p_ < 0x80) break;
      const std::size_t n = utf8_length(p_, end_);
      if (n == 0) return fail("invalid UTF-8");
      p_ += n;
    }
    out.assign(reinterpret_cast<const char*>(start), p_ - start);
    for (;;) {
      if (p_ == end_) return fail("unterminated string");
      const uchar c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!read_escape(out)) return false;
      } else if (c < 0x20) {
        return fail("control character in a string");
      } else {
        const std::size_t n = utf8_length(p_, end_);
        if (n == 0) return fail("invalid UTF-8");
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
      }
      const uchar* run = p_;
      while (p_ != end_ && is_plain(*p_)) ++p_;
      out.append(reinterpret_cast<const char*>(run), p_ - run);
    }
  }

  // p_ stands on the backslash.
  bool read_escape(std::string& out) {
    const uchar* escape = p_;
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    const uchar c = *p_++;
    static constexpr std::string_view kNames = "\"\\/bfnrt";
    static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    if (const auto which = kNames.find(static_cast<char>(c)); which != std::string_view::npos) {
      out.push_back(kMeanings[which]);
      return true;
    }
    if (c != 'u') {
      p_ = escape;
      return fail("invalid escape");
    }
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) {
      p_ = escape;
      return fail("invalid escape");
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      p_ = escape;
      return fail("lone surrogate escape");
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        p_ = escape;
        return fail("lone surrogate escape");
      }
      p_ += 2;
      if (!read_hex4(low)) {
        p_ -= 2;
        return fail("invalid escape");
      }
      if (low < 0xDC00 || low > 0xDFFF) {
        p_ = escape;
        return fail("lone surrogate escape");
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  bool read_number(Value& out) {
    const uchar* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const uchar* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - from;
    };
    const uchar* int_start = p_;
    const auto int_digits = digits();
    if (int_digits == 0) return fail_unexpected();
    if (*int_start == '0' && int_digits > 1) {
      p_ = int_start + 1;
      return fail("leading zero in a number");
    }
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return fail_unexpected();
      whole = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return fail_unexpected();
      whole = false;
    }

    if (whole && int_digits <= 20) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const uchar* d = int_start; d != int_start + int_digits; ++d) {
        const unsigned digit = *d - '0';
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
      if (fits && !negative) {
        out = static_cast<Value::number_unsigned_t>(magnitude);
        return true;
      }
      if (fits && magnitude <= kMinSignedMagnitude) {
        out = magnitude == kMinSignedMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }

    double number = 0;
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    const auto [stop, ec] = std::from_chars(first, last, number);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(int_start, int_digits)) {
        p_ = start;
        return fail("number too large for a double");
      }
      number = negative ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
    } else if (ec != std::errc() || stop != last) {
      p_ = start;
      return fail("malformed number");
    }
    out = number;
    return true;
  }

  // For a number from_chars found out of range: whether it lies above the doubles rather than below them.
  // Its decimal magnitude is the place of its first significant digit, moved by the exponent.
  bool overflows(const uchar* int_start, std::ptrdiff_t int_digits) const {
    const uchar* d = int_start;
    std::int64_t place = 0;
    if (!(int_digits == 1 && *d == '0')) {
      place = int_digits - 1;
    } else if (int_start + 1 != p_ && int_start[1] == '.') {
      d = int_start + 2;  // past "0."
      place = -1;
      while (d != p_ && *d == '0') {
        --place;
        ++d;
      }
    }
    const uchar* e = int_start;
    while (e != p_ && *e != 'e' && *e != 'E') ++e;
    if (e == p_) return place > 0;
    ++e;
    const bool minus = *e == '-';
    if (*e == '+' || *e == '-') ++e;
    std::int64_t exponent = 0;
    for (; e != p_; ++e) exponent = std::min<std::int64_t>(exponent * 10 + (*e - '0'), 1'000'000'000);
    return place + (minus ? -exponent : exponent) > 0;
  }

  const uchar* begin_;
  const uchar* p_;
  const uchar* end_;
  ReadOptions options_;
  std::string error_;
  bool too_deep_ = false;      // the last failure was the nesting limit
  std::vector<Level> levels_;  // compact_object's members, one list a level
  std::string sorted_;         // where compact_object puts an object's members in order
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, ReadOptions options) {
  return Reader(text, options).run();
}

std::expected<Members, std::string> parse_members(std::string_view text, ReadOptions options,
                                                  std::size_t text_from) {
  return Reader(text, options).run_members(text_from);
}

std::expected<std::string, std::string> compact_text(std::string_view text) {
  return Reader(text, {}).run_compact();
}

}  // namespace platform::json
