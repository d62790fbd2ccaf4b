#include "velorin/core/places/gpx_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velorin {

void PrintTo(const GpxPoint& p, std::ostream* os) { *os << "(" << p.lat << ", " << p.lon << ", " << p.elevation << ")"; }

namespace {

using Points = std::vector<GpxPoint>;

struct ReadCase {
  const char* name;
  std::string xml;
  Points points;
};

TEST(ParseGpx, ReadsTrackRouteOrWaypointsInThatPrecedence) {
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
    try {
      EXPECT_EQ(GPXHandler::parse_gpx(c.xml), c.points);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ParseGpx, FailsWithOneFormatError) {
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
      GPXHandler::parse_gpx(xml);
      ADD_FAILURE() << "accepted";
    } catch (const GpxFormatError& e) {
      std::string what = e.what();
      EXPECT_TRUE(what.starts_with("Failed to parse GPX content: ")) << what;
      EXPECT_GT(what.size(), std::string("Failed to parse GPX content: ").size()) << what;
    }
  }
}

TEST(GenerateGpx, WritesTheExactDocument) {
  EXPECT_EQ(GPXHandler::generate_gpx({{30.0444, 31.2357, 12.34}, {30.05, 31.24, 0.0}, {-0.0000005, 1.25, 12.25}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
            "  <trk><name>Velorin Route</name><trkseg>\n"
            "    <trkpt lat=\"30.044400\" lon=\"31.235700\"><ele>12.3</ele></trkpt>\n"
            "    <trkpt lat=\"30.050000\" lon=\"31.240000\"><ele>0.0</ele></trkpt>\n"
            "    <trkpt lat=\"-0.000000\" lon=\"1.250000\"><ele>12.2</ele></trkpt>\n"
            "  </trkseg></trk>\n"
            "</gpx>");
  EXPECT_EQ(GPXHandler::generate_gpx({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<gpx version=\"1.1\" creator=\"Velorin\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
            "  <trk><name>Velorin Route</name><trkseg>\n"
            "  </trkseg></trk>\n"
            "</gpx>");
  // What is written reads back.
  Points points{{30.5, 31.5, 12.5}, {-33.25, 151.125, 0.0}};
  EXPECT_EQ(GPXHandler::parse_gpx(GPXHandler::generate_gpx(points)), points);
}

TEST(GpxPointFromJson, NeedsNumericCoordinates) {
  EXPECT_EQ(GpxPoint::from_json({{"lat", 1.5}, {"lon", 2}}), (GpxPoint{1.5, 2.0, 0.0}));
  EXPECT_EQ(GpxPoint::from_json({{"lat", 1.5}, {"lon", 2}, {"elevation", 7.5}}), (GpxPoint{1.5, 2.0, 7.5}));
  EXPECT_EQ(GpxPoint::from_json({{"lat", 1.5}, {"lon", 2.5}}).to_json().dump(),
            R"({"lat":1.5,"lon":2.5,"elevation":0.0})");
  for (const json& bad : {json{{"lat", 1.5}}, json{{"lat", "1.5"}, {"lon", 2}}, json{{"lat", 1}, {"lon", 2}, {"elevation", "x"}},
                          json::array({1, 2}), json()}) {
    EXPECT_THROW(GpxPoint::from_json(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(TotalDistance, SumsTheHaversineLegs) {
  EXPECT_EQ(GPXHandler::total_distance_km({}), 0.0);
  EXPECT_EQ(GPXHandler::total_distance_km({{30, 31, 0}}), 0.0);
  EXPECT_EQ(GPXHandler::total_distance_km({{0, 0, 0}, {0, 1, 0}}), 111.19);
  EXPECT_EQ(GPXHandler::total_distance_km({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}), 222.39);
  EXPECT_EQ(GPXHandler::total_distance_km({{90, 0, 0}, {-90, 0, 0}}), 20015.09);
}

}  // namespace
}  // namespace velorin
