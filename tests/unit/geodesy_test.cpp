#include "velorin/base/geodesy.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velorin {
namespace {

const Point kCairo{30.0444, 31.2357};
const Point kNearby{30.0544, 31.2457};  // about 1.45 km north-east
const Point kParis{48.85, 2.35};

TEST(Geodesy, HaversineAndPathLength) {
  EXPECT_NEAR(haversine_m({0, 0}, {0, 1}), 111195.0797, 1e-3);
  EXPECT_NEAR(haversine_m({0, 0}, {1, 0}), 111195.0797, 1e-3);
  EXPECT_EQ(haversine_m(kCairo, kCairo), 0.0);
  EXPECT_NEAR(haversine_m({0, 0}, {0, 180}), M_PI * 6371008.8, 1e-6);  // antipodes stay finite
  EXPECT_EQ(haversine_m(kCairo, kNearby), haversine_m(kNearby, kCairo));
  EXPECT_EQ(path_length_m({}), 0.0);
  EXPECT_EQ(path_length_m({kCairo}), 0.0);
  EXPECT_DOUBLE_EQ(path_length_m({kCairo, kNearby, kCairo}), 2 * haversine_m(kCairo, kNearby));
}

// The measures are not interchangeable: each keeps its own sphere and its own arithmetic,
// down to the last bit of the figures the page and the files show.
TEST(Geodesy, EachMeasureKeepsItsOwnSphereAndArithmetic) {
  EXPECT_EQ(haversine_m(kCairo, kParis), 0x1.87d1dfe0ce5f6p+21);         // 3209787.98... m
  EXPECT_EQ(cooldown_distance_km(kCairo, kParis), 0x1.913912da05b4ep+11);  // 3209.78355... km
  EXPECT_EQ(gpx_segment_km(kCairo, kParis), 0x1.913912da05b5p+11);         // the same sphere, asin form
  Point moved = offset(kCairo, 1000, 30);
  EXPECT_EQ(moved.lat, 0x1.e0d5ba5112913p+4);
  EXPECT_EQ(moved.lon, 0x1.f3daae291ca69p+4);
}

TEST(Geodesy, FlatSteppingAndHeading) {
  // One metre east at the equator is 1 / 6378137 radians of longitude.
  EXPECT_DOUBLE_EQ(flat_east_degrees(1.0, 0.0), 180.0 / M_PI / 6378137.0);
  EXPECT_DOUBLE_EQ(flat_north_degrees(1000.0), offset({0, 0}, 1000, 0).lat);
  FlatDisplacement d = flat_displacement_m({0, 0}, {0, flat_east_degrees(50.0, 0.0)});
  EXPECT_NEAR(d.east_m, 50.0, 1e-9);
  EXPECT_EQ(d.north_m, 0.0);
  struct Case {
    double east, north, heading;
  } cases[] = {{0, 1, 0}, {1, 0, 90}, {0, -1, 180}, {-1, 0, 270}, {-1, 1, 315}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(heading_deg(c.east, c.north), c.heading) << c.east << ", " << c.north;
}

TEST(Geodesy, OffsetMovesOnAFlatLocalApproximation) {
  const double deg_per_m = 180.0 / M_PI / 6378137.0;
  Point north = offset({0, 0}, 1000, 0);
  EXPECT_DOUBLE_EQ(north.lat, 1000 * deg_per_m);
  EXPECT_NEAR(north.lon, 0.0, 1e-15);
  Point east = offset({60, 10}, 1000, 90);
  EXPECT_NEAR(east.lat, 60.0, 1e-12);
  EXPECT_NEAR(east.lon, 10 + 1000 * deg_per_m / 0.5, 1e-12);
  Point south_west = offset(kCairo, 500, 225);
  EXPECT_LT(south_west.lat, kCairo.lat);
  EXPECT_LT(south_west.lon, kCairo.lon);
  // Not wrapped into -180..180.
  EXPECT_GT(offset({0, 179.9999}, 1000, 90).lon, 180.0);
}

TEST(Geodesy, CirclePoints) {
  struct Case {
    double segments;
    size_t vertices;
  } cases[] = {{2, 3}, {3, 3}, {7.9, 7}, {12, 12}, {60, 60}, {100, 60}, {-5, 3}};
  for (const auto& c : cases) EXPECT_EQ(circle_points(kCairo, 50, c.segments).size(), c.vertices) << c.segments;

  Path ring = circle_points(kCairo, 100, 4);
  EXPECT_EQ(ring[0], offset(kCairo, 100, 0));  // due north first
  EXPECT_EQ(ring[1], offset(kCairo, 100, 90));  // then clockwise
  EXPECT_GT(ring[1].lon, kCairo.lon);
  EXPECT_EQ(ring[2], offset(kCairo, 100, 180));
  EXPECT_EQ(circle_points(kCairo, 100, 4, 45)[0], offset(kCairo, 100, 45));
  for (const Point& p : circle_points(kCairo, 100, 12)) EXPECT_NEAR(haversine_m(kCairo, p), 100, 0.5);
}

}  // namespace
}  // namespace velorin
