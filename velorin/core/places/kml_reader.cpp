// KML as map applications write it: Placemarks with a Point (a place, named by the
// Placemark), a LineString (a segment of the track, inside a MultiGeometry too) or a
// gx:Track (a segment whose <when> times pair with its <gx:coord> positions in order).
// Elements are known by their local names, whatever the namespace (KML 2.0 to 2.3, and
// Google's extension for the tracks).
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "velorin/base/decimal.h"
#include "velorin/base/logging.h"
#include "velorin/base/utf8.h"
#include "velorin/core/places/track.h"
#include "velorin/core/places/xml_sax.h"

namespace velorin {
namespace {

constexpr const char* FORMAT_ERROR = "This KML file cannot be read: ";
const log::Logger logger("velorin.kml");

// Adds the closing full stop itself, so a reason is passed without one.
TrackFormatError format_error(const std::string& reason) { return TrackFormatError(FORMAT_ERROR + reason + "."); }

// Turns the stream of XML events into a TrackFile without building a tree. start_element notes by
// depth which elements are open and starts collecting text for those that matter, text gathers it,
// and end_element hands it to finish_capture. A gx:Track and a Placemark's points are held aside
// until their own element ends, because only then are all their parts known.
class KmlReading : public XmlSaxReader {
 public:
  // Read by the caller once read() has returned. The file is fit for use only when number_error is
  // empty and over_limit is false; otherwise it may hold half a segment.
  TrackFile file;
  std::string number_error;
  bool over_limit = false;

 protected:
  void start_element(std::string_view, std::string_view name, int depth, const Attribute*, int) override {
    // A child element ends the capture around it: the outer end tag no longer matches
    // capture_depth_, so the text gathered so far is dropped.
    capture_depth_ = -1;
    if (name == "Placemark") {
      placemark_ = Placemark{depth, {}, {}};
    } else if (name == "name" && placemark_ && depth == placemark_->depth + 1) {
      // Only a direct child of the Placemark names it; a name nested deeper would otherwise
      // overwrite the right one.
      begin_capture(Capture::name, depth);
    } else if (name == "Point") {
      in_point_ = depth;
    } else if (name == "LineString") {
      in_line_ = depth;
    } else if (name == "coordinates" && (in_point_ > 0 || in_line_ > 0)) {
      // Coordinates outside a Point or LineString, such as those of a polygon's ring, are passed
      // over.
      begin_capture(Capture::coordinates, depth);
    } else if (name == "Track") {
      track_ = TrackParts{depth, {}, {}};
    } else if (track_ && name == "when") {
      begin_capture(Capture::when, depth);
    } else if (track_ && name == "coord") {
      begin_capture(Capture::coord, depth);
    }
  }

  void end_element(int depth) override {
    // An element's text is complete only at its end tag. Coordinates close before the Point or
    // LineString around them, so in_line_ still tells finish_capture which of the two it is in.
    if (depth == capture_depth_) finish_capture();
    capture_depth_ = -1;
    if (depth == in_point_) in_point_ = 0;
    if (depth == in_line_) in_line_ = 0;
    if (track_ && depth == track_->depth) finish_track();
    if (placemark_ && depth == placemark_->depth) {
      for (const Point& p : placemark_->points) file.places.push_back({placemark_->name, p.lat, p.lon});
      placemark_.reset();
    }
  }

  void text(std::string_view chunk, int depth) override {
    // A SAX parser may deliver one text in several pieces, hence the append.
    if (depth == capture_depth_) captured_.append(chunk);
  }

 private:
  enum class Capture { name, coordinates, when, coord };
  struct Placemark {
    int depth;
    std::string name;
    std::vector<Point> points;
  };
  struct TrackParts {
    int depth;
    std::vector<double> whens;
    std::vector<TrackPoint> coords;
  };

  void begin_capture(Capture what, int depth) {
    capture_ = what;
    capture_depth_ = depth;
    captured_.clear();
  }

  // "lon,lat[,alt]" (coordinates) or "lon lat [alt]" (a track's coord).
  std::optional<TrackPoint> tuple(std::string_view text, char separator) {
    TrackPoint p;
    // KML puts longitude first, so the fields are filled in that order. "7.5,47.2" sets lon 7.5
    // and lat 47.2 and leaves the elevation at 0.0; values after the third are not looked at.
    double* fields[3] = {&p.lon, &p.lat, &p.elevation};
    int n = 0;
    while (!text.empty() && n < 3) {
      size_t cut = separator == ' ' ? text.find_first_of(" \t\r\n") : text.find(separator);
      std::string_view part = utf8::trim_ascii(text.substr(0, cut));
      text = cut == std::string_view::npos ? std::string_view() : utf8::trim_ascii(text.substr(cut + 1));
      std::optional<double> v = parse_decimal(part);
      // NaN has to be stopped here, since its comparisons in the range test below are false and it
      // would pass as a position.
      if (!v || !std::isfinite(*v)) {
        // Only the first bad value is kept, with its line; parsing goes on, and read_kml throws at
        // the end.
        if (number_error.empty()) number_error = fmt::format("'{}' is not a number (line {})", part, line());
        return std::nullopt;
      }
      *fields[n++] = *v;
    }
    if (n < 2 || std::fabs(p.lat) > 90.0 || std::fabs(p.lon) > 180.0) {
      if (number_error.empty()) number_error = fmt::format("a position off the globe or incomplete (line {})", line());
      return std::nullopt;
    }
    return p;
  }

