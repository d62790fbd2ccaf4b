// GeoJSON: a FeatureCollection, a Feature or a bare geometry. Points and MultiPoints are
// places (named by the feature's "name" or "title" property); LineStrings and
// MultiLineStrings are the track's segments, with the times of a "coordTimes" property
// (one list per line of a MultiLineString) when there is one time per position.
// GeometryCollections are read through; polygons are not tracks and are left out.
#include <cmath>

#include <fmt/format.h>

#include "velorin/base/json_text.h"
#include "velorin/base/json_values.h"
#include "velorin/core/places/track.h"

namespace velorin {
namespace {

constexpr const char* FORMAT_ERROR = "This GeoJSON file cannot be read: ";

TrackFormatError format_error(const std::string& reason) { return TrackFormatError(FORMAT_ERROR + reason + "."); }

// Walks one document recursively and gathers places and track segments in `file`. Use a fresh
// object for each document, since the position count and the results carry on from call to call.
class GeoJsonReading {
 public:
  TrackFile file;

  // Values that are not objects or have no text "type" are passed over silently; only broken
  // structure throws. Unknown kinds go on to geometry, which ignores them too, so a polygon adds
  // nothing.
  void object(const json& value) {
    if (!value.is_object()) return;
    const json& type = field(value, "type");
    if (!type.is_string()) return;
    const std::string& kind = type.get_ref<const std::string&>();
    if (kind == "FeatureCollection") {
      const json& features = field(value, "features");
      if (!features.is_array()) throw format_error("a FeatureCollection without a list of features");
      for (const json& feature : features) object(feature);
    } else if (kind == "Feature") {
      const json& properties = field(value, "properties");
      // Null or missing properties are replaced by an empty object, so the look-ups of names and
      // times further down simply find nothing.
      geometry(field(value, "geometry"), properties.is_object() ? properties : json::object());
    } else {
      geometry(value, json::object());
    }
  }

 private:
  void geometry(const json& g, const json& properties) {
    if (!g.is_object()) return;
    const json& type = field(g, "type");
    if (!type.is_string()) return;
    const std::string& kind = type.get_ref<const std::string&>();
    const json& coordinates = field(g, "coordinates");
    const json& times = field(properties, "coordTimes");
    if (kind == "Point") {
      place(coordinates, properties);
    } else if (kind == "MultiPoint") {
      for (const json& c : list(coordinates)) place(c, properties);
    } else if (kind == "LineString") {
      line(coordinates, times);
    } else if (kind == "MultiLineString") {
      const json& lines = list(coordinates);
      // Times are matched to lines by position, so the counts must agree: three lists for two
      // lines leave both lines without times.
      const bool per_line = times.is_array() && times.size() == lines.size();
      // The null json() passed when nothing matches is not an array, which makes line treat the
      // positions as untimed.
      for (size_t i = 0; i < lines.size(); ++i) line(lines[i], per_line ? times[i] : json());
    } else if (kind == "GeometryCollection") {
      // Each member gets the properties of the enclosing feature, so all points of a collection
      // share its name.
      for (const json& member : list(field(g, "geometries"))) geometry(member, properties);
    }
  }

  static const json& list(const json& value) {
    if (!value.is_array()) throw format_error("coordinates must be a list");
    return value;
  }

  // Every position of the document passes through here, for places and lines alike, so this is
  // where the range and the total count are enforced.
  TrackPoint position(const json& c) {
    if (!c.is_array() || c.size() < 2 || !c[0].is_number() || !c[1].is_number())
      throw format_error("a position must be a list of two or three numbers, longitude first");
    TrackPoint p;
    p.lon = c[0].get<double>();
    p.lat = c[1].get<double>();
    // A third value that is not a number is ignored, not refused, and the point keeps its default
    // elevation.
    if (c.size() > 2 && c[2].is_number()) p.elevation = c[2].get<double>();
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon) || std::fabs(p.lat) > 90.0 || std::fabs(p.lon) > 180.0)
      throw format_error(fmt::format("the position [{}, {}] is off the globe", p.lon, p.lat));
    // Counting before comparing accepts exactly TRACK_MAX_POINTS positions and throws at the next
    // one.
    if (++count_ > TRACK_MAX_POINTS) throw too_many_points("GeoJSON");
    return p;
  }

  void place(const json& c, const json& properties) {
    const TrackPoint p = position(c);
    std::string name = string_field(properties, "name");
    if (name.empty()) name = string_field(properties, "title");
    file.places.push_back({name, p.lat, p.lon});
  }

  void line(const json& coordinates, const json& times) {
    const json& positions = list(coordinates);
    // Without this return, an empty line would note a segment start with no point of its own, and
    // the next line would note the same index again.
    if (positions.empty()) return;
    // Times are used all or none: three positions with two times give an untimed line, as it would
    // be unclear which point lacks one.
    const bool timed = times.is_array() && times.size() == positions.size();
    // Noted before the points are added, so it is the index of the line's first point: 5 when five
    // points are already there.
    file.track.segment_starts.push_back(file.track.points.size());
    for (size_t i = 0; i < positions.size(); ++i) {
      TrackPoint p = position(positions[i]);
      // A time that cannot be read leaves this point's default and does not affect the others.
      if (timed && times[i].is_string()) p.time = parse_iso_time(times[i].get_ref<const std::string&>()).value_or(p.time);
      file.track.points.push_back(p);
    }
  }

  std::size_t count_ = 0;
};

}  // namespace

TrackFile read_geojson(std::string_view text) {
  check_track_size(text.size(), "GeoJSON");
  JsonTextFault fault = JsonTextFault::none;
  json document = parse_json_text(text, &fault);
  // Tested before the general failure, so a document nested too deeply gets its own message and
  // not "not JSON".
  if (fault == JsonTextFault::too_deep) throw format_error(fmt::format("nested deeper than {} levels", MAX_JSON_DEPTH));
  if (document.is_discarded()) throw format_error("not JSON");
  GeoJsonReading reading;
  reading.object(document);
  TrackFile file = std::move(reading.file);
  file.format = "GeoJSON";
  use_places_as_track(file);
  return file;
}

}  // namespace velorin
