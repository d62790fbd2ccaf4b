#pragma once
// A track as a file holds it: its points in order, split into segments (the recorder's
// pauses or the file's separate lines), each point with its time when the file gives one;
// and the named places of the file (GPX waypoints, KML and GeoJSON points), which
// favourites import. Read from GPX, KML or GeoJSON text (read_track_text); a track of
// many points stays one flat array. Stateless functions; any thread.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/base/point.h"

namespace velorin {

struct TrackPoint {
  double lat = 0.0;
  double lon = 0.0;
  double elevation = 0.0;                                   // metres; 0.0 when none is given
  double time = std::numeric_limits<double>::quiet_NaN();  // seconds since the Unix epoch; NaN when none

  bool has_time() const { return !std::isnan(time); }
  Point point() const { return {lat, lon}; }
};

struct Track {
  std::string name;
  std::vector<TrackPoint> points;
  // The index of each segment's first point, ascending; the first is 0 when there are points.
  std::vector<std::size_t> segment_starts;

  // Every point has a time, and the times span more than nothing.
  bool timed() const;
  // Seconds from the first point's time to the last's; 0 when not timed.
  double duration_s() const;
  // Metres along the points, segment by segment (the gap between segments not counted).
  double length_m() const;
  bool starts_segment(std::size_t index) const;
};

struct NamedPlace {
  std::string name;
  double lat = 0.0;
  double lon = 0.0;
};

struct TrackFile {
  std::string format;  // "GPX", "KML" or "GeoJSON"
  Track track;
  std::vector<NamedPlace> places;
};

// Any problem reading a track file; what() is the sentence for the user ("Failed to
// parse KML content: " and the reason, and the like).
class TrackFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A file beyond what Velorin reads (TRACK_MAX_BYTES, TRACK_MAX_POINTS).
class TrackLimitError : public TrackFormatError {
 public:
  using TrackFormatError::TrackFormatError;
};

// What Velorin reads of a track file, whatever its format: a long day's track recorded
// every second has some 50,000 points, and a file of 100,000 points with a device's
// extensions some tens of MB.
inline constexpr std::size_t TRACK_MAX_POINTS = 100'000;
inline constexpr std::size_t TRACK_MAX_BYTES = 50'000'000;

// "This GPX file has more than 100,000 points; Velorin reads up to 100,000."
TrackLimitError too_many_points(std::string_view format);
// Throws TrackLimitError when a file of `bytes` is more than Velorin reads.
void check_track_size(std::uintmax_t bytes, std::string_view format);

// The track and places of a GPX, KML or GeoJSON document, told apart by their content
// (the file name's ending decides only for text that is none of them). Throws
// TrackFormatError.
TrackFile read_track_text(std::string_view text, std::string_view filename = "");
TrackFile read_kml(std::string_view text);
TrackFile read_geojson(std::string_view text);

// A file of places alone (no lines, no track) makes a track of its places, in order, to
// use as stops.
void use_places_as_track(TrackFile& file);

// The track's course for drawing on a map: at most `max_points` of its points, the
// corners kept (Douglas-Peucker, the tolerance widened until the line fits), segment by
// segment, each segment's first and last point always among them.
std::vector<Path> simplified_paths(const Track& track, std::size_t max_points);

// `limit` points spread evenly along the list, its first and last kept (all of them when
// there are no more than `limit`).
std::vector<Point> evenly_thinned(const Track& track, std::size_t limit);

// An ISO 8601 date and time as GPX and KML write it ("2024-05-01T08:00:00Z", with
// fractions of a second and an offset such as "+02:00" or none, taken as UTC) in seconds
// since the Unix epoch; nullopt for anything else.
std::optional<double> parse_iso_time(std::string_view text);
// Seconds since the Unix epoch as "2024-05-01T08:00:00.250Z" (milliseconds when not whole).
std::string format_iso_time(double seconds);

}  // namespace velorin
