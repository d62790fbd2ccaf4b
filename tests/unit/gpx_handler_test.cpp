/*
 * Checks reading and writing GPX, making points from JSON, and the length of a route. The reading
 * tests are tables that run each XML text through parse_gpx and compare either the points or the
 * GpxFormatError it throws. Writing is compared character by character, and one written document
 * is then fed back through the parser. The tests share no state, only small builders for the XML.
 */
#include "velorin/core/places/gpx_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velorin {

// GoogleTest finds this through the namespace of GpxPoint, so it has to stay outside the unnamed
// namespace below to be used in failure messages.
void PrintTo(const GpxPoint& p, std::ostream* os) { *os << "(" << p.lat << ", " << p.lon << ", " << p.elevation << ")"; }

namespace {

using Points = std::vector<GpxPoint>;

struct ReadCase {
  const char* name;
  std::string xml;
  Points points;
};

TEST(ParseGpx, ReadsTrackRouteOrWaypointsInThatPrecedence) {
  // Only track points get an elevation; routes and waypoints give 0. It comes from the first <ele>
  // that is a direct child: 12.5 wins over the later 99, and the 7 inside <extensions> is passed
  // over. Its text ends at the first nested element, so "8<b/>9" reads as 8, and an empty <ele>
  // gives 0. Elements count only when their namespace is the root's, whichever that is.
  const ReadCase cases[] = {
      {"gpx 1.1, two tracks; waypoints ignored when track points exist",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="x" xmlns="http://www.topografix.com/GPX/1/1">
  <wpt lat="1.0" lon="2.0"/>
  <trk><trkseg>
    <trkpt lat="30.5" lon="31.5"><ele> 12.5 </ele><ele>99</ele></trkpt>
    <trkpt lat="30.6" lon="31.6"><time>2024-01-01T00:00:00Z</time></trkpt>
  </trkseg></trk>
  <trk><trkseg><trkpt lat="-1e1" lon="+2.5E0"><ele></ele></trkpt></trkseg>
  <trkseg><trkpt lat="40" lon="41"><extensions><ele>7</ele></extensions><ele>8<b/>9</ele></trkpt></trkseg></trk>
  <rte><rtept lat="5" lon="6"/></rte>
</gpx>)",
       {{30.5, 31.5, 12.5}, {30.6, 31.6, 0.0}, {-10.0, 2.5, 0.0}, {40.0, 41.0, 8.0}}},
      {"route only: its elevations are not read",
       R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><rte><rtept lat="5" lon="6"><ele>100</ele></rtept>
          <rtept lat="7" lon="8"><ele>oops</ele></rtept></rte><wpt lat="1" lon="2"/></gpx>)",
       {{5, 6, 0}, {7, 8, 0}}},
      {"waypoints only, in document order",
       R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="3" lon="4"><ele>9</ele></wpt><wpt lat="1" lon="2"/></gpx>)",
       {{3, 4, 0}, {1, 2, 0}}},
      {"gpx 1.0 namespace",
       R"(<gpx version="1.0" xmlns="http://www.topografix.com/GPX/1/0"><trk><trkseg><trkpt lat="1.5" lon="2.5"><ele>3</ele></trkpt></trkseg></trk></gpx>)",
       {{1.5, 2.5, 3}}},
      {"root without a namespace",
       R"(<track><trkpt lat="1.5" lon="2.5"/><x:trkpt xmlns:x="urn:other" lat="9" lon="9"/></track>)", {{1.5, 2.5, 0}}},
      {"prefixed root: the elements must carry its namespace",
       R"(<g:gpx xmlns:g="http://www.topografix.com/GPX/1/1"><g:trk><g:trkseg><g:trkpt lat="1.5" lon="2.5"><g:ele>4</g:ele></g:trkpt>
          <trkpt lat="8" lon="8"/></g:trkseg></g:trk></g:gpx>)",
       {{1.5, 2.5, 4}}},
      {"elements outside the root's namespace are not points",
       R"(<gpx xmlns="http://www.topografix.com/GPX/1/1"><trkpt xmlns="" lat="8" lon="8"/></gpx>)", {}},
      {"a missing attribute reads as 0.0", R"(<gpx><trkpt lon="2.5"/></gpx>)", {{0.0, 2.5, 0}}},
      {"an unused waypoint with a bad number is not read",
       R"(<gpx><wpt lat="x" lon="1"/><trkpt lat="1" lon="2"/></gpx>)", {{1, 2, 0}}},
      {"a misleading encoding declaration does not change the text",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><gpx><wpt lat=\"1\" lon=\"2\"><name>Caf\u00E9</name></wpt></gpx>",
       {{1, 2, 0}}},
      {"well-formed without points", "<root><a/></root>", {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Catching here turns an unexpected exception into a failure of this case alone, so the
    // remaining cases still run.
    try {
      EXPECT_EQ(GPXHandler::parse_gpx(c.xml), c.points);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ParseGpx, FailsWithOneFormatError) {
  // An <ele> with only spaces is refused, although an empty one reads as 0. In the expansion case
  // each entity from b to f repeats the one before it many times, so a short file would grow
  // enormously if expanded. The external cases must be refused as well, not read with the entity
  // left out.
  const std::pair<const char*, std::string> cases[] = {
      {"not xml", "this is not xml"},
      {"empty", ""},
      {"unclosed", "<gpx><trk>"},
      {"letters in lat", R"(<gpx><trk><trkseg><trkpt lat="abc" lon="1"/></trkseg></trk></gpx>)"},
      {"letters in ele", R"(<gpx><trkpt lat="1" lon="1"><ele>high</ele></trkpt></gpx>)"},
      {"white space only in ele", R"(<gpx><trkpt lat="1" lon="1"><ele>  </ele></trkpt></gpx>)"},
      {"nan is no coordinate", R"(<gpx><trkpt lat="nan" lon="1"/></gpx>)"},
      {"undeclared entity", R"(<gpx><wpt lat="1" lon="2"><name>&x;</name></wpt></gpx>)"},
      {"entity expansion bomb",
       R"(<?xml version="1.0"?>
<!DOCTYPE gpx [
 <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
]>
<gpx><wpt lat="1" lon="2"><name>&f;&f;&f;&f;&f;&f;&f;&f;</name></wpt></gpx>)"},
      {"external entity",
       R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY secret SYSTEM "file:///etc/passwd">]>
<gpx><wpt lat="1" lon="2"><name>&secret;</name></wpt></gpx>)"},
      {"external parameter entity",
       R"(<?xml version="1.0"?><!DOCTYPE gpx [<!ENTITY % p SYSTEM "http://127.0.0.1:9/x.dtd"> %p;]><gpx/>)"},
  };
  for (const auto& [name, xml] : cases) {
    SCOPED_TRACE(name);
    try {
      // Only GpxFormatError is caught, so a different exception type leaves the loop and fails the
      // test. Callers can rely on that one type for unreadable text.
      GPXHandler::parse_gpx(xml);
      ADD_FAILURE() << "accepted";
    } catch (const GpxFormatError& e) {
      std::string what = e.what();
      // One sentence a person reads, never the XML parser's own words.
      EXPECT_TRUE(what.starts_with("This GPX file ")) << what;
      EXPECT_TRUE(what.ends_with(".")) << what;
      EXPECT_EQ(what.find("column"), std::string::npos) << what;
    }
  }
}

// `count` elements of `kind` ("trkpt", "rtept" or "wpt") at the given place.
std::string points_of(const char* kind, std::size_t count, const char* lat = "1", const char* lon = "2") {
  std::string xml;
  // The coordinates go in unchanged, which lets a case pass text such as " 181.0 " and check that
  // the error quotes it with its spaces.
  for (std::size_t k = 0; k < count; ++k) xml += std::string("<") + kind + " lat=\"" + lat + "\" lon=\"" + lon + "\"/>";
  return xml;
}

// The root has no namespace, so the plain element names from points_of match it.
std::string gpx(const std::string& body) { return "<gpx>" + body + "</gpx>"; }

// Positions off the globe are refused like any bad number; a file beyond what Velorin
// reads is refused, saying what it reads.
TEST(ParseGpx, RefusesPositionsOffTheGlobeAndFilesBeyondItsLimits) {
  // The limit applies to the kind of point that is used, not to all elements in the file: 100,001
  // waypoints beside two track points still read as 2 points. Exactly 100,000 is accepted.
  const std::string limit = "This GPX file has more than 100,000 points; Velorin reads up to 100,000.";
  struct Case {
    const char* name;
    std::string xml;
    std::string error;        // empty: read
    std::size_t points = 0;   // when read
  } cases[] = {
      {"latitude 91", gpx(points_of("trkpt", 1, "91")),
       "This GPX file cannot be read: '91' is not a latitude between -90 and 90 (lat of trkpt, line 1)."},
      {"longitude 181", gpx(points_of("rtept", 1, "1", " 181.0 ")),
       "This GPX file cannot be read: ' 181.0 ' is not a longitude between -180 and 180 (lon of rtept, line 1)."},
      {"the poles and the antimeridian", gpx(points_of("wpt", 1, "-90", "180")), "", 1},
      {"a waypoint off the globe beside a track", gpx(points_of("wpt", 1, "95") + points_of("trkpt", 1)), "", 1},
      {"as many track points as read", gpx(points_of("trkpt", 100'000)), "", 100'000},
      {"one track point too many", gpx(points_of("trkpt", 100'001)), limit},
      {"one waypoint too many", gpx(points_of("wpt", 100'001)), limit},
      {"many waypoints beside a track", gpx(points_of("wpt", 100'001) + points_of("trkpt", 2)), "", 2},
      {"over 50 MB", "<gpx>" + std::string(50'000'000, ' ') + "</gpx>",
       "This GPX file is larger than 50 MB; Velorin reads files up to 50 MB."},
  };
  // The size case is 50,000,000 spaces plus 11 characters of tags, just over the limit. It
  // contains no points, so only its size can cause the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::vector<GpxPoint> points = GPXHandler::parse_gpx(c.xml);
      // A text that is read must have no expected error. If a case meant to be read throws
      // instead, its empty error differs from the message in the handler and fails there.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(points.size(), c.points);
    } catch (const GpxFormatError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(GenerateGpx, WritesTheExactDocument) {
  // Coordinates get six decimals and elevations one. 12.25 is exact in binary, so it is a true tie
  // and goes to the even digit, 12.2. The tiny negative latitude rounds to zero but keeps its
  // sign. No newline follows the closing tag.
  EXPECT_EQ(GPXHandler::generate_gpx({{30.0444, 31.2357, 12.34}, {30.05, 31.24, 0.0}, {-0.0000005, 1.25, 12.25}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
            "  <trk><name>Velorin Route</name><trkseg>\n"
            "    <trkpt lat=\"30.044400\" lon=\"31.235700\"><ele>12.3</ele></trkpt>\n"
            "    <trkpt lat=\"30.050000\" lon=\"31.240000\"><ele>0.0</ele></trkpt>\n"
            "    <trkpt lat=\"-0.000000\" lon=\"1.250000\"><ele>12.2</ele></trkpt>\n"
            "  </trkseg></trk>\n"
            "</gpx>");
  // Without points the track and its segment are still written, so the result stays well-formed.
  EXPECT_EQ(GPXHandler::generate_gpx({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
            "  <trk><name>Velorin Route</name><trkseg>\n"
            "  </trkseg></trk>\n"
            "</gpx>");
  // What is written reads back.
  Points points{{30.5, 31.5, 12.5}, {-33.25, 151.125, 0.0}};
  // Exact equality holds because these values fit the written precision: at most three decimals in
  // the coordinates and one in the elevation.
  EXPECT_EQ(GPXHandler::parse_gpx(GPXHandler::generate_gpx(points)), points);
}

TEST(GpxPointFromJson, NeedsNumericCoordinates) {
  // Whole numbers are accepted as coordinates, and a missing elevation becomes 0.
  EXPECT_EQ(GpxPoint::from_json({{"lat", 1.5}, {"lon", 2}}), (GpxPoint{1.5, 2.0, 0.0}));
  EXPECT_EQ(GpxPoint::from_json({{"lat", 1.5}, {"lon", 2}, {"elevation", 7.5}}), (GpxPoint{1.5, 2.0, 7.5}));
  // Compared as text, so the member order and the "0.0" form of the default elevation count too.
  EXPECT_EQ(GpxPoint::from_json({{"lat", 1.5}, {"lon", 2.5}}).to_json().dump(),
            R"({"lat":1.5,"lon":2.5,"elevation":0.0})");
  // Numbers sent as text are refused, in the optional elevation as well, and so is anything that
  // is not an object. All of them throw the same exception type.
  for (const json& bad : {json{{"lat", 1.5}}, json{{"lat", "1.5"}, {"lon", 2}}, json{{"lat", 1}, {"lon", 2}, {"elevation", "x"}},
                          json::array({1, 2}), json()}) {
    EXPECT_THROW(GpxPoint::from_json(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(TotalDistance, SumsTheHaversineLegs) {
  EXPECT_EQ(GPXHandler::total_distance_km({}), 0.0);
  EXPECT_EQ(GPXHandler::total_distance_km({{30, 31, 0}}), 0.0);
  // One degree is 111.1949 km on a sphere of radius 6371 km, hence 111.19. The 6371.0088 km sphere
  // of haversine_m would give 111.1951 and round to 111.20.
  EXPECT_EQ(GPXHandler::total_distance_km({{0, 0, 0}, {0, 1, 0}}), 111.19);
  // Rounding happens once, after the sum: 2 x 111.1949 gives 222.39, while adding two rounded legs
  // would give 222.38.
  EXPECT_EQ(GPXHandler::total_distance_km({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}), 222.39);
  // Pole to pole is half the circumference, pi x 6371 km. Points exactly opposite each other must
  // still give a finite length.
  EXPECT_EQ(GPXHandler::total_distance_km({{90, 0, 0}, {-90, 0, 0}}), 20015.09);
}

}  // namespace
}  // namespace velorin
