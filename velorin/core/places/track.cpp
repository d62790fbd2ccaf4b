/*
 * Holds what the track readers and their callers share: size limits, ISO times, measuring,
 * thinning a track for display and choosing the reader for a text. read_track_text looks at the
 * start of the content and passes the whole text to the KML, GeoJSON or GPX reader. The functions
 * that work segment by segment rely on segment_starts being ascending and within the points.
 * Nothing here keeps state between calls.
 */
#include "velorin/core/places/track.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "velorin/base/clock.h"
#include "velorin/base/geodesy.h"
#include "velorin/base/utf8.h"
#include "velorin/core/places/gpx_handler.h"
#include "velorin/core/places/xml_sax.h"

namespace velorin {
namespace {

// 100000 as "100,000".
std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A comma goes in where the digits left are a multiple of three: in 100000 that is at k = 3.
    // The test k > 0 prevents one at the very front.
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

// Takes exactly n digits, with no sign or space, and fails rather than read past the end. After a
// failure, out may hold a partial value.
bool digits_at(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Rounds down for negative years too: -1 belongs to era -1, where plain division would give 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 May the month number is 2, and (153 * 2 + 2) / 5 = 61, the days of
  // March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: y is 1969, era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool Track::timed() const {
  if (points.size() < 2) return false;
  for (const TrackPoint& p : points) {
    if (!p.has_time()) return false;
  }
  // Only the ends are compared; times in between may run backwards.
  return points.back().time > points.front().time;
}

double Track::duration_s() const { return timed() ? points.back().time - points.front().time : 0.0; }

bool Track::starts_segment(std::size_t index) const {
  // The binary search needs segment_starts in ascending order.
  return std::binary_search(segment_starts.begin(), segment_starts.end(), index);
}

double Track::length_m() const {
  double total = 0.0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    // With starts 0 and 3, the step from point 2 to point 3 is a gap and adds nothing.
    if (!starts_segment(i)) total += haversine_m(points[i - 1].point(), points[i].point());
  }
  return total;
}

TrackLimitError too_many_points(std::string_view format) {
  const std::string limit = grouped(TRACK_MAX_POINTS);
  return TrackLimitError(fmt::format("This {} file has more than {} points; Velorin reads up to {}.", format, limit, limit));
}

void check_track_size(std::uintmax_t bytes, std::string_view format) {
  // A file of exactly the limit is still accepted. The message counts a million bytes as one MB.
  if (bytes > TRACK_MAX_BYTES) {
    throw TrackLimitError(fmt::format("This {} file is larger than {} MB; Velorin reads files up to {} MB.", format,
                                      TRACK_MAX_BYTES / 1'000'000, TRACK_MAX_BYTES / 1'000'000));
  }
}

std::optional<double> parse_iso_time(std::string_view raw) {
  const std::string_view s = utf8::trim(raw);
  int year, month, day, hour, minute, second;
  // The length test has to come before the first s[4], since the fixed positions up to 18 are read
  // without further checks.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits_at(s, 11, 2, hour) ||
      s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' || !digits_at(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Hour 24 and second 60 are let through, and the sum at the end carries them over: 24:00:00
  // becomes midnight of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60) return std::nullopt;
  size_t at = 19;
  double fraction = 0.0;
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    ++at;
    double scale = 0.1;
    const size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      fraction += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A decimal sign with no digit after it is refused.
    if (at == first) return std::nullopt;
  }
  int offset_s = 0;
  if (at < s.size()) {
    if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
      ++at;
    } else if (s[at] == '+' || s[at] == '-') {
      int oh, om = 0;
      if (!digits_at(s, at + 1, 2, oh)) return std::nullopt;
      // The colon and the minutes are optional, so "+02", "+0200" and "+02:00" all give 7200.
      size_t next = at + 3;
      if (next < s.size() && s[next] == ':') ++next;
      if (next < s.size() && !digits_at(s, next, 2, om)) return std::nullopt;
      if (next < s.size()) next += 2;
      if (next != s.size() || oh > 23 || om > 59) return std::nullopt;
      offset_s = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
      at = next;
    } else {
      return std::nullopt;
    }
  }
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because local time east of Greenwich is ahead: 10:00+02:00 is 08:00
  // UTC. days is 64 bits wide, which keeps the product from overflowing.
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offset_s) + fraction;
}

