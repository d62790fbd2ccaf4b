#pragma once
// UTF-8 text as the places and files code reads it: code points, Unicode white space,
// line breaks, and undecodable bytes replaced by U+FFFD. Stateless; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the code point at text[i] and moves i past it. An invalid sequence gives
// U+FFFD and moves past its longest valid-looking prefix (at least one byte), the way
// decoders replace "maximal subparts".
char32_t decode(std::string_view text, size_t& i);

void append(std::string& out, char32_t cp);

// True when the text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Unicode White_Space.
bool is_whitespace(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The text without ASCII white space (space, tab, LF, CR, FF, VT) at either end.
std::string_view trim_ascii(std::string_view text);

// The first `max_code_points` code points of the text (the whole text when shorter).
std::string_view cut(std::string_view text, size_t max_code_points);

size_t length(std::string_view text);  // in code points

// The text with A to Z lowered (or a to z raised); every other byte (UTF-8 sequences
// included) unchanged, whatever the process's locale.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Lines split at LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028 and U+2029; the
// breaks are not part of the lines, and a break at the very end starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velorin::utf8
