#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/json/writer.hpp"

namespace json = platform::json;
using json::Value;

namespace {

struct Accepted {
  std::string text;
  Value expected;
};
void PrintTo(const Accepted& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class ReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, ReadsTheValue) {
  const auto& [text, expected] = GetParam();
  auto value = json::parse(text);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, expected);
  // nlohmann compares numbers across kinds, so the kind is checked on its own.
  EXPECT_EQ(value->type(), expected.type());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderAccepts,
    testing::Values(
        Accepted{"null", nullptr}, Accepted{"true", true}, Accepted{"false", false},
        Accepted{" \t\r\n[1, 2] \n\n\t ", Value::array({1u, 2u})},
        Accepted{"{\"a\" : [ {} , [] , \"\" ] }",
                 Value::object({{"a", Value::array({Value::object(), Value::array(), ""})}})},
        // Integers keep their kind while they fit 64 bits: unsigned when not negative, signed when negative.
        Accepted{"0", Value(std::uint64_t{0})},
        Accepted{"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
        Accepted{"-1", Value(std::int64_t{-1})},
        Accepted{"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        Accepted{"18446744073709551616", Value(18446744073709551616.0)},
        Accepted{"-9223372036854775809", Value(-9223372036854775809.0)},
        Accepted{"100000000000000000000000", Value(1e23)},
        // Anything with a fraction or an exponent is a double, even when whole.
        Accepted{"1.0", Value(1.0)}, Accepted{"1e2", Value(100.0)}, Accepted{"1E+2", Value(100.0)},
        Accepted{"-0.0", Value(-0.0)}, Accepted{"2.5e-3", Value(0.0025)},
        Accepted{"1.7976931348623157e308", Value(1.7976931348623157e308)},
        Accepted{"4.9e-324", Value(4.9e-324)},
        // Below the smallest double is not "too large": it reads as zero.
        Accepted{"1e-400", Value(0.0)}, Accepted{"0.0000000000000000000000001e-380", Value(0.0)},
        Accepted{"-1e-99999999999999999999", Value(-0.0)},
        Accepted{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Value("\"\\/\b\f\n\r\t")},
        Accepted{"\"\\u00e9\\u00C9\"", Value("\xC3\xA9\xC3\x89")},
        Accepted{"\"\\u0000\"", Value(std::string(1, '\0'))},
        Accepted{"\"\\ud83d\\ude00\"", Value("\xF0\x9F\x98\x80")},
        Accepted{"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"",
                 Value("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF")},
        Accepted{"\"\x7F\"", Value("\x7F")}));

struct Rejected {
  const char* why;
  std::string text;
};
void PrintTo(const Rejected& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class ReaderRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ReaderRejects, WithAReason) {
  auto value = json::parse(GetParam().text);
  ASSERT_FALSE(value.has_value()) << "read " << value->dump();
  EXPECT_FALSE(value.error().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderRejects,
    testing::Values(
        Rejected{"empty", ""}, Rejected{"blanks only", " \n "},
        Rejected{"byte-order mark", "\xEF\xBB\xBFnull"}, Rejected{"line comment", "// note\n1"},
        Rejected{"block comment", "[1 /* note */]"}, Rejected{"trailing comma in an array", "[1,]"},
        Rejected{"trailing comma in an object", "{\"a\":1,}"}, Rejected{"two values", "{} {}"},
        Rejected{"word after the value", "null x"}, Rejected{"vertical tab is not whitespace", "\v1"},
        Rejected{"form feed is not whitespace", "1\f"},
        Rejected{"no-break space is not whitespace",
                 "\xC2\xA0"
                 "1"},
        Rejected{"leading zero", "01"}, Rejected{"negative leading zero", "-01"}, Rejected{"lone minus", "-"},
        Rejected{"plus sign", "+1"}, Rejected{"bare fraction", ".5"}, Rejected{"empty fraction", "1."},
        Rejected{"empty exponent", "1e"}, Rejected{"signed empty exponent", "1e+"}, Rejected{"hex", "0x10"},
        Rejected{"NaN", "NaN"}, Rejected{"infinity", "-Infinity"},
        Rejected{"too large for a double", "1e309"}, Rejected{"too large, negative", "-1.8e308"},
        Rejected{"too large, long digits", std::string(400, '9') + ".5"},
        Rejected{"too large, small mantissa", "0.001e312"},
        Rejected{"too large, huge exponent", "1e99999999999999999999"},
        Rejected{"unknown escape", "\"\\x41\""}, Rejected{"short unicode escape", "\"\\u12\""},
        Rejected{"non-hex unicode escape", "\"\\u12G4\""}, Rejected{"escaped quote only", "\"\\\""},
        Rejected{"lone high surrogate", "\"\\ud83d\""}, Rejected{"lone low surrogate", "\"\\ude00\""},
        Rejected{"high surrogate then a letter", "\"\\ud83d\\u0041\""},
        Rejected{"two high surrogates", "\"\\ud83d\\ud83d\""}, Rejected{"raw control character", "\"a\tb\""},
        Rejected{"raw line feed", "\"a\nb\""}, Rejected{"unterminated string", "\"abc"},
        Rejected{"single quotes", "'a'"}, Rejected{"overlong UTF-8", "\"\xC0\x80\""},
        Rejected{"UTF-8 surrogate", "\"\xED\xA0\x80\""}, Rejected{"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
        Rejected{"lone continuation byte", "\"\x80\""}, Rejected{"truncated sequence", "\"\xE2\x82\""},
        Rejected{"Latin-1 byte", "\"caf\xE9\""}, Rejected{"non-ASCII outside a string", "[1]\xFF"},
        Rejected{"missing comma", "[1 2]"}, Rejected{"key not a string", "{1:2}"},
        Rejected{"missing colon", "{\"a\" 1}"}, Rejected{"unclosed array", "[1"},
        Rejected{"unclosed object", "{"}, Rejected{"truncated literal", "tru"},
        Rejected{"capitalised literal", "True"}),
    [](const testing::TestParamInfo<Rejected>& info) {
      std::string name;
      for (const char* c = info.param.why; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

std::string nested(std::size_t levels, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects && i % 2 ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = levels; i-- > 0;) text += objects && i % 2 ? "}" : "]";
  return text;
}

TEST(Reader, NestsUpTo127LevelsAndNoFurther) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "arrays and objects" : "arrays");
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth, objects)).has_value());
    auto too_deep = json::parse(nested(json::kMaxDepth + 1, objects));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_NE(too_deep.error().find("nesting"), std::string::npos) << too_deep.error();
  }
  // Depth counts enclosing containers, not containers seen: many siblings at level 127 stay fine.
  EXPECT_TRUE(
      json::parse("[" + nested(json::kMaxDepth - 1, false) + "," + nested(json::kMaxDepth - 1, true) + "]")
          .has_value());
  // Far too deep must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(json::parse(std::string(1'000'000, '[')).has_value());
}

