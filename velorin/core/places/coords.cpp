#include "velorin/core/places/coords.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "velorin/base/rounding.h"
#include "velorin/base/utf8.h"

namespace velorin::coords {
namespace {

// A compiled PCRE2 pattern in UTF mode with Unicode properties (\d is any Nd digit,
// \s any Unicode space), tolerant of invalid UTF-8 in the subject. Compiled once and
// then only read, which PCRE2 allows from any number of threads.
class Regex {
 public:
  explicit Regex(const char* pattern, uint32_t extra_options = 0) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra_options, &error, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " + reinterpret_cast<char*>(message));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    const PCRE2_SIZE* ovector;
    std::string_view subject;
    size_t start() const { return ovector[0]; }
    size_t end() const { return ovector[1]; }
    bool has(int group) const { return ovector[2 * group] != PCRE2_UNSET; }
    std::string_view group(int g) const {
      if (!has(g)) return {};
      return subject.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]);
    }
  };

  // Calls on_match for every non-overlapping match, left to right; stops early when it
  // returns false.
  template <typename F>
  void for_each(std::string_view subject, F&& on_match) const {
    MatchData data(code_);
    size_t offset = 0;
    while (offset <= subject.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, data.get(),
                           nullptr);
      if (rc < 0) return;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      if (!on_match(Match{ov, subject})) return;
      size_t next = ov[1];
      if (next == ov[0]) {  // an empty match: step over one character
        if (next >= subject.size()) return;
        utf8::decode(subject, next);
      }
      offset = next;
    }
  }

  bool full_match(std::string_view subject) const {
    MatchData data(code_);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                         nullptr);
    return rc >= 0;
  }

 private:
  class MatchData {
   public:
    explicit MatchData(const pcre2_code* code) : data_(pcre2_match_data_create_from_pattern(code, nullptr)) {
      if (!data_) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data_); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* get() const { return data_; }

   private:
    pcre2_match_data* data_;
  };

  pcre2_code* code_;
};

// The white space of the patterns: \s under Unicode properties leaves out U+0085.
#define WS "[\\s\\x{85}]"
#define LAT "(-?\\d{1,2}\\.\\d+)"
#define LON "(-?\\d{1,3}\\.\\d+)"
#define NUM "\\d+(?:[.,]\\d+)?"

// The map-link forms, searched in this order.
const std::array<Regex, 5>& _URL_PATTERNS() {
  static const std::array<Regex, 5> patterns{
      Regex("@" LAT "," LON),
      Regex("[?&](?i:q|ll|query|sll|daddr|destination|center|cp|loc)=" LAT "(?:,|%2[Cc]|~|" WS ")++" LON),
      Regex("[?&]mlat=" LAT "&mlon=" LON),
      Regex("#map=\\d+/" LAT "/" LON),
      Regex("!3d" LAT "!4d" LON),
  };
  return patterns;
}

// One angle: [letter] [sign] degrees [mark] [minutes '] [seconds "] [letter when none leads].
// Groups: 1 leading letter, 2 sign, 3 degrees, 4 minutes, 5 seconds, 6 trailing letter.
// A match never begins at white space (white space before a sign or number belongs to
// the text between two angles, where it makes no difference), and white space is taken
// possessively: giving some back could never let a match succeed, and this keeps long
// runs of white space linear instead of quadratic.
const Regex& _ANGLE() {
  static const Regex pattern(
      "(?=[NSEWnsew\\-+\\x{2212}\\d])"
      "(?:(?<![A-Za-z])([NSEWnsew])(?![A-Za-z]))?"
      WS "*+([-+\\x{2212}])?" WS "*+"
      "(" NUM ")"
      WS "*+[\\x{B0}\\x{BA}\\x{2DA}]?" WS "*+"
      "(?:(" NUM ")" WS "*+['\\x{2032}\\x{2019}]" WS "*+)?"
      "(?:(" NUM ")" WS "*+(?:\"|\\x{2033}|\\x{201D}|'')" WS "*+)?"
      "(?(1)|(?:([NSEWnsew])(?![A-Za-z]))?)");
  return pattern;
}

