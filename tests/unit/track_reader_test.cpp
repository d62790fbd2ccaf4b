// Track files of every format through the one reader: points, segments, times, places;
// the refusals of hostile or oversized files; and a timed track written and read back.
#include "velorin/core/places/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "velorin/core/places/gpx_handler.h"

namespace velorin {
namespace {

// Expected times are written as offsets from this, such as T0 + 1.5. The halves and quarters used
// here have exact binary forms, so times can be compared without a tolerance.
constexpr double T0 = 1714550400.0;  // 2024-05-01T08:00:00Z

// The cases fill this by position in braces, so a change in the order of the fields has to be made
// in every case too.
struct Expected {
  std::string format;
  std::size_t points;
  // Index into the points where each segment begins: {0, 2, 3} with four points means segments of
  // two, one and one. A new track starts a new segment just as a new trkseg does.
  std::vector<std::size_t> segment_starts;
  // True only if every point has a time. The KML case that mixes a gx:Track with a LineString
  // expects false although its first point is at T0.
  bool timed;
  // Seconds from the first point to the last, gaps between segments included: the GeoJSON case
  // runs from 08:00:00 to 08:01:00 over two lines and expects 60. An untimed track expects 0.
  double duration_s;
  // Latitude comes first here, while KML and GeoJSON write longitude first: "2.35 48.85 30" has to
  // come back as {48.85, 2.35, 30}. A missing elevation is expected as 0.
  TrackPoint first;                   // time NaN: none expected
  std::vector<std::string> places;    // the places' names, in order
};

TEST(ReadTrackText, ReadsEveryFormatWithItsSegmentsTimesAndPlaces) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    const char* filename;
    std::string text;
    Expected expected;
  } cases[] = {
      {"GPX with times, a fraction and an offset", "run.gpx",
       R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="1" lon="2"><name> Start </name></wpt><trk><trkseg>
          <trkpt lat="48.1" lon="2.1"><ele>35</ele><time>2024-05-01T08:00:00Z</time></trkpt>
          <trkpt lat="48.2" lon="2.2"><time>2024-05-01T10:00:30.5+02:00</time></trkpt></trkseg></trk></gpx>)",
       {"GPX", 2, {0}, true, 30.5, {48.1, 2.1, 35, T0}, {"Start"}}},
      {"GPX without times, several segments and tracks", "walk.gpx",
       R"(<gpx><trk><trkseg><trkpt lat="1" lon="1"/><trkpt lat="1" lon="1.001"/></trkseg>
          <trkseg><trkpt lat="1" lon="1.002"/></trkseg></trk><trk><trkseg><trkpt lat="1" lon="1.003"/></trkseg></trk></gpx>)",
       {"GPX", 4, {0, 2, 3}, false, 0, {1, 1, 0, nan}, {}}},
      {"GPX with one unreadable time plays without times", "odd.gpx",
       R"(<gpx><trk><trkseg><trkpt lat="1" lon="1"><time>2024-05-01T08:00:00Z</time></trkpt>
          <trkpt lat="1" lon="2"><time>yesterday</time></trkpt></trkseg></trk></gpx>)",
       {"GPX", 2, {0}, false, 0, {1, 1, 0, T0}, {}}},
      {"KML gx:Track with when, a LineString and a named Point", "day.kml",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2"><Document>
  <Placemark><name>Home</name><Point><coordinates>2.35,48.85,0</coordinates></Point></Placemark>
  <Placemark><gx:Track><when>2024-05-01T08:00:00Z</when><when>2024-05-01T08:01:00Z</when>
    <gx:coord>2.35 48.85 30</gx:coord><gx:coord>2.36 48.86 31</gx:coord></gx:Track></Placemark>
  <Placemark><MultiGeometry><LineString><coordinates>
    2.36,48.86 2.37,48.87,5
  </coordinates></LineString></MultiGeometry></Placemark>
</Document></kml>)",
       {"KML", 4, {0, 2}, false, 0, {48.85, 2.35, 30, T0}, {"Home"}}},
      {"KML gx:Track alone is timed", "ride.kml",
       R"(<kml xmlns:gx="http://www.google.com/kml/ext/2.2"><Placemark><gx:Track><when>2024-05-01T08:00:00Z</when>
          <when>2024-05-01T08:00:10Z</when><gx:coord>2 48 0</gx:coord><gx:coord>2.001 48 0</gx:coord></gx:Track></Placemark></kml>)",
       {"KML", 2, {0}, true, 10, {48, 2, 0, T0}, {}}},
      {"KML of places alone makes stops", "places.kml",
       R"(<kml><Placemark><name>A</name><Point><coordinates>1,2</coordinates></Point></Placemark>
          <Placemark><name>B</name><Point><coordinates>3,4</coordinates></Point></Placemark></kml>)",
       {"KML", 2, {0}, false, 0, {2, 1, 0, nan}, {"A", "B"}}},
      {"GeoJSON MultiLineString with coordTimes per line", "trip.geojson",
       R"({"type": "FeatureCollection", "features": [
          {"type": "Feature", "properties": {"name": "Cafe"}, "geometry": {"type": "Point", "coordinates": [2.3, 48.8]}},
          {"type": "Feature", "properties": {"coordTimes": [["2024-05-01T08:00:00Z", "2024-05-01T08:00:05Z"], ["2024-05-01T08:01:00Z"]]},
           "geometry": {"type": "MultiLineString", "coordinates": [[[2.3, 48.8, 12], [2.31, 48.8]], [[2.32, 48.81]]]}}]})",
       {"GeoJSON", 3, {0, 2}, true, 60, {48.8, 2.3, 12, T0}, {"Cafe"}}},
      {"GeoJSON bare LineString without times", "line.json",
       R"({"type": "LineString", "coordinates": [[1, 2], [3, 4], [5, 6]]})",
       {"GeoJSON", 3, {0}, false, 0, {2, 1, 0, nan}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A throw from the reader becomes a failure of this case alone, and the loop goes on to the
    // next one.
    try {
      const TrackFile file = read_track_text(c.text, c.filename);
      const Expected& e = c.expected;
      EXPECT_EQ(file.format, e.format);
      // An assertion, since front() below needs at least one point. Unlike the expectations around
      // it, it leaves the whole test when it fails, so the cases after it don't run.
      ASSERT_EQ(file.track.points.size(), e.points);
      EXPECT_EQ(file.track.segment_starts, e.segment_starts);
      EXPECT_EQ(file.track.timed(), e.timed);
      EXPECT_DOUBLE_EQ(file.track.duration_s(), e.duration_s);
      const TrackPoint& first = file.track.points.front();
      EXPECT_DOUBLE_EQ(first.lat, e.first.lat);
      EXPECT_DOUBLE_EQ(first.lon, e.first.lon);
      EXPECT_DOUBLE_EQ(first.elevation, e.first.elevation);
      // NaN is unequal even to itself, so a missing time can't be checked by comparing values;
      // has_time() decides which check applies.
      if (e.first.has_time()) EXPECT_DOUBLE_EQ(first.time, e.first.time);
      else EXPECT_FALSE(first.has_time());
      // Compared as a whole list, so number, order and spelling all count. The GPX case writes "
      // Start " and expects the name without its outer spaces.
      std::vector<std::string> names;
      for (const NamedPlace& p : file.places) names.push_back(p.name);
      EXPECT_EQ(names, e.places);
    } catch (const std::exception& ex) {
      ADD_FAILURE() << ex.what();
    }
  }
}