  bool room_for_one_more() {
    // Track points and places share one limit. The positions of an open gx:Track are added because
    // they reach file.track only in finish_track.
    if (file.track.points.size() + file.places.size() + (track_ ? track_->coords.size() : 0) < TRACK_MAX_POINTS) return true;
    over_limit = true;
    stop();
    return false;
  }

  void finish_capture() {
    switch (capture_) {
      case Capture::name:
        placemark_->name = std::string(utf8::trim_ascii(captured_));
        break;
      case Capture::coordinates: {
        const bool line_string = in_line_ > 0;
        // The start is noted before any point is read and taken back below when the LineString
        // turns out empty, so that no two segments share a start.
        if (line_string) file.track.segment_starts.push_back(file.track.points.size());
        std::string_view rest = utf8::trim_ascii(captured_);
        while (!rest.empty()) {
          size_t cut = rest.find_first_of(" \t\r\n");
          std::string_view item = rest.substr(0, cut);
          rest = cut == std::string_view::npos ? std::string_view() : utf8::trim_ascii(rest.substr(cut));
          std::optional<TrackPoint> p = tuple(item, ',');
          // Leaving early may strand a start without points. That does no harm: number_error or
          // over_limit is set by then, and read_kml throws instead of returning the file.
          if (!p || !room_for_one_more()) return;
          if (line_string) {
            file.track.points.push_back(*p);
          } else {
            // Held until the Placemark ends, as its name may come after the Point. A Point outside
            // a Placemark is stored at once, without a name.
            if (placemark_) placemark_->points.push_back(p->point());
            else file.places.push_back({"", p->lat, p->lon});
            break;  // a Point has one position
          }
        }
        if (line_string && file.track.segment_starts.back() == file.track.points.size()) file.track.segment_starts.pop_back();
        break;
      }
      case Capture::when:
        // An unreadable time still takes its place as NaN, so the times after it stay matched to
        // their positions.
        track_->whens.push_back(parse_iso_time(captured_).value_or(std::nan("")));
        break;
      case Capture::coord:
        if (std::optional<TrackPoint> p = tuple(utf8::trim_ascii(captured_), ' '); p && room_for_one_more()) {
          track_->coords.push_back(*p);
        }
        break;
    }
  }

  void finish_track() {
    // Times count only when every position has its own.
    const bool paired = track_->whens.size() == track_->coords.size();
    if (!track_->coords.empty()) {
      // A track without positions adds no segment. With 3 times and 2 positions nothing can be
      // paired, and the points go in without times.
      file.track.segment_starts.push_back(file.track.points.size());
      for (size_t i = 0; i < track_->coords.size(); ++i) {
        TrackPoint p = track_->coords[i];
        if (paired) p.time = track_->whens[i];
        file.track.points.push_back(p);
      }
    }
    track_.reset();
  }

  std::optional<Placemark> placemark_;
  std::optional<TrackParts> track_;
  // Depth of the open Point, and below it of the open LineString; 0 means none is open.
  int in_point_ = 0;
  int in_line_ = 0;
  Capture capture_ = Capture::name;
  // Depth of the element whose text is being collected, or -1 for none.
  int capture_depth_ = -1;
  std::string captured_;
};

}  // namespace

TrackFile read_kml(std::string_view text) {
  check_track_size(text.size(), "KML");
  KmlReading reading;
  const XmlSaxReader::Outcome outcome = reading.read(text);
  if (outcome.empty) throw TrackFormatError("This KML file is empty.");
  if (outcome.refused) throw format_error(outcome.error);
  // Tested before outcome.error, so a reading that room_for_one_more stopped is reported as too
  // large rather than as bad XML.
  if (reading.over_limit) throw too_many_points("KML");
  if (!outcome.error.empty()) {
    // libxml2's words go to the log; the line is what a person can look at.
    logger.info("KML not read: {}", outcome.error);
    throw TrackFormatError(outcome.error_line > 0
                               ? fmt::format("This KML file is not valid XML (line {}).", outcome.error_line)
                               : std::string("This KML file is not valid XML."));
  }
  if (!reading.number_error.empty()) throw format_error(reading.number_error);
  TrackFile file = std::move(reading.file);
  file.format = "KML";
  use_places_as_track(file);
  return file;
}

}  // namespace velorin