// What may stand between the two numbers of an undecorated decimal pair.
const Regex& _PAIR_SEPARATOR() {
  static const Regex pattern("^[\\s\\x{85},/]*+(?:lon|long|longitude|lng)?[\\s\\x{85}:=,]*+\\z", PCRE2_CASELESS);
  return pattern;
}

#undef WS
#undef LAT
#undef LON
#undef NUM

// The first code point of every run of ten Unicode decimal digits (category Nd, Unicode
// 14 as PCRE2 10.42 knows it); each run holds the digits 0 to 9 in order.
constexpr char32_t DIGIT_ZEROS[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The value of a decimal digit, or -1.
int digit_value(char32_t cp) {
  const char32_t* it = std::upper_bound(std::begin(DIGIT_ZEROS), std::end(DIGIT_ZEROS), cp);
  if (it == std::begin(DIGIT_ZEROS)) return -1;
  char32_t offset = cp - *(it - 1);
  return offset < 10 ? static_cast<int>(offset) : -1;
}

// A number as the patterns capture it: an optional "-", digits of any script, and a
// "." or "," as the decimal point. Too large a number reads as infinity.
double pattern_number(std::string_view text) {
  std::string ascii;
  ascii.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = utf8::decode(text, i);
    if (cp == '-' || cp == 0x2212) ascii += '-';
    else if (cp == '.' || cp == ',') ascii += '.';
    else if (int d = digit_value(cp); d >= 0) ascii += static_cast<char>('0' + d);
    else return std::numeric_limits<double>::quiet_NaN();
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (ec == std::errc::result_out_of_range) return ascii.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc() || end != ascii.data() + ascii.size()) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

bool contains_degree_mark(std::string_view text) {
  return text.find("\u00B0") != std::string_view::npos || text.find("\u00BA") != std::string_view::npos;
}

char upper_letter(std::string_view letter) {
  if (letter.empty()) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter.front())));
}

// Collects distinct points (equal when rounded to 6 decimals) up to a limit.
class DistinctPoints {
 public:
  explicit DistinctPoints(size_t limit) : limit_(limit) {}
  void add(const Point& p) {
    if (full()) return;
    if (seen_.insert({round_to(p.lat, 6), round_to(p.lon, 6)}).second) points_.push_back(p);
  }
  bool full() const { return points_.size() >= limit_; }
  std::vector<Point> take() { return std::move(points_); }

 private:
  size_t limit_;
  std::set<std::pair<double, double>> seen_;
  std::vector<Point> points_;
};

// Latitude in -90..90 and longitude in -180..180, not both 0.
bool valid_point(double lat, double lon) {
  return lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0 && !(lat == 0.0 && lon == 0.0);
}

// More than 1e-9 away from the nearest whole number.
bool has_decimals(double v) { return std::fabs(v - std::round(v)) > 1e-9; }

// Points equal when rounded to 6 decimals are kept once, first one first.
std::vector<Point> dedupe(const std::vector<Point>& points) {
  DistinctPoints distinct(points.size());
  for (const Point& p : points) distinct.add(p);
  return distinct.take();
}

bool is_line_break(char c) { return c == '\r' || c == '\n' || c == ';' || c == '|'; }

void pair_angles(std::string_view line, DistinctPoints& found) {
  std::vector<detail::Angle> angles = detail::angles(line);
  size_t i = 0;
  while (i + 1 < angles.size() && !found.full()) {
    const detail::Angle& a = angles[i];
    const detail::Angle& b = angles[i + 1];
    bool candidate = a.structured || b.structured;
    if (!candidate && has_decimals(a.value) && has_decimals(b.value)) {
      std::string_view between = a.end <= b.start ? line.substr(a.end, b.start - a.end) : std::string_view{};
      candidate = _PAIR_SEPARATOR().full_match(between);
    }
    if (!candidate) {
      ++i;
      continue;
    }
    double lat = a.value, lon = b.value;
    if (a.hemisphere == 'E' || a.hemisphere == 'W' || b.hemisphere == 'N' || b.hemisphere == 'S') std::swap(lat, lon);
    if (valid_point(lat, lon)) {
      found.add(Point{round_to(lat, 7), round_to(lon, 7)});
      i += 2;
    } else {
      ++i;
    }
  }
}

}  // namespace

