/*
 * Checks the JSON layer's reader, writer and parsers against exact error texts. read_sample builds
 * a three-field record reader from field descriptors, and read_error reduces each outcome to
 * either "ok" or the error message, so every case table compares plain strings. Writer cases
 * contrast the insertion-ordered and key-sorted object kinds. Parser cases pin the duplicate-key,
 * nesting-depth and NUL-byte refusals, all of kind ErrorKind::Serialize.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kestro/json.hpp"

namespace kestro {
namespace {

// Test record: name has no default and must be present, count keeps 7 when absent, and flag may be
// absent or null.
struct Sample {
  std::string name;
  std::int64_t count = 7;
  std::optional<bool> flag;
};

// Descriptors are listed in declaration order, and the array cases rely on that order to fill
// name, count and flag by position. "struct Sample" is the text that type and length errors quote,
// and the length error's "3 elements" matches the three descriptors.
Result<Sample> read_sample(const json::Value& v) {
  return json::read_record<Sample>(v, "struct Sample",
                                   {
                                       json::required("name", &Sample::name, json::as_string),
                                       json::field("count", &Sample::count, json::as_i64),
                                       json::field("flag", &Sample::flag,
                                                   [](const json::Value& x) { return json::as_optional(x, json::as_bool); }),
                                   });
}

std::string read_error(std::string_view text) {
  // value() on the parse assumes each input is well-formed JSON; only the record reading is under
  // test.
  auto r = read_sample(json::parse(text).value());
  return r ? "ok" : r.error().message();
}

// The cases show several rules. Key matching is exact, so "Name" and "other" are ignored.
// 9223372036854775808, one past the largest i64, is an invalid value rather than an invalid type.
// An array needs at least the first element but no more than three.
TEST(JsonReader, RecordTexts) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"name":"a","count":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected i64"},
      {R"({"name":"a","count":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"a","flag":[]})", "invalid type: sequence, expected a boolean"},
      {R"({"name":{}})", "invalid type: map, expected a string"},
      {"null", "invalid type: null, expected struct Sample"},
      {"[]", "invalid length 0, expected struct Sample with 3 elements"},
      {R"(["a",1,true,4])", "invalid length 4, expected fewer elements in array"},
      {R"({"name":"a","Name":1,"other":null})", "ok"},
      {R"(["a"])", "ok"},
  };
  // Streaming c.input names the failing case in the test report.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.expected) << c.input;
}

TEST(JsonReader, DefaultsAndOptionals) {
  // The explicit null for flag leaves the optional empty, and the absent count keeps its in-class
  // default of 7.
  auto s = read_sample(json::parse(R"({"name":"n","flag":null})").value()).value();
  EXPECT_EQ(s.count, 7);
  EXPECT_FALSE(s.flag.has_value());
  // The array form fills fields by position, so -3 replaces the default count.
  s = read_sample(json::parse(R"(["n", -3, false])").value()).value();
  EXPECT_EQ(s.count, -3);
  EXPECT_EQ(s.flag, false);
}

TEST(JsonReader, IntegerRanges) {
  // 4294967295 is the largest u32 and reads back; one more is an invalid value. A negative integer
  // is likewise a value error, not a type error, for u64.
  EXPECT_EQ(json::as_u32(json::Value(4294967295ULL)).value(), 4294967295U);
  EXPECT_EQ(json::as_u32(json::Value(4294967296ULL)).error().message(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(json::as_u64(json::Value(-1)).error().message(), "invalid value: integer `-1`, expected u64");
}

TEST(JsonReader, Variants) {
  constexpr std::string_view names[] = {"a", "b"};
  // as_variant returns an index into names: the string "b" selects 1, and an object keyed by a
  // name, as in {"a":null}, selects that name's index 0.
  EXPECT_EQ(json::as_variant(json::Value("b"), "enum E", names).value(), 1U);
  EXPECT_EQ(json::as_variant(json::parse(R"({"a":null})").value(), "enum E", names).value(), 0U);
  // An unknown name lists the accepted names in the message, while an integer is a type error
  // naming the enum.
  EXPECT_EQ(json::as_variant(json::Value("c"), "enum E", names).error().message(),
            "unknown variant `c`, expected `a` or `b`");
  EXPECT_EQ(json::as_variant(json::Value(1), "enum E", names).error().message(),
            "invalid type: integer `1`, expected enum E");
}

TEST(JsonWriter, DeclaredAndSortedOrder) {
  // json::Ordered writes keys in insertion order, so zeta stays first; a plain Value writes them
  // sorted, and pretty uses a two-space indent with ": " separators.
  json::Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  EXPECT_EQ(json::dump(o), R"({"zeta":1,"alpha":"x"})");
  json::Value v;
  v["zeta"] = 1;
  v["alpha"] = "x";
  EXPECT_EQ(json::dump(v), R"({"alpha":"x","zeta":1})");
  EXPECT_EQ(json::pretty(v), "{\n  \"alpha\": \"x\",\n  \"zeta\": 1\n}");
  // Invalid UTF-8 never throws on the way out.
  json::Value bad = std::string("a\xff");
  // The lone 0xFF byte is written as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(json::dump(bad), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonParse, FailureIsSerialize) {
  auto r = json::parse("{oops");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
  // rfind from position 0 checks that the message starts with "parse error".
  EXPECT_EQ(r.error().message().rfind("parse error", 0), 0U) << r.error().message();
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(JsonParse, StrictRefusesRepeatedKeys) {
  // parse_strict reports the repeated top-level a, while keys in separate objects never clash, as
  // the array case shows. Plain parse accepts the repeat and keeps the last value, 3.
  EXPECT_EQ(json::parse_strict(R"({"a":1,"b":{"a":2},"a":3})").error().message(), "duplicate field `a`");
  EXPECT_EQ(json::parse(R"({"a":1,"a":3})").value()["a"], 3);
  EXPECT_TRUE(json::parse_strict(R"([{"a":1},{"a":2}])"));
  EXPECT_EQ(json::parse_strict("[").error().kind(), ErrorKind::Serialize);
}

TEST(JsonParse, NestingHasALimit) {
  // nested(n) builds n opening brackets and then n closing ones, so nested(512) sits exactly at
  // the limit.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nested(512)));
  // The enclosing object counts as one level, so 511 arrays inside it reach 512.
  EXPECT_TRUE(json::parse_strict("{\"a\":" + nested(511) + "}"));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(json::parse("[\"" + std::string(4096, '[') + "\\\"\"]"));
  // Each text fails at byte 512, the offset of the 513th opening bracket, whether it is one level
  // too deep, a million deep, or never closed. parse_ordered refuses the same texts.
  for (const std::string& deep : {nested(513), std::string(1'000'000, '[') + std::string(1'000'000, ']'),
                                  std::string(1'000'000, '{')}) {
    for (const auto& r : {json::parse(deep), json::parse_strict(deep)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
      EXPECT_EQ(r.error().message(), "JSON nested deeper than 512 levels at byte 512");
    }
    EXPECT_FALSE(json::parse_ordered(deep));
  }
}

// A raw NUL is refused wherever it stands and in every reading mode; the
// parser alone would stop at it and read what came before as the whole text.
TEST(JsonParse, ARawNulIsRefused) {
  using namespace std::string_literals;
  // Each pair is a text and the offset of its NUL. In the last case 600 brackets follow the NUL,
  // so the NUL error is expected instead of the depth error.
  const std::pair<std::string, std::size_t> cases[] = {
      {"{\"a\":1}\0{\"a\":2}"s, 7}, {"{\"a\":1}\0"s, 7}, {"\0"s, 0},
      {"[\"a\0b\"]"s, 3},             {"[1,\0 2]"s, 3},    {"{\"a\":1} \0"s + std::string(600, '['), 8},
  };
  for (const auto& [text, at] : cases) {
    const std::string want = fmt::format("JSON text holds a NUL byte at byte {}", at);
    for (const auto& r : {json::parse(text), json::parse_strict(text)}) {
      // Dumping *r shows the parsed value if parsing succeeds against expectation.
      ASSERT_FALSE(r) << json::dump(*r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Serialize);
      EXPECT_EQ(r.error().message(), want);
    }
    const auto ordered = json::parse_ordered(text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().message(), want);
  }
  // The escaped form is a NUL inside a string, which JSON allows.
  EXPECT_EQ(json::parse_strict(R"(["a\u0000b"])").value()[0], "a\0b"s);
}

TEST(JsonReader, FloatTextsArePlainDecimals) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},       {1.5, "1.5"},         {-2.25, "-2.25"},   {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"}, {-1.5e-5, "-0.000015"}, {1.25e17, "125000000000000000.0"}, {123456.5, "123456.5"},
  };
  // unexpected writes a double as a plain decimal with no exponent and at least one fractional
  // digit. So 1e20 prints all twenty zeros plus ".0", and 1e-7 prints as 0.0000001.
  for (const auto& c : cases) EXPECT_EQ(json::unexpected(json::Value(c.value)), fmt::format("floating point `{}`", c.text));
}

}  // namespace
}  // namespace kestro