std::string format_iso_time(double seconds) {
  // floor keeps the fraction positive before the epoch: -0.25 becomes second -1 plus 750 ms. The
  // argument must be finite, as NaN cannot be cast to a time.
  const double whole = std::floor(seconds);
  long long millis = std::llround((seconds - whole) * 1000.0);
  std::time_t t = static_cast<std::time_t>(whole);
  // Rounding can reach a full second: 59.9996 gives 1000 ms, which is carried into the next
  // second.
  if (millis >= 1000) {
    ++t;
    millis -= 1000;
  }
  const std::tm utc = utc_calendar(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  if (millis == 0) return std::string(buf) + "Z";
  return fmt::format("{}.{:03}Z", buf, millis);
}

namespace {

// The indices kept of points[first..last] within `tolerance_m`, ascending (without the
// first, which the caller has).
void douglas_peucker(const std::vector<TrackPoint>& points, std::size_t first, std::size_t last, double tolerance_m,
                     std::vector<std::size_t>& kept) {
  // A stack of its own instead of recursion, since uneven splits could nest nearly as deep as
  // there are points.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{first, last}};
  std::vector<std::size_t> found;
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (b <= a + 1) continue;
    // Distances on a flat local view of the stretch, good enough to choose what to draw.
    const Point pa = points[a].point();
    const FlatDisplacement ab = flat_displacement_m(pa, points[b].point());
    const double len2 = ab.north_m * ab.north_m + ab.east_m * ab.east_m;
    double worst = -1.0;
    std::size_t worst_at = a;
    for (std::size_t i = a + 1; i < b; ++i) {
      const FlatDisplacement ap = flat_displacement_m(pa, points[i].point());
      double d2;
      // When both ends coincide, as in a closed loop, there is no line to project on, so the
      // distance to that point counts.
      if (len2 <= 0) {
        d2 = ap.north_m * ap.north_m + ap.east_m * ap.east_m;
      } else {
        // t is the nearest position along the stretch, held between its ends. For an end 100 m
        // east and a point 50 m east and 30 m north, t is 0.5 and d2 is 900.
        const double t = std::clamp((ap.north_m * ab.north_m + ap.east_m * ab.east_m) / len2, 0.0, 1.0);
        const double dn = ap.north_m - t * ab.north_m, de = ap.east_m - t * ab.east_m;
        d2 = dn * dn + de * de;
      }
      if (d2 > worst) {
        worst = d2;
        worst_at = i;
      }
    }
    // Both sides are squares, which saves the root. That point with d2 900 is kept at a tolerance
    // of 16 m (256) and dropped at 32 m (1024).
    if (worst > tolerance_m * tolerance_m) {
      found.push_back(worst_at);
      stack.emplace_back(a, worst_at);
      stack.emplace_back(worst_at, b);
    }
  }
  // The stack takes the later half first, so the indices are found out of order.
  std::sort(found.begin(), found.end());
  kept.insert(kept.end(), found.begin(), found.end());
  kept.push_back(last);
}

}  // namespace

std::vector<Path> simplified_paths(const Track& track, std::size_t max_points) {
  const std::vector<TrackPoint>& points = track.points;
  std::vector<Path> out;
  if (points.empty()) return out;
  std::vector<std::size_t> starts = track.segment_starts;
  // Makes sure the first point opens a segment, also for a track that lists no starts.
  if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
  double tolerance = 1.0;
  // Each round starts again from all points with the tolerance doubled: 1 m, 2 m, 4 m. The round
  // limit guarantees an end, since the ends of segments are kept at any tolerance.
  for (int round = 0; round < 40; ++round, tolerance *= 2) {
    out.clear();
    std::size_t total = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const std::size_t first = starts[k];
      // With starts 0 and 3 in 5 points the segments are 0 to 2 and 3 to 4. Two equal starts would
      // put last before first, so they must differ.
      const std::size_t last = (k + 1 < starts.size() ? starts[k + 1] : points.size()) - 1;
      std::vector<std::size_t> kept{first};
      if (last > first) douglas_peucker(points, first, last, tolerance, kept);
      Path path;
      for (std::size_t i : kept) path.push_back(points[i].point());
      total += path.size();
      out.push_back(std::move(path));
    }
    if (total <= max_points) break;
  }
  return out;
}

std::vector<Point> evenly_thinned(const Track& track, std::size_t limit) {
  const std::vector<TrackPoint>& points = track.points;
  std::vector<Point> out;
  // The test on limit also keeps the divisor limit - 1 below from being zero.
  if (points.size() <= limit || limit < 2) {
    for (const TrackPoint& p : points) out.push_back(p.point());
    return out;
  }
  for (std::size_t i = 0; i < limit; ++i) {
    // For 5 points and a limit of 4, the positions 0, 1.33, 2.67 and 4 round to 0, 1, 3 and 4. The
    // step is above 1, so no point is taken twice.
    out.push_back(points[static_cast<std::size_t>(std::llround(static_cast<double>(i) * (points.size() - 1) / (limit - 1)))].point());
  }
  return out;
}

void use_places_as_track(TrackFile& file) {
  // Places never mix with a real track. The places stay in the list as well, and the points made
  // from them have no time.
  if (!file.track.points.empty() || file.places.empty()) return;
  file.track.segment_starts.push_back(0);
  for (const NamedPlace& p : file.places) file.track.points.push_back({p.lat, p.lon});
}

TrackFile read_track_text(std::string_view text, std::string_view filename) {
  // The head serves only to recognise the format; 4096 bytes are enough, and the reader gets the
  // full text.
  std::string_view head = utf8::trim(text.substr(0, std::min<size_t>(text.size(), 4096)));
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  const std::string lower_name = utf8::ascii_lower(filename);
  if (head.starts_with('<')) {
    // XML with any root other than kml goes to the GPX reader, which then reports what is wrong
    // with it.
    return utf8::ascii_lower(xml_root_name(text)) == "kml" ? read_kml(text) : GPXHandler::read_track(text);
  }
  if (head.starts_with('{') || head.starts_with('[')) return read_geojson(text);
  // Reached by text that starts like neither XML nor JSON, even an empty one. The name then picks
  // the reader, so the error speaks of the format the user expects.
  if (lower_name.ends_with(".kml")) return read_kml(text);
  if (lower_name.ends_with(".geojson") || lower_name.ends_with(".json")) return read_geojson(text);
  return GPXHandler::read_track(text);
}

}  // namespace velorin