namespace detail {

std::vector<Angle> angles(std::string_view line) {
  std::vector<Angle> found;
  _ANGLE().for_each(line, [&](const Regex::Match& m) {
    double minutes = m.has(4) ? pattern_number(m.group(4)) : 0.0;
    double seconds = m.has(5) ? pattern_number(m.group(5)) : 0.0;
    if (minutes >= 60.0 || seconds >= 60.0) return true;  // the whole match is dropped
    Angle angle;
    angle.value = pattern_number(m.group(3)) + minutes / 60.0 + seconds / 3600.0;
    angle.hemisphere = m.has(1) ? upper_letter(m.group(1)) : upper_letter(m.group(6));
    std::string_view sign = m.group(2);
    bool negative = sign == "-" || sign == "\u2212" || angle.hemisphere == 'S' || angle.hemisphere == 'W';
    if (negative) angle.value = -angle.value;
    angle.structured = m.has(4) || m.has(5) || angle.hemisphere != 0 ||
                       contains_degree_mark(m.subject.substr(m.start(), m.end() - m.start()));
    angle.start = m.start();
    angle.end = m.end();
    found.push_back(angle);
    return true;
  });
  return found;
}

}  // namespace detail

std::vector<Point> parse_coordinates(std::string_view text, int limit) {
  if (limit <= 0) return {};
  std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return {};

  // Map links: pattern by pattern, each over the whole text; values are taken as written.
  std::vector<Point> links;
  for (const Regex& pattern : _URL_PATTERNS()) {
    pattern.for_each(trimmed, [&](const Regex::Match& m) {
      double lat = pattern_number(m.group(1)), lon = pattern_number(m.group(2));
      if (valid_point(lat, lon)) links.push_back(Point{lat, lon});
      return true;
    });
  }
  if (!links.empty()) {
    std::vector<Point> points = dedupe(links);
    if (points.size() > static_cast<size_t>(limit)) points.resize(static_cast<size_t>(limit));
    return points;
  }

  // Free text, one line at a time: a pair never spans two lines.
  DistinctPoints found(static_cast<size_t>(limit));
  size_t i = 0;
  while (i < trimmed.size() && !found.full()) {
    while (i < trimmed.size() && is_line_break(trimmed[i])) ++i;
    size_t start = i;
    while (i < trimmed.size() && !is_line_break(trimmed[i])) ++i;
    if (i > start) pair_angles(trimmed.substr(start, i - start), found);
  }
  return found.take();
}

namespace {

// The text with every web address blanked (its line breaks kept), so that the free text's
// reading finds no numbers inside a link.
std::string without_links(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t start = i;
    while (i < out.size() && !std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    std::string_view token(out.data() + start, i - start);
    if (token.find("://") != std::string_view::npos || token.rfind("www.", 0) == 0) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(i), ' ');
    }
  }
  return out;
}

}  // namespace

FoundPoints find_all_coordinates(std::string_view text, int limit) {
  FoundPoints found;
  if (limit <= 0) return found;
  const int all = std::numeric_limits<int>::max();
  std::vector<Point> points = parse_coordinates(text, all);
  // A text with links was read for its links alone; its free text may hold more.
  const std::string rest = without_links(text);
  if (rest != text) {
    std::vector<Point> more = parse_coordinates(rest, all);
    points.insert(points.end(), more.begin(), more.end());
    points = dedupe(points);
  }
  found.total = points.size();
  if (points.size() > static_cast<size_t>(limit)) points.resize(static_cast<size_t>(limit));
  found.points = std::move(points);
  return found;
}

std::string cut_clipboard_text(std::string text) {
  std::string_view head = utf8::cut(text, CLIPBOARD_MAX_CHARS);
  text.resize(head.size());
  return text;
}

}  // namespace velorin::coords