TEST(Reader, ErrorsSayWhatAndWhere) {
  auto bad_escape = json::parse("[\"ok\", \"\\q\"]");
  ASSERT_FALSE(bad_escape.has_value());
  EXPECT_EQ(bad_escape.error(), "invalid escape at byte 8");
  auto surrogate = json::parse("\"\\udc00\"");
  ASSERT_FALSE(surrogate.has_value());
  EXPECT_EQ(surrogate.error(), "lone surrogate escape at byte 1");
  auto cut = json::parse("{\"a\":");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "unexpected end at the end of the text");
}

TEST(Reader, ObjectsAreOrderedByKeyBytes) {
  auto value = json::parse(R"({"b":1,"\u00e9":2,"a":3,"B":4,"ab":5,"":6,"a\u0000":7})");
  ASSERT_TRUE(value.has_value()) << value.error();
  std::vector<std::string> keys;
  for (const auto& [key, _] : value->items()) keys.push_back(key);
  // Capitals first, a prefix before its extensions, anything beyond ASCII last.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", std::string("a\0", 2), "ab", "b", "\xC3\xA9"}));
}

TEST(Reader, ARepeatedKeyStandsOnceWithItsLastValue) {
  auto value = json::parse(R"({"a":1,"b":{"x":true},"a":[2],"b":null,"a":"last"})");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, Value::object({{"a", "last"}, {"b", nullptr}}));
  EXPECT_EQ(value->size(), 2u);
}

