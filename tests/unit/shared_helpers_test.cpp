/*
 * Pins down the exact results of the shared number and JSON text helpers. Rounding is checked
 * against the binary value a double really holds, with ties going to the even digit, and JSON text
 * character by character: number form, key order, spacing and escapes. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velorin/base/json_text.h"
#include "velorin/base/rounding.h"

using velorin::format_double;
using velorin::json;
using velorin::round_to;
using velorin::round_whole;
using velorin::to_json_text;

TEST(Rounding, RoundsTheExactBinaryValueWithTiesToEven) {
  struct Case {
    double x;
    int digits;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},    // stored as 2.67499999...
      {0.125, 2, 0.12},    // an exact tie goes to the even digit
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.05, 1, -0.1},    // -0.05 is stored as -0.05000000000000000277
      {123.456789, 1, 123.5},
      {1e-9, 2, 0.0},
      {36.85, 1, 36.9},    // 36.85 is stored as 36.850000000000001
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.x, c.digits), c.want) << c.x << " to " << c.digits;
  // NaN passes through round_to, but round_whole below turns it into 0.
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 1)));
}

TEST(Rounding, WholeNumbersTieToEven) {
  EXPECT_EQ(round_whole(0.5), 0);
  EXPECT_EQ(round_whole(1.5), 2);
  EXPECT_EQ(round_whole(2.5), 2);
  EXPECT_EQ(round_whole(-2.5), -2);
  EXPECT_EQ(round_whole(2.5000001), 3);
  EXPECT_EQ(round_whole(std::nan("")), 0);
}

TEST(JsonText, DoublesInShortestRoundTripForm) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {30.0, "30.0"},        {0.1, "0.1"},         {-122.419416, "-122.419416"}, {1e-05, "1e-05"},
      {0.0001, "0.0001"},    {1e16, "1e+16"},      {1e15, "1000000000000000.0"}, {123456.789, "123456.789"},
      {1.5e-7, "1.5e-07"},   {-0.0, "-0.0"},       {0.0, "0.0"},                 {2.0 / 3.0, "0.6666666666666666"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.x), c.want);
  // JSON has no infinity, so the text becomes null and stays parseable.
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, KeysKeepTheirOrderAndSeparatorsFollowTheIndent) {
  json v = json::object();
  // The key b is added before a, so a writer that sorted its keys would fail here.
  v["b"] = 1;
  v["a"] = json::array({1.0, "x", nullptr, true});
  v["c"] = json::object();
  EXPECT_EQ(to_json_text(v), R"({"b": 1, "a": [1.0, "x", null, true], "c": {}})");
  EXPECT_EQ(to_json_text(v, {.indent = 2}), "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    \"x\",\n    null,\n    true\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(to_json_text(json{{"k", json::array()}}, {.indent = 1}), "{\n \"k\": []\n}");
}

TEST(JsonText, EscapesNonAsciiOnlyWhenAsked) {
  json v = json{{"name", "Caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n"}};
  // Escaping is the default. The emoji lies above U+FFFF and so needs two escapes, a surrogate
  // pair.
  EXPECT_EQ(to_json_text(v), R"({"name": "Caf\u00e9 \ud83d\ude00 \"q\"\n"})");
  // Without ASCII escaping the UTF-8 bytes pass unchanged, but quotes and line breaks must still
  // be escaped.
  EXPECT_EQ(to_json_text(v, {.ensure_ascii = false}), "{\"name\": \"Caf\xC3\xA9 \xF0\x9F\x98\x80 \\\"q\\\"\\n\"}");
  // Broken UTF-8 never produces broken JSON text.
  EXPECT_EQ(to_json_text(json("a\xFF" "b")), R"("a\ufffdb")");
  EXPECT_EQ(to_json_text(json(std::string("\x01", 1))), R"("\u0001")");
}
