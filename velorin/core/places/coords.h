#pragma once
// Finding latitude/longitude pairs in pasted text.
//
// parse_coordinates looks first for map links (five URL forms, searched in a fixed
// order); only when none gives a valid point does it read the text as free text, line
// by line, pairing the angles it finds (decimal, degrees/minutes/seconds, hemisphere
// letters, Unicode digits and white space). It never fails: text without coordinates
// gives an empty list. Points equal to 6 decimals are listed once, and at most `limit`
// points are returned. Stateless; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/base/point.h"

namespace velorin::coords {

inline constexpr int DEFAULT_LIMIT = 50;
inline constexpr size_t CLIPBOARD_MAX_CHARS = 20'000;

std::vector<Point> parse_coordinates(std::string_view text, int limit = DEFAULT_LIMIT);

// Every point a text offers, for a person choosing among them: the map links' points and
// then, unlike parse_coordinates, the free text's as well (read with the links taken out),
// duplicates once; the first `limit` of them, and how many distinct points there were.
struct FoundPoints {
  std::vector<Point> points;
  std::size_t total = 0;
};
FoundPoints find_all_coordinates(std::string_view text, int limit);

// Clipboard text as the parser takes it: its first CLIPBOARD_MAX_CHARS code points.
std::string cut_clipboard_text(std::string text);

namespace detail {

// One number found in a line of free text.
struct Angle {
  double value = 0.0;  // signed degrees
  char hemisphere = 0; // 'N', 'S', 'E', 'W', or 0
  bool structured = false;
  size_t start = 0;    // byte offsets of the match in the line
  size_t end = 0;
};

// The angles of one line of free text, left to right.
std::vector<Angle> angles(std::string_view line);

}  // namespace detail

}  // namespace velorin::coords
