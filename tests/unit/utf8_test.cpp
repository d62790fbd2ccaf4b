/*
 * Checks the UTF-8 helpers against literal bytes: repairing and validating text, trimming it,
 * cutting and measuring it, and splitting it into lines.
 */
#include "velorin/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velorin::utf8 {
namespace {

TEST(Utf8, SanitizeReplacesEachBrokenSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\u00E9 \u20AC \U0001F600"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82" "A", "\uFFFD" "A"},              // a cut three-byte sequence: one replacement
      {"\xF0\x9F\x98", "\uFFFD"},                  // cut at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},                // overlong forms are never valid
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate
      {"\xEF\xBF\xBD", "\uFFFD"},                  // a real replacement character stays
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(sanitize(in), out) << in;
    // Text is valid exactly when sanitizing leaves it unchanged, so the table needs no column for
    // it.
    EXPECT_EQ(is_valid(in), in == out) << in;
  }
}

TEST(Utf8, TrimCutAndLength) {
  EXPECT_EQ(trim("\u3000\u00A0 a b\t\n\u2029"), "a b");
  EXPECT_EQ(trim(" \u200B "), "\u200B") << "a zero-width space is no white space";
  EXPECT_EQ(trim("   "), "");
  // The limit counts code points, not bytes: these four take 1 + 2 + 3 + 4 = 10 bytes.
  EXPECT_EQ(cut("a\u00E9\u20AC\U0001F600z", 4), "a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(cut("abc", 10), "abc");
  EXPECT_EQ(length("a\u00E9\u20AC\U0001F600z"), 5u);
}

TEST(Utf8, SplitLinesAtEveryLineBreak) {
  EXPECT_EQ(split_lines("a\nb\r\nc\rd\u2028e\u0085f\x0b" "g\n"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g"}));
  // Breaks at the start give empty lines, whereas the final break above adds none, and "\r\n"
  // counts as one break.
  EXPECT_EQ(split_lines("\n\nx"), (std::vector<std::string_view>{"", "", "x"}));
  EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace velorin::utf8
