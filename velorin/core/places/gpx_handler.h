#pragma once
// GPX documents: reading the points of a track, route or set of waypoints, writing a
// route or a timed track as a GPX 1.1 track, and measuring a list of points. Stateless;
// any thread.
//
// Reading is outside input, read by XmlSaxReader: no network access, no DTD loading, and
// a document that declares entities is refused.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/base/json.h"
#include "velorin/core/places/track.h"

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

// Any problem of reading; what() is one sentence for the user ("This GPX file is not valid XML (line 3)."). A
// file beyond what Velorin reads (MAX_BYTES, MAX_POINTS) is a GpxLimitError, whose what()
// says so: "This GPX file has more than 100,000 points; Velorin reads up to 100,000."
using GpxFormatError = TrackFormatError;
using GpxLimitError = TrackLimitError;

class GPXHandler {
 public:
  static constexpr const char* DEFAULT_TRACK_NAME = "Velorin Route";
  static constexpr std::size_t MAX_POINTS = TRACK_MAX_POINTS;
  static constexpr std::size_t MAX_BYTES = TRACK_MAX_BYTES;

  // The points in document order: every "trkpt" (with the number of its first "ele"
  // child), else every "rtept", else every "wpt" (both with elevation 0.0). Elements
  // count when they are in the root element's namespace (or in none, when the root has
  // none). A missing lat or lon attribute reads as 0.0. Read as it streams, never built
  // into a tree. Throws GpxFormatError for text that is not well-formed XML, a number
  // that cannot be read or a latitude or longitude off the globe, and GpxLimitError for
  // a text over MAX_BYTES or more than MAX_POINTS points of the kind used.
  static std::vector<GpxPoint> parse_gpx(std::string_view xml_content);

  // The same points as a track, by the same rules, each with its <time> when it has one
  // and split into segments (each "trkseg", or each "rte"); the places are the
  // waypoints with their <name>, whatever the track is made of.
  static TrackFile read_track(std::string_view xml_content);

  // Throws GpxLimitError when a file of `bytes` is more than Velorin reads.
  static void check_size(std::uintmax_t bytes);

  // A GPX 1.1 document of one track holding the points, lines joined by LF, no final
  // line break; coordinates with 6 decimals, elevations with 1.
  static std::string generate_gpx(const std::vector<GpxPoint>& points,
                                  std::string_view track_name = DEFAULT_TRACK_NAME);

  // A GPX 1.1 document of one track with one segment per segment of `track`: the same
  // lines as generate_gpx, each point with its <time> (UTC, milliseconds when not whole)
  // when it has one.
  static std::string generate_track(const Track& track, std::string_view track_name = DEFAULT_TRACK_NAME);

  // The length of the path through the points in kilometres (the sum of gpx_segment_km,
  // base/geodesy), rounded to 2 decimals; 0.0 for fewer than two points.
  static double total_distance_km(const std::vector<GpxPoint>& points);
};

}  // namespace velorin
