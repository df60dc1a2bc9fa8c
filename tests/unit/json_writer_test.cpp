/*
 * Pins the exact text that the compact and pretty JSON writers produce and checks that the reader
 * turns it back into the same value. Tables fix the spelling of single numbers and strings, a
 * seeded random sweep covers doubles, and small documents fix layout and key order. The writers
 * return either text or an error, so two helpers turn an error into a test failure and hand the
 * tests a plain string. The refusal tests call the writers directly, because there the error is
 * the expected result.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "platform/json/reader.hpp"

namespace json = platform::json;
using json::Value;

namespace {

// The error is streamed only when the expectation fails, so error() is not read from a successful
// result. After a failed write the caller gets an empty string and its own comparison still runs.
std::string compact(const Value& value) {
  auto text = json::to_compact(value);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

std::string pretty(const Value& value) {
  auto text = json::to_pretty(value);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

struct NumberForm {
  Value number;
  std::string text;
};
// GoogleTest finds this overload through the argument's namespace and shows the expected text as
// the parameter, instead of a dump of the struct's bytes.
void PrintTo(const NumberForm& c, std::ostream* out) {
  *out << c.text;
}

class WriterNumbers : public testing::TestWithParam<NumberForm> {};

// A bare number has no layout, so both writers must give the same text for it.
TEST_P(WriterNumbers, UseTheExactForm) {
  EXPECT_EQ(compact(GetParam().number), GetParam().text);
  EXPECT_EQ(pretty(GetParam().number), GetParam().text);
}

// The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold; it rounds to 2^53, hence
// the expected text ending in 992. The sum 0.1 + 0.2 needs all 17 digits to read back as the same
// double, while 0.1 needs one. NaN and infinity have no JSON spelling and come out as null, not as
// an error.
INSTANTIATE_TEST_SUITE_P(
    Forms, WriterNumbers,
    testing::Values(
        NumberForm{std::uint64_t{100}, "100"}, NumberForm{std::int64_t{-7}, "-7"},
        NumberForm{std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        NumberForm{std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        // Whole doubles keep a zero fraction so that they read back as doubles.
        NumberForm{0.0, "0.0"}, NumberForm{-0.0, "-0.0"}, NumberForm{100.0, "100.0"},
        NumberForm{-3.0, "-3.0"}, NumberForm{1.5, "1.5"}, NumberForm{12.5, "12.5"}, NumberForm{0.1, "0.1"},
        NumberForm{0.1 + 0.2, "0.30000000000000004"}, NumberForm{123456.789, "123456.789"},
        // Plain decimal from 1e-5 up to, not including, 1e16.
        NumberForm{0.00001, "0.00001"}, NumberForm{-0.000012, "-0.000012"},
        NumberForm{9999999999999998.0, "9999999999999998.0"},
        NumberForm{9007199254740993.0, "9007199254740992.0"}, NumberForm{1e15, "1000000000000000.0"},
        // Outside it, the exponent with its sign always written and no leading zeros.
        NumberForm{1e16, "1e+16"}, NumberForm{9.9e-6, "9.9e-6"}, NumberForm{1.5e-7, "1.5e-7"},
        NumberForm{-2.5e20, "-2.5e+20"}, NumberForm{1e100, "1e+100"}, NumberForm{0.000001, "1e-6"},
        NumberForm{1.7976931348623157e308, "1.7976931348623157e+308"}, NumberForm{5e-324, "5e-324"},
        NumberForm{std::numeric_limits<double>::quiet_NaN(), "null"},
        NumberForm{-std::numeric_limits<double>::infinity(), "null"}));

// Random bit patterns reach every size of exponent, which evenly spread values would not. The
// fixed seed makes a failure repeatable.
TEST(Writer, EveryDoubleReadsBackBitForBit) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200'000; ++i) {
    const double d = std::bit_cast<double>(random());
    // Infinities and NaNs are written as null, so they cannot read back as doubles.
    if (!std::isfinite(d)) continue;
    const std::string text = compact(d);
    auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    // A whole double written without its fraction would read back as an integer and fail here,
    // even though the number is equal.
    ASSERT_TRUE(back->is_number_float()) << text;
    // Comparing bits tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

struct StringForm {
  std::string value;
  std::string text;
};
// PrintToString quotes and escapes the text, so control characters stay readable in the test
// output.
void PrintTo(const StringForm& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class WriterStrings : public testing::TestWithParam<StringForm> {};

TEST_P(WriterStrings, EscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(compact(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Forms, WriterStrings,
                         testing::Values(StringForm{"", R"("")"}, StringForm{"say \"hi\"", R"("say \"hi\"")"},
                                         StringForm{"a\\b", R"("a\\b")"},
                                         StringForm{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                                         StringForm{std::string(1, '\0'), R"("\u0000")"},
                                         StringForm{"\x01\x1f", R"("\u0001\u001f")"},
                                         StringForm{"\x0b\x1b", R"("\u000b\u001b")"},
                                         StringForm{"a/b", R"("a/b")"}, StringForm{"\x7f", "\"\x7f\""},
                                         StringForm{"</script>", R"("</script>")"},
                                         StringForm{"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
                                                    "\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""}));

TEST(Writer, RefusesValuesNoJsonTextCanCarry) {
  // Written as they stand, such bytes would make a file that reads back as nothing.
  for (const Value& bad : {Value("caf\xE9"), Value::object({{"ok", Value::array({"\xED\xA0\x80"})}}),
                           Value::object({{"\xFF", 1}}), Value::binary({1, 2})}) {
    // The replace handler substitutes invalid bytes; with the default handler dump would throw
    // while building the failure message.
    EXPECT_FALSE(json::to_compact(bad).has_value())
        << bad.dump(-1, ' ', false, Value::error_handler_t::replace);
    EXPECT_FALSE(json::to_pretty(bad).has_value());
  }
}

// Keys are written in byte order, not insertion order: "B" is 0x42 and so precedes "a", 0x61.
TEST(Writer, CompactHasNoWhitespaceOutsideStrings) {
  const Value doc = Value::object({{"b", Value::array({1u, 2.5, nullptr, true})},
                                   {"a", Value::object({{"k k", " v "}})},
                                   {"B", Value::array()},
                                   {"e", Value::object()}});
  EXPECT_EQ(compact(doc), R"({"B":[],"a":{"k k":" v "},"b":[1,2.5,null,true],"e":{}})");
}

// Empty containers stay on one line at any depth, and no newline follows the last brace.
TEST(Writer, PrettyIndentsTwoSpacesALevel) {
  const Value doc =
      Value::object({{"list", Value::array({1u, Value::array(), Value::object({{"z", false}})})},
                     {"empty", Value::object()},
                     {"name", "x"}});
  EXPECT_EQ(pretty(doc),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {\n"
            "      \"z\": false\n"
            "    }\n"
            "  ],\n"
            "  \"name\": \"x\"\n"
            "}");
  EXPECT_EQ(pretty(Value::array()), "[]");
  EXPECT_EQ(pretty("top"), "\"top\"");
}

TEST(Writer, WindowBoundsComeOutAsSixLines) {
  const Value bounds = Value::object({{"x", std::int64_t{-1920}},
                                      {"y", std::uint64_t{40}},
                                      {"width", std::uint64_t{420}},
                                      {"height", std::uint64_t{560}}});
  EXPECT_EQ(pretty(bounds), "{\n  \"height\": 560,\n  \"width\": 420,\n  \"x\": -1920,\n  \"y\": 40\n}");
}

TEST(Writer, BothFormsReadBackToTheSameValue) {
  auto doc = json::parse(R"({"npcs":[{"id":12,"names":{"fr":"Ga\u00ebl","en":"Gael \"the\" \\ one"},
      "pos":[{"x":-3,"y":18,"w":1.25e-9}]}],"version":"2.71","big":1e300,"tab":"\t","neg":-0.5})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  for (const std::string& text : {compact(*doc), pretty(*doc)}) {
    auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, *doc);
    // Value equality lets an integer equal a double of the same size; comparing the text as well
    // catches such a change of type.
    EXPECT_EQ(compact(*back), compact(*doc));
  }
}

}  // namespace

// A document deeper than the reader takes would be stored and then read back as nothing; the writers refuse
// it instead, whatever its depth, without using the stack for every level.
TEST(Writer, RefusesWhatTheReaderCouldNotReadBack) {
  // Builds from the inside out in a loop, alternating arrays and objects: three levels give [0],
  // then {"k":[0]}, then [{"k":[0]}].
  auto nested = [](std::size_t levels) {
    Value value = 0;
    for (std::size_t i = 0; i < levels; ++i) {
      Value outer = i % 2 ? Value::object() : Value::array();
      // The cast to void gives both branches the same type, since push_back returns nothing.
      i % 2 ? void(outer["k"] = std::move(value)) : outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  for (auto write : {json::to_compact, json::to_pretty}) {
    auto fine = write(nested(json::kMaxDepth));
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_TRUE(json::parse(*fine).has_value());
    // One level past the limit pins the boundary, as exactly kMaxDepth levels were accepted above.
    for (std::size_t levels : {json::kMaxDepth + 1, std::size_t{200'000}}) {
      auto refused = write(nested(levels));
      ASSERT_FALSE(refused) << levels;
      EXPECT_EQ(refused.error(), "nesting deeper than 127 levels");
    }
  }
}
