/*
 * Reads GPX text into points or a track, writes both back as XML and measures a route's length.
 * Reading is a single pass in which GpxReading collects track points, route points and waypoints
 * side by side and records number and limit problems per kind instead of throwing. read_gpx runs
 * that pass, turns failures into exceptions and picks the one kind that counts; parse_gpx and
 * read_track both rely on it and differ in what they hand on. Within the pass, start_element opens
 * a point or field, text fills the field, and end_element stores it and closes the point.
 */
#include "velorin/core/places/gpx_handler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "velorin/base/decimal.h"
#include "velorin/base/geodesy.h"
#include "velorin/base/logging.h"
#include "velorin/base/rounding.h"
#include "velorin/base/utf8.h"
#include "velorin/core/places/xml_sax.h"

namespace velorin {
namespace {

constexpr const char* FORMAT_ERROR = "This GPX file cannot be read: ";
constexpr const char* GPX_1_1_NAMESPACE = "http://www.topografix.com/GPX/1/1";
const log::Logger logger("velorin.gpx");

// What was wrong with a file, as one sentence.
GpxFormatError format_error(const std::string& reason) { return GpxFormatError(FORMAT_ERROR + reason + "."); }

// A number as GPX writes it: decimal, sign and exponent allowed, white space round it.
std::optional<double> gpx_number(std::string_view text) {
  // Text such as "12m" or an empty string gives nothing, while " 12.5 " gives 12.5.
  std::optional<double> v = parse_decimal(utf8::trim(text));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The values index the three-element arrays of GpxReading, so a new kind needs those arrays
// enlarged as well.
enum Kind { TRKPT = 0, RTEPT = 1, WPT = 2 };

// What one pass collects: the points of each kind with their segments, the waypoints'
// names, and the first number of each kind that could not be read (it matters only for
// the kind used).
class GpxReading : public XmlSaxReader {
 public:
  bool root_seen = false;
  std::string ns;  // the root's namespace; empty when it has none
  std::vector<TrackPoint> points[3];
  std::vector<std::size_t> segment_starts[3];
  // Runs parallel to points[WPT]: each waypoint adds an entry at once, left empty when no name
  // follows.
  std::vector<std::string> wpt_names;
  std::string number_error[3];
  // Set when a point beyond MAX_POINTS turns up; that point is not stored.
  bool over_limit[3] = {false, false, false};

 protected:
  void start_element(std::string_view uri, std::string_view name, int depth, const Attribute* attributes,
                     int count) override {
    // The first element fixes the namespace and later ones must match it. Files of different GPX
    // versions, or with no namespace, are therefore read alike, and the root's own name is not
    // checked.
    if (!root_seen) {
      root_seen = true;
      ns = std::string(uri);
    }
    capturing_ = false;  // only the text before a child's first child counts
    // Elements of other namespaces, such as extensions, are passed over, but capturing has already
    // ended, so their text does not mix into an open field.
    if (uri != ns) return;
    // The flag waits for the next track point. A track and its first segment both set it yet give
    // one start, and an empty segment gives none.
    if (name == "trkseg" || name == "trk") {
      new_segment_[TRKPT] = true;
      return;
    }
    if (name == "rte") {
      new_segment_[RTEPT] = true;
      return;
    }
    // Only direct children of the open point count; an "ele" nested deeper is not its elevation.
    if (open_ && depth == open_->depth + 1) {
      Field field = name == "ele" ? Field::ele : name == "time" ? Field::time : name == "name" ? Field::name : Field::none;
      // Each field has its own bit: ele is 2, time 4 and name 8. After an elevation and a time
      // `seen` is 6, so a second "ele" finds its bit set and is ignored.
      if (field != Field::none && !(open_->seen & (1 << static_cast<int>(field)))) {
        open_->seen |= 1 << static_cast<int>(field);
        field_ = field;
        field_depth_ = depth;
        capturing_ = true;
        field_text_.clear();
      }
      return;
    }
    Kind kind;
    if (name == "trkpt") kind = TRKPT;
    else if (name == "rtept") kind = RTEPT;
    else if (name == "wpt") kind = WPT;
    else return;

    TrackPoint point;
    for (int i = 0; i < count; ++i) {
      const Attribute& a = attributes[i];
      if (a.namespaced || (a.name != "lat" && a.name != "lon")) continue;
      std::optional<double> v = gpx_number(a.value);
      if (!v) {
        // The point is still added after a bad attribute. The problem is only recorded, because it
        // must not fail the file if another kind ends up being used.
        bad_number(kind, a.value, a.name, name);
        continue;
      }
      if (std::fabs(*v) > (a.name == "lat" ? 90.0 : 180.0)) {
        off_the_globe(kind, a.value, a.name, name);
        continue;
      }
      (a.name == "lat" ? point.lat : point.lon) = *v;
    }
    // Exactly MAX_POINTS points of a kind are kept; the next one only sets the flag.
    if (points[kind].size() == GPXHandler::MAX_POINTS) {
      over_limit[kind] = true;
      // Track points come first in what is read: a track this long decides the outcome.
      if (kind == TRKPT) stop();
      return;
    }
    // Holds the index the new point is about to get: with three points stored and a new segment
    // begun, 3 is added, giving starts of 0 and 3.
    if (new_segment_[kind] || points[kind].empty()) segment_starts[kind].push_back(points[kind].size());
    new_segment_[kind] = false;
    points[kind].push_back(point);
    if (kind == WPT) wpt_names.emplace_back();
    // An index is kept and not a pointer, because the vector may move its points as it grows.
    open_ = OpenPoint{depth, kind, points[kind].size() - 1, 0};
  }

  void end_element(int depth) override {
    // Compares the depth so that the end of a nested child does not finish the field. With "12", a
    // child element and then "3" inside an elevation, capturing stopped at the child and 12 is
    // stored.
    if (open_ && depth == field_depth_ && field_ != Field::none) {
      finish_field();
      field_ = Field::none;
      field_depth_ = -1;
      capturing_ = false;
    }
    // Comes after the field is finished, since finish_field reads open_.
    if (open_ && open_->depth == depth) open_.reset();
  }

  void text(std::string_view chunk, int depth) override {
    // A SAX parser may deliver one text in several chunks, so they are joined here and read only
    // at the element's end.
    if (capturing_ && depth == field_depth_) field_text_.append(chunk);
  }

 private:
  enum class Field { none, ele, time, name };
  struct OpenPoint {
    int depth;
    Kind kind;
    std::size_t index;
    int seen;  // the fields met so far, one bit each: only the first of each counts
  };

  void finish_field() {
    TrackPoint& p = points[open_->kind][open_->index];
    switch (field_) {
      case Field::ele:
        // Route points and waypoints keep elevation 0.0.
        if (open_->kind != TRKPT || field_text_.empty()) break;
        // An unreadable elevation is an error for track points, unlike an unreadable time. An
        // empty element is skipped before this, but one holding only white space reaches it and is
        // reported.
        if (std::optional<double> v = gpx_number(field_text_)) p.elevation = *v;
        else bad_number(TRKPT, field_text_, "ele", "trkpt");
        break;
      case Field::time:
        // A time that cannot be read leaves the point without one: the track then plays
        // at the set speed, as one without times does.
        if (std::optional<double> t = parse_iso_time(field_text_)) p.time = *t;
        break;
      case Field::name:
        // Names of track points and route points are read but not kept.
        if (open_->kind == WPT) wpt_names[open_->index] = std::string(utf8::trim(field_text_));
        break;
      case Field::none: break;
    }
  }

  void bad_number(Kind kind, std::string_view text, std::string_view what, std::string_view element) {
    // Later problems of the same kind are dropped, so the message names the first place to look at
    // in the file.
    if (number_error[kind].empty()) {
      number_error[kind] = fmt::format("'{}' is not a number ({} of {}, line {})", text, what, element, line());
    }
  }
  void off_the_globe(Kind kind, std::string_view text, std::string_view what, std::string_view element) {
    if (number_error[kind].empty()) {
      number_error[kind] = fmt::format("'{}' is not a {} ({} of {}, line {})", text,
                                       what == "lat" ? "latitude between -90 and 90" : "longitude between -180 and 180",
                                       what, element, line());
    }
  }

  bool new_segment_[3] = {true, true, true};
  std::optional<OpenPoint> open_;
  Field field_ = Field::none;
  // -1 matches no element's depth, so no text or end tag is taken for a field's.
  int field_depth_ = -1;
  bool capturing_ = false;
  std::string field_text_;
};

// Reads the document: `used` is the kind whose points count, by the rules of parse_gpx.
void read_gpx(std::string_view xml_content, GpxReading& reading, std::optional<Kind>& used) {
  // The size is checked before any parsing, so an oversized file costs no work.
  GPXHandler::check_size(xml_content.size());
  const XmlSaxReader::Outcome outcome = reading.read(xml_content);
  if (outcome.empty) throw GpxFormatError("This GPX file is empty.");
  if (outcome.refused) throw format_error(outcome.error);
  // Must be tested before the XML error below: stop() cut the reading short, so the outcome
  // describes an incomplete pass. A bad number met before the limit is reported in preference to
  // the limit.
  if (reading.over_limit[TRKPT]) {  // the reading stopped there
    if (!reading.number_error[TRKPT].empty()) throw format_error(reading.number_error[TRKPT]);
    throw too_many_points("GPX");
  }
  if (!outcome.error.empty()) {
    // libxml2's own words name its grammar; the line is what a person can look at.
    logger.info("GPX not read: {}", outcome.error);
    throw GpxFormatError(outcome.error_line > 0
                             ? fmt::format("This GPX file is not valid XML (line {}).", outcome.error_line)
                             : std::string("This GPX file is not valid XML."));
  }
  if (!reading.root_seen) throw GpxFormatError("This GPX file is not valid XML.");
  // The order is the priority: the first kind with points wins, and problems of later kinds are
  // never looked at. Ten good track points and a waypoint with latitude "abc" read fine; the same
  // waypoint without track or route points throws. With no points at all, `used` stays empty.
  for (Kind kind : {TRKPT, RTEPT, WPT}) {
    if (!reading.number_error[kind].empty()) throw format_error(reading.number_error[kind]);
    if (reading.over_limit[kind]) throw too_many_points("GPX");
    if (!reading.points[kind].empty()) {
      used = kind;
      return;
    }
  }
}

// Works byte by byte, which keeps UTF-8 intact because the bytes of multi-byte characters never
// equal these ASCII signs. Apostrophes may stay, as the result is placed in element text.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

json GpxPoint::to_json() const {
  json point = json::object();
  point["lat"] = lat;
  point["lon"] = lon;
  point["elevation"] = elevation;
  return point;
}

GpxPoint GpxPoint::from_json(const json& value) {
  auto number = [&](const char* key, bool required) -> double {
    auto it = value.is_object() ? value.find(key) : value.end();
    // Null counts as missing: latitude and longitude then throw, while elevation becomes 0.0.
    // Numbers written as text are refused for all three.
    if (!value.is_object() || it == value.end() || it->is_null()) {
      if (required) throw std::invalid_argument(fmt::format("a GPX point needs a numeric {}", key));
      return 0.0;
    }
    if (!it->is_number()) throw std::invalid_argument(fmt::format("{} of a GPX point must be a number", key));
    return it->get<double>();
  };
  GpxPoint p;
  p.lat = number("lat", true);
  p.lon = number("lon", true);
  p.elevation = number("elevation", false);
  return p;
}

void GPXHandler::check_size(std::uintmax_t bytes) { check_track_size(bytes, "GPX"); }

std::vector<GpxPoint> GPXHandler::parse_gpx(std::string_view xml_content) {
  GpxReading reading;
  std::optional<Kind> used;
  read_gpx(xml_content, reading, used);
  if (!used) return {};
  std::vector<GpxPoint> out;
  out.reserve(reading.points[*used].size());
  // Times and segment starts are dropped here, so points of separate segments follow one another
  // in a single list; read_track keeps both.
  for (const TrackPoint& p : reading.points[*used]) out.push_back({p.lat, p.lon, p.elevation});
  return out;
}

TrackFile GPXHandler::read_track(std::string_view xml_content) {
  GpxReading reading;
  std::optional<Kind> used;
  read_gpx(xml_content, reading, used);
  TrackFile file;
  file.format = "GPX";
  if (used) {
    // Moving empties the source vector, so waypoints used as the track must afterwards be read
    // from file.track.points, as the last loop does.
    file.track.points = std::move(reading.points[*used]);
    file.track.segment_starts = std::move(reading.segment_starts[*used]);
  }
  // Waypoints beside a track or route become places only. When they are the track themselves this
  // loop does not run and the one below adds them, so no place appears twice.
  for (std::size_t i = 0; i < reading.points[WPT].size() && used != WPT; ++i) {
    const TrackPoint& p = reading.points[WPT][i];
    file.places.push_back({reading.wpt_names[i], p.lat, p.lon});
  }
  if (used == WPT) {
    for (std::size_t i = 0; i < file.track.points.size(); ++i) {
      file.places.push_back({reading.wpt_names[i], file.track.points[i].lat, file.track.points[i].lon});
    }
  }
  return file;
}

std::string GPXHandler::generate_gpx(const std::vector<GpxPoint>& points, std::string_view track_name) {
  std::string out;
  // An estimate that saves reallocations; longer output still grows the string as needed.
  out.reserve(120 + points.size() * 72);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"{}\">\n", GPX_1_1_NAMESPACE);
  out += fmt::format("  <trk><name>{}</name><trkseg>\n", xml_escaped(track_name));
  for (const GpxPoint& p : points) {
    // Six decimals of a degree are about 0.11 m of latitude, so reading the file back can differ
    // slightly from the original points: 48.2081743 is written as 48.208174.
    fmt::format_to(std::back_inserter(out), "    <trkpt lat=\"{:.6f}\" lon=\"{:.6f}\"><ele>{:.1f}</ele></trkpt>\n",
                   p.lat, p.lon, p.elevation);
  }
  out += "  </trkseg></trk>\n";
  out += "</gpx>";
  return out;
}

std::string GPXHandler::generate_track(const Track& track, std::string_view track_name) {
  std::string out;
  out.reserve(120 + track.points.size() * 110);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"{}\">\n", GPX_1_1_NAMESPACE);
  out += fmt::format("  <trk><name>{}</name><trkseg>\n", xml_escaped(track_name));
  for (std::size_t i = 0; i < track.points.size(); ++i) {
    const TrackPoint& p = track.points[i];
    // The header has already opened the first segment, so index 0 must not open another. With
    // starts of 0 and 3, the break is written just before the fourth point.
    if (i > 0 && track.starts_segment(i)) out += "  </trkseg><trkseg>\n";
    fmt::format_to(std::back_inserter(out), "    <trkpt lat=\"{:.6f}\" lon=\"{:.6f}\"><ele>{:.1f}</ele>", p.lat, p.lon,
                   p.elevation);
    // Points without a time get no element at all, so reading the file back leaves them untimed.
    if (p.has_time()) out += "<time>" + format_iso_time(p.time) + "</time>";
    out += "</trkpt>\n";
  }
  out += "  </trkseg></trk>\n";
  out += "</gpx>";
  return out;
}

double GPXHandler::total_distance_km(const std::vector<GpxPoint>& points) {
  if (points.size() < 2) return 0.0;
  double total = 0.0;
  for (size_t i = 1; i < points.size(); ++i) {
    // Consecutive points are always joined, so a gap between two former segments counts towards
    // the length.
    total += gpx_segment_km({points[i - 1].lat, points[i - 1].lon}, {points[i].lat, points[i].lon});
  }
  // Rounded once at the end: 1000 legs of 0.004 km make 4.0 km, while rounding each leg to two
  // decimals would give 0.
  return round_to(total, 2);
}

}  // namespace velorin
