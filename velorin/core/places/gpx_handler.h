#pragma once
// GPX documents: reading the points of a track, route or set of waypoints, writing a
// route as a GPX 1.1 track, and measuring a list of points. Stateless; any thread.
//
// Reading is outside input: no network access, no DTD loading, and a document that
// declares entities is refused, so an entity bomb or an external entity fails like
// malformed XML instead of expanding or reading anything.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/base/json.h"

namespace velorin {

struct GpxPoint {
  double lat = 0.0;
  double lon = 0.0;
  double elevation = 0.0;  // metres; 0.0 when the file gives none

  // {"lat", "lon", "elevation"}, in that order.
  json to_json() const;
  // From {"lat": number, "lon": number, "elevation": number (optional)}; throws
  // std::invalid_argument when lat or lon (or a given elevation) is not a number.
  static GpxPoint from_json(const json& value);

  friend bool operator==(const GpxPoint&, const GpxPoint&) = default;
};

// Any problem of reading; what() is "Failed to parse GPX content: " and the reason.
class GpxFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GPXHandler {
 public:
  static constexpr const char* DEFAULT_TRACK_NAME = "Velorin Route";

  // The points in document order: every "trkpt" (with the number of its first "ele"
  // child), else every "rtept", else every "wpt" (both with elevation 0.0). Elements
  // count when they are in the root element's namespace (or in none, when the root has
  // none). A missing lat or lon attribute reads as 0.0. Throws GpxFormatError for text
  // that is not well-formed XML or a number that cannot be read.
  static std::vector<GpxPoint> parse_gpx(std::string_view xml_content);

  // A GPX 1.1 document of one track holding the points, lines joined by LF, no final
  // line break; coordinates with 6 decimals, elevations with 1.
  static std::string generate_gpx(const std::vector<GpxPoint>& points,
                                  std::string_view track_name = DEFAULT_TRACK_NAME);

  // The length of the path through the points in kilometres (the sum of gpx_segment_km,
  // base/geodesy), rounded to 2 decimals; 0.0 for fewer than two points.
  static double total_distance_km(const std::vector<GpxPoint>& points);
};

}  // namespace velorin
