#pragma once
// GPX documents: reading the points of a track, route or set of waypoints, writing a
// route as a GPX 1.1 track, and measuring a list of points. Stateless; any thread.
//
// Reading is outside input: no network access, no DTD loading, and a document that
// declares entities is refused, so an entity bomb or an external entity fails like
// malformed XML instead of expanding or reading anything.
#include <cstddef>
#include <cstdint>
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

// Any problem of reading; what() is one sentence for the user ("This GPX file is not valid XML (line 3).").
class GpxFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file beyond what Velorin reads (GPXHandler::MAX_BYTES, MAX_POINTS); what() says so:
// "This GPX file has more than 100,000 points; Velorin reads up to 100,000."
class GpxLimitError : public GpxFormatError {
 public:
  using GpxFormatError::GpxFormatError;
};

class GPXHandler {
 public:
  static constexpr const char* DEFAULT_TRACK_NAME = "Velorin Route";
  // What Velorin reads: a long day's track recorded every second has some 50,000 points,
  // and a file of 100,000 points with a device's extensions some tens of MB.
  static constexpr std::size_t MAX_POINTS = 100'000;
  static constexpr std::size_t MAX_BYTES = 50'000'000;

  // The points in document order: every "trkpt" (with the number of its first "ele"
  // child), else every "rtept", else every "wpt" (both with elevation 0.0). Elements
  // count when they are in the root element's namespace (or in none, when the root has
  // none). A missing lat or lon attribute reads as 0.0. Read as it streams, never built
  // into a tree. Throws GpxFormatError for text that is not well-formed XML, a number
  // that cannot be read or a latitude or longitude off the globe, and GpxLimitError for
  // a text over MAX_BYTES or more than MAX_POINTS points of the kind used.
  static std::vector<GpxPoint> parse_gpx(std::string_view xml_content);

  // Throws GpxLimitError when a file of `bytes` is more than Velorin reads.
  static void check_size(std::uintmax_t bytes);

  // A GPX 1.1 document of one track holding the points, lines joined by LF, no final
  // line break; coordinates with 6 decimals, elevations with 1.
  static std::string generate_gpx(const std::vector<GpxPoint>& points,
                                  std::string_view track_name = DEFAULT_TRACK_NAME);

  // The length of the path through the points in kilometres (the sum of gpx_segment_km,
  // base/geodesy), rounded to 2 decimals; 0.0 for fewer than two points.
  static double total_distance_km(const std::vector<GpxPoint>& points);
};

}  // namespace velorin