// Writes the same position n times. Repeated points count towards the limit like others: 100,000
// of them are read and 100,001 are refused.
std::string kml_points(std::size_t n) {
  std::string text = "<kml><Placemark><LineString><coordinates>";
  for (std::size_t i = 0; i < n; ++i) text += "2,48 ";
  return text + "</coordinates></LineString></Placemark></kml>";
}

// Opens and closes equally often, so nested("[", "]", 2) gives "[[]]". The text stays well formed
// and depth is the one thing left to refuse.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// The comma goes before every position but the first, because JSON allows none after the last: two
// points give "[2, 48], [2, 48]".
std::string geojson_points(std::size_t n) {
  std::string text = R"({"type": "LineString", "coordinates": [)";
  for (std::size_t i = 0; i < n; ++i) text += i ? ", [2, 48]" : "[2, 48]";
  return text + "]}";
}

// KML and GeoJSON refuse what GPX refuses: entities, nesting, more points than read,
// numbers that are none and positions off the globe, each with its format's sentence.
TEST(ReadTrackText, RefusesHostileAndOversizedFilesInEveryFormat) {
  struct Case {
    const char* name;
    std::string text;
    // The beginning of the expected message; more text may follow it. Empty means that the file
    // has to be accepted.
    std::string error_start;
  } cases[] = {
      {"KML declaring entities",
       R"(<?xml version="1.0"?><!DOCTYPE kml [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><kml><Placemark><name>&b;</name></Placemark></kml>)",
       "This KML file cannot be read: entity declarations are not allowed"},
      {"KML with an external entity",
       R"(<?xml version="1.0"?><!DOCTYPE kml [<!ENTITY s SYSTEM "file:///etc/passwd">]><kml><name>&s;</name></kml>)",
       "This KML file cannot be read: entity declarations are not allowed"},
      {"KML nested past the limit", "<kml>" + nested("<Folder>", "</Folder>", 300) + "</kml>", "This KML file is not valid XML (line 1)."},
      {"KML with letters for a coordinate", "<kml><Placemark><Point><coordinates>east,48</coordinates></Point></Placemark></kml>",
       "This KML file cannot be read: 'east' is not a number"},
      {"KML as many points as read", kml_points(100'000), ""},
      {"KML one point too many", kml_points(100'001), "This KML file has more than 100,000 points; Velorin reads up to 100,000."},
      {"GeoJSON nested past the limit", nested("[", "]", 300),
       "This GeoJSON file cannot be read: nested deeper than 256 levels"},
      {"GeoJSON that is not JSON", "{\"type\": ", "This GeoJSON file cannot be read: not JSON"},
      {"GeoJSON off the globe", R"({"type": "Point", "coordinates": [200, 10]})",
       "This GeoJSON file cannot be read: the position [200, 10] is off the globe"},
      {"GeoJSON one point too many", geojson_points(100'001),
       "This GeoJSON file has more than 100,000 points; Velorin reads up to 100,000."},
      {"GeoJSON larger than read", "{\"type\": \"Point\", \"pad\": \"" + std::string(50'000'001, 'x') + "\"}",
       "This GeoJSON file is larger than 50 MB; Velorin reads files up to 50 MB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the reader's own error type is caught. Another exception would leave the loop and fail
    // the test at once, without the remaining cases.
    try {
      // No filename is passed, so the format named in each expected message has to be found from
      // the text itself.
      read_track_text(c.text);
      // Reached only when nothing was thrown, which is right just for the case with an empty
      // message.
      EXPECT_EQ(c.error_start, "") << "accepted";
    } catch (const TrackFormatError& e) {
      const std::string what = e.what();
      // Needed beside the next check: every string starts with the empty string, so a refusal of
      // the file that should be accepted would otherwise pass.
      EXPECT_FALSE(c.error_start.empty()) << what;
      EXPECT_TRUE(what.starts_with(c.error_start)) << what;
    }
  }
}

TEST(ReadTrackText, ReadsIsoTimesAsGpxAndKmlWriteThem) {
  // An offset is taken off to reach UTC: 09:30 at +01:30 is 08:00, thus T0, and 08:00 at -0100 is
  // 09:00, thus T0 + 3600. A time without a zone counts as UTC. The second before 1970 is a proper
  // -1.0, which is why failure is an empty optional and not a negative number.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"2024-05-01T08:00:00Z", T0},
      {" 2024-05-01T08:00:00.250Z ", T0 + 0.25},
      {"2024-05-01T09:30:00+01:30", T0},
      {"2024-05-01T08:00:00-0100", T0 + 3600},
      {"2024-05-01T08:00:00", T0},
      {"1969-12-31T23:59:59Z", -1.0},
      {"2024-13-01T08:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T08:00:00Zulu", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_iso_time(text), seconds);
  }
  EXPECT_EQ(format_iso_time(T0), "2024-05-01T08:00:00Z");
  // The fraction appears only when there is one, and then with three digits.
  EXPECT_EQ(format_iso_time(T0 + 0.25), "2024-05-01T08:00:00.250Z");
}

// A journey saved as GPX plays back as it went: its times and segments survive.
TEST(ReadTrackText, ATimedTrackWrittenAsGpxReadsBackTheSame) {
  Track track;
  // The half second checks that fractions survive being written, and the last point forms a
  // segment of its own.
  track.points = {{48.1, 2.1, 10, T0}, {48.2, 2.2, 0, T0 + 1.5}, {48.3, 2.3, 0, T0 + 9}};
  track.segment_starts = {0, 2};
  // The title holds angle brackets, which must be escaped in the GPX or the text would not read
  // back as XML.
  const TrackFile read = read_track_text(GPXHandler::generate_track(track, "A <journey>"));
  // Guards the indexing in the loop below, which would run past the end if points were lost.
  ASSERT_EQ(read.track.points.size(), 3u);
  EXPECT_EQ(read.track.segment_starts, track.segment_starts);
  for (std::size_t i = 0; i < 3; ++i) {
    // A millionth of a degree of latitude is about 11 cm, which leaves room for rounding in the
    // written decimals. Times get no such room.
    EXPECT_NEAR(read.track.points[i].lat, track.points[i].lat, 1e-6);
    EXPECT_DOUBLE_EQ(read.track.points[i].time, track.points[i].time);
  }
}

}  // namespace
}  // namespace velorin