TEST(Reader, RepeatedKeysCanBeRefused) {
  const json::ReadOptions refuse{.repeated_keys = json::RepeatedKeys::reject};
  auto repeated = json::parse(R"({"id":1,"look":"a","look":"b"})", refuse);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "repeated key \"look\" at byte 19");
  // Nested objects are checked too; the same key in different objects is no repetition.
  EXPECT_FALSE(json::parse(R"([{"a":{"k":1,"k":2}}])", refuse).has_value());
  EXPECT_TRUE(json::parse(R"([{"look":1},{"look":2,"x":{"look":3}}])", refuse).has_value());
  // Escapes are decoded before keys are compared.
  EXPECT_FALSE(json::parse(R"({"look":1,"l\u006fok":2})", refuse).has_value());
}

}  // namespace

// Named arguments: each member is held to the limit on its own, and one nested too deeply is named rather
// than failing the others, so that its command can say which argument it refuses.
TEST(ReaderMembers, AMemberNestedTooDeeplyIsLeftOutAndNamed) {
  const std::string deep = nested(json::kMaxDepth + 1, true);
  const std::string very_deep = std::string(40'000, '[') + std::string(40'000, ']');
  struct Case {
    std::string text;
    Value object;
    std::vector<std::string> too_deep;
  };
  const Case cases[] = {
      {"{}", Value::object(), {}},
      {R"({"a":)" + nested(json::kMaxDepth, true) + R"(,"b":"x"})",
       {{"a", json::parse(nested(json::kMaxDepth, true)).value()}, {"b", "x"}},
       {}},
      {R"({"a":1,"deep":)" + deep + R"(,"z":[true]})", {{"a", 1}, {"z", {true}}}, {"deep"}},
      {R"({"deep":)" + very_deep + R"(,"text":"kept"})", {{"text", "kept"}}, {"deep"}},
      {R"({"x":)" + deep + R"(,"x":2})", {{"x", 2}}, {}},
      {R"({"x":2,"x":)" + deep + "}", Value::object(), {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto members = json::parse_members(c.text);
    ASSERT_TRUE(members) << members.error();
    EXPECT_EQ(members->object, c.object);
    EXPECT_EQ(members->too_deep, c.too_deep);
  }
}

TEST(ReaderMembers, ATooDeepMemberIsStillReadStrictly) {
  const std::string open(300, '[');
  const std::string close(300, ']');
  for (const std::string& text : {
           R"({"a":)" + open + "1," + close + "}",            // a trailing comma deep inside
           R"({"a":)" + open + "{\"k\" 1}" + close + "}",     // a member without its colon
           R"({"a":)" + open + "\"\\q\"" + close + "}",       // an invalid escape
           R"({"a":)" + open + close.substr(1) + "}",         // one bracket left open
           R"({"a":)" + open + "]}" + close.substr(1) + "}",  // brackets that do not match
           R"({"a":)" + open + close + " x}",                 // text after the member
           std::string(R"({"a":)") + std::string(1'000'000, '['),
           std::string("[1]"),
           std::string(),
           std::string("{\"a\":1} 2"),
       }) {
    EXPECT_FALSE(json::parse_members(text)) << text.substr(0, 60) << "..." << text.substr(text.size() - 20);
  }
  auto fine =
      json::parse_members(R"({"a":)" + open + R"({"k":[1,"\u00e9",null,{}],"l":-1.5e3})" + close + "}");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->too_deep, std::vector<std::string>{"a"});
}

namespace {

// The same error at a later byte: `shift` bytes were put in front of the text it was found in.
std::string shifted(const std::string& error, std::size_t shift) {
  const std::string at = " at byte ";
  const auto where = error.rfind(at);
  if (where == std::string::npos) return error;  // at the end of the text, which a prefix does not move
  return error.substr(0, where + at.size()) +
         std::to_string(std::stoul(error.substr(where + at.size())) + shift);
}

// The reader's error, or "read" when the text was read.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "read" : result.error();
}

// Every path that reads an object (building it, writing it compact, reading it as named arguments, keeping a
// member as text, checking a member nested too deeply to build) says the same thing about a bad one, at the
// same byte, whether the object stands alone, inside another or under more levels than may be built.
TEST(ReaderObjects, EveryPathReportsTheSameErrorAtTheSameByte) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a" 1})", "expected ':' at byte 5"},
      {R"({"a":1,})", "expected a key at byte 7"},
      {R"({ "a" : 1 , })", "expected a key at byte 12"},
      {R"({"a":1 "b":2})", "expected ',' or '}' at byte 7"},
      {R"({"a":1])", "expected ',' or '}' at byte 6"},
      {"{1:2}", "expected a key at byte 1"},
      {R"({"a":{"b"}})", "expected ':' at byte 9"},
      {R"({"a\q":1})", "invalid escape at byte 3"},
      {R"({"a":[1,{"b":tru}]})", "unexpected character at byte 13"},
      {"{", "unexpected end at the end of the text"},
      {R"({"a")", "expected ':' at the end of the text"},
      {R"({"a":)", "unexpected end at the end of the text"},
      {R"({"a":1)", "unexpected end at the end of the text"},
      {R"({"a":1,)", "unexpected end at the end of the text"},
      {R"({"a)", "unterminated string at the end of the text"},
  };
  const std::string member = R"({"m":)";
  const std::string too_deep = member + std::string(json::kMaxDepth + 1, '[');
  auto members = [](std::string_view text, std::size_t text_from) {
    return error_of(json::parse_members(text, {}, text_from));
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(json::parse(text)), error);
    EXPECT_EQ(error_of(json::compact_text(text)), error);
    EXPECT_EQ(members(text, std::numeric_limits<std::size_t>::max()), error);
    EXPECT_EQ(members(text, 0), error);
    const std::string inside = member + text;
    const std::string moved = shifted(error, member.size());
    EXPECT_EQ(error_of(json::parse(inside)), moved);
    EXPECT_EQ(error_of(json::compact_text(inside)), moved);
    EXPECT_EQ(members(inside, std::numeric_limits<std::size_t>::max()), moved);
    EXPECT_EQ(members(inside, 0), moved);
    EXPECT_EQ(members(too_deep + text, 0), shifted(error, too_deep.size()));
  }
}

