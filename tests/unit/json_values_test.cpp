/*
 * Pins down how loosely typed JSON is turned into numbers, truth values and text, and what comes
 * back when it cannot be. The tables hold JSON source that is parsed before each conversion, so a
 * quoted entry is a JSON string and an unquoted one a real number, boolean, null or container. An
 * empty optional stands for a refused conversion. Decimal text is also tested by itself, since its
 * parser is stricter than the JSON conversion about spaces.
 */
#include "velorin/base/json_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velorin/base/decimal.h"

using namespace velorin;

// Strings may have spaces around the number and may leave out the digits on one side of the point,
// but a comma, hex digits, an unfinished exponent or a second number makes the whole text invalid.
TEST(JsonValues, NumberConversion) {
  struct Case {
    const char* value;
    std::optional<double> want;
  } cases[] = {
      {"2", 2.0},       {"2.5", 2.5},          {"true", 1.0},      {"false", 0.0},     {"\"2.5\"", 2.5},
      {"\" 7 \"", 7.0}, {"\"-1e3\"", -1000.0}, {"\".5\"", 0.5},    {"\"5.\"", 5.0},    {"\"+3\"", 3.0},
      {"null", {}},     {"[1]", {}},           {"{}", {}},         {"\"abc\"", {}},    {"\"\"", {}},
      {"\"1,5\"", {}},  {"\"0x10\"", {}},      {"\"1e\"", {}},     {"\"--1\"", {}},    {"\"1 2\"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_number(json::parse(c.value)), c.want) << c.value;
  // JSON has no literal for these values, so they arrive as strings. NaN is unequal to itself,
  // which rules out a row in the table above.
  EXPECT_TRUE(std::isinf(*to_number(json("-Infinity"))));
  EXPECT_TRUE(std::isinf(*to_number(json("inf"))));
  EXPECT_TRUE(std::isnan(*to_number(json(" NaN "))));
}

// Real numbers are cut towards zero, so -3.9 gives -3 and not -4. Strings must already be whole:
// "3.0" is refused although the number 3.9 is taken.
TEST(JsonValues, WholeNumberConversion) {
  struct Case {
    const char* value;
    std::optional<long long> want;
  } cases[] = {
      {"3", 3},        {"true", 1},      {"3.9", 3},        {"-3.9", -3},      {"\" -12 \"", -12},
      {"\"+4\"", 4},   {"\"3.0\"", {}},  {"\"x\"", {}},     {"null", {}},      {"[3]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_whole(json::parse(c.value)), c.want) << c.value;
}

// Only the empty string is false among strings, so "false" and "0" count as true. Containers go by
// whether they have members, even if the member is null or 0.
TEST(JsonValues, Truthiness) {
  for (const char* v : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) EXPECT_FALSE(truthy(json::parse(v))) << v;
  for (const char* v : {"true", "1", "-0.5", "\"false\"", "\"0\"", "[0]", "{\"a\": null}"}) EXPECT_TRUE(truthy(json::parse(v))) << v;
  EXPECT_FALSE(flag(json::object(), "missing"));
}

// " 1" is refused here, while to_number accepts spaces around a number.
TEST(JsonValues, DecimalTextIsTheDocumentedLiteralAndNothingMore) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1", 1.0},     {"-1.5e2", -150.0}, {"+.5", 0.5},     {"5.", 5.0},      {"1e-400", 0.0},
      {"+-1", {}},    {"-+1", {}},        {"nan(1)", {}},   {"0x1p3", {}},    {" 1", {}},
      {"1e+", {}},    {".", {}},          {"", {}},         {"infinit", {}},  {"1_000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.want) << c.text;
  EXPECT_EQ(parse_decimal("-INF"), -std::numeric_limits<double>::infinity());
  // A number too large for a double becomes infinity with its sign kept, and one too small becomes
  // 0, as 1e-400 does above. Neither is refused.
  EXPECT_EQ(parse_decimal("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(std::signbit(*parse_decimal("-nan"))) << "a NaN never carries a sign";
}

TEST(JsonValues, MembersOfObjectsOnly) {
  json record = json::parse(R"({"s": "text", "n": 5, "z": null, "a": [1], "f": 0})");
  EXPECT_EQ(string_field(record, "s"), "text");
  // A member of another type reads as empty text; the number 5 is not turned into "5".
  for (const char* key : {"n", "z", "a", "missing"}) EXPECT_EQ(string_field(record, key), "") << key;
  // A null member counts as missing, but 0 is a value like any other.
  EXPECT_TRUE(missing(record, "z"));
  EXPECT_TRUE(missing(record, "missing"));
  EXPECT_FALSE(missing(record, "f"));
  EXPECT_FALSE(flag(record, "f"));
  EXPECT_TRUE(flag(record, "a"));
  // The array contains the very text "s", to show that a lookup matches the keys of an object and
  // not the elements of an array.
  for (const json& not_object : {json::array({"s"}), json("s"), json()}) {
    EXPECT_TRUE(field(not_object, "s").is_null());
    EXPECT_EQ(string_field(not_object, "s"), "");
  }
  // A string comes out bare, without JSON quotes; other values come out as JSON without spaces.
  EXPECT_EQ(compact_text(json("walk")), "walk");
  EXPECT_EQ(compact_text(json::parse(R"(["walk", 1])")), R"(["walk",1])");
}