// What the two-step path gives: the value read, then written compact. compact_text must give the same, byte
// for byte, or the same error.
std::expected<std::string, std::string> through_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return json::to_compact(*value);
}

TEST(CompactText, MatchesReadingThenWriting) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string deeper = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::string> texts = {
      // Keys out of order, repeated, and escaped in ways that change where they sort.
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2,"a":3})",
      R"({"b":{"d":1,"c":2},"a":[{"z":0,"y":[]}]})",
      R"({"\u0062":1,"a":2,"b":3})",
      R"({"a\"":1,"a":2,"a!":3})",
      R"({"\n":1," ":2,"\u0000":3})",
      R"({"é":1,"z":2,"\u00e9":3})",
      R"({"\ud83d\ude00":1,"\uffff":2})",
      R"({"x":1,"x":{"b":1,"a":2}})",
      R"({"A":1,"a":2,"B":3})",
      // Strings: escapes that keep or lose their backslash, raw UTF-8, controls.
      R"(["\/","\b\f\n\r\t","\u001f\u007f","\"\\","\u00e9é","\ud834\udd1e"])",
      // Numbers in every form the reader keeps apart.
      "[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1.0,1.5e3,1E2,-0.0,1e-7,123456789012345678901234567890,0.1,1e400,-1e-400,5e-324]",
      "[999999999999999999,-999999999999999999,9999999999999999999,-9999999999999999999,-"
      "9223372036854775807]",
      "[0 ,-1 ,10]",
      "[-01]",
      "[00]",
      "[1x]",
      "-",
      "12",
      "-0",
      "1e5",
      "0.5",
      // Whitespace everywhere it may stand, and the empty containers.
      " \t\n{ \"a\" : [ 1 , { } , [ ] ] , \"b\" :\r\n null } \n",
      "[]",
      "{}",
      "\"\"",
      "true",
      "false",
      "null",
      deep,
      "{\"k\":" + deep + "}",
      // Errors, which must read as the reader's.
      "",
      "  ",
      "[1,]",
      R"({"a" 1})",
      R"({"a":1,})",
      "[1 2]",
      R"(["\q"])",
      R"(["\ud800"])",
      R"(["\udc00x"])",
      "\xef\xbb\xbf{}",
      "[\"\xc0\xaf\"]",
      "[\"\x01\"]",
      "[01]",
      "[1.]",
      "[-]",
      "[1e]",
      "tru",
      "nul",
      "[1] x",
      "{\"a\":1}}",
      deeper,
      "{\"k\":" + deeper + "}",
      "[\"\xed\xa0\x80\"]",
      "[" + std::string(100, '{'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    EXPECT_EQ(json::compact_text(text), through_value(text));
  }
}

// Documents shaped like the page's: objects of every size with keys in any order, some repeated or escaped,
// arrays, strings and numbers of every kind, with whitespace between the tokens.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : random_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  void space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kSpaces[pick(std::size(kSpaces))];
  }
  void string(std::string& out) {
    static const char* kPieces[] = {
        "a", "b",       "id",           "name", "\\u0061",        "\\n", "\\\"",
        "é", "\\u00e9", "\\/",          "Z",    "\\ud83d\\ude00", "😀",   "\\u0000",
        " ", "\\\\",    "long key text"};
    out.push_back('"');
    for (std::size_t n = pick(4); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
    out.push_back('"');
  }
  void value(std::string& out, int depth) {
    space(out);
    switch (depth > 5 ? pick(4) : pick(7)) {
      case 0: {
        static const char* kNumbers[] = {"0",
                                         "-0",
                                         "7",
                                         "-12",
                                         "1.5",
                                         "2e3",
                                         "1E-2",
                                         "-0.0",
                                         "100.0",
                                         "18446744073709551616",
                                         "0.30000000000000004",
                                         "1e21",
                                         "123456"};
        out += kNumbers[pick(std::size(kNumbers))];
        break;
      }
      case 1:
        string(out);
        break;
      case 2:
        out += pick(2) ? "true" : (pick(2) ? "false" : "null");
        break;
      case 3:
        out += "null";
        break;
      case 4:
      case 5: {
        out.push_back('{');
        const std::size_t n = pick(8);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          space(out);
          string(out);
          space(out);
          out.push_back(':');
          value(out, depth + 1);
        }
        space(out);
        out.push_back('}');
        break;
      }
      default: {
        out.push_back('[');
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          value(out, depth + 1);
        }
        space(out);
        out.push_back(']');
      }
    }
    space(out);
  }

  std::mt19937 random_;
};

TEST(CompactText, MatchesReadingThenWritingOnGeneratedDocuments) {
  DocumentMaker maker(20261217);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = maker.document();
    SCOPED_TRACE(text);
    auto compact = json::compact_text(text);
    ASSERT_EQ(compact, through_value(text));
    // The pretty form made from the compact text is the writer's own.
    EXPECT_EQ(json::pretty_from_compact(*compact), json::to_pretty(json::parse(text).value()).value());
  }
}

TEST(ReaderMembers, LargeMembersAreKeptAsTheirCompactText) {
  const std::string big = R"({"z": 1, "a": [1, 2.50, "x\u0041"]})";
  auto members =
      json::parse_members(R"({"small":{"b":1, "a":2},"doc":)" + big + R"(,"again":)" + big +
                              R"(,"again":3,"deep":)" + std::string(128, '[') + std::string(128, ']') + "}",
                          {}, 20);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(members->object, json::parse(R"({"small":{"a":2,"b":1},"again":3})").value());
  ASSERT_EQ(members->texts.size(), 1u);
  EXPECT_EQ(members->texts.at("doc"), R"({"a":[1,2.5,"xA"],"z":1})");
  EXPECT_EQ(members->too_deep, std::vector<std::string>{"deep"});
}

}  // namespace
