/*
 * Checks the plans that hand out a movement one leg at a time: fixed routes, rings round centres
 * and random walks. Most tests call next_leg with a position, until the plan answers empty or a
 * set number of legs is reached, and compare paths, stop indices, pauses and progress. Points lie
 * at known distances east of one base point, so lengths can be worked out by hand. The tests that
 * involve road routing share a fixture with a fake web server, which lets them count requests and
 * choose how the routers fail.
 */
#include "velorin/core/movement/plans/circle_plan.h"
#include "velorin/core/movement/plans/random_walk_plan.h"
#include "velorin/core/routing/route_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "fakes/fake_web/fake_web.h"
#include "support/web_test_support.h"
#include "velorin/core/routing/routing.h"

namespace velorin {
namespace {

using fake_web::Service;
using namespace std::chrono_literals;

const Point kA{30.0444, 31.2357};

// A point `metres` east of p by the haversine measure.
Point east_of(const Point& p, double metres) {
  // One degree of longitude spans about 111195 m at the equator, shrunk by the cosine of the
  // latitude. At 30.0444 degrees that is about 96255 m, so 100 m is some 0.00104 degrees. Negative
  // metres give a point to the west.
  return Point{p.lat, p.lon + metres / (6371008.8 * M_PI / 180.0 * std::cos(p.lat * M_PI / 180.0))};
}

// Three stops in a line, 100 m apart, and their straight legs.
struct Line {
  // A leg takes its path, the pause after it, whether it is a jump, and the index of the stop it
  // arrives at. The closing leg leads back to the first stop, hence index 0.
  Point s0 = kA, s1 = east_of(kA, 100), s2 = east_of(kA, 200);
  std::vector<Leg> legs() const { return {Leg({s0, s1}, {0, 0}, false, 1), Leg({s1, s2}, {0, 0}, false, 2)}; }
  Leg closing() const { return Leg({s2, s0}, {0, 0}, false, 0); }
};

// Collects the stop index of each leg handed out, with -1 marking the end of the plan. A list
// without -1 means that max_legs was reached first, which is how endless plans show up. The
// position passed in stays the same because these routes bring their own paths.
std::vector<int> stop_indices(Plan& plan, int max_legs) {
  std::vector<int> out;
  for (int k = 0; k < max_legs; ++k) {
    auto leg = plan.next_leg(kA);
    if (!leg) {
      out.push_back(-1);
      break;
    }
    out.push_back(leg->stop_index);
  }
  return out;
}

TEST(Pause, IsClampedAtZeroAndOrdered) {
  struct Case {
    std::pair<double, double> in, out;
  } cases[] = {{{20, 5}, {5, 20}}, {{-3, 4}, {0, 4}}, {{3, 3}, {3, 3}}, {{-1, -2}, {0, 0}}, {{0, 7.5}, {0, 7.5}}};
  for (const auto& c : cases) EXPECT_EQ(normalised_pause(c.in), c.out) << c.in.first << ", " << c.in.second;
}

TEST(Leg, MeasuresItsPath) {
  Line line;
  Leg leg({line.s0, line.s1, line.s2});
  // The length is summed along the path, 100 m + 100 m. The checks after it pin the defaults of a
  // leg made from a path alone.
  EXPECT_NEAR(leg.length_m, 200.0, 1e-6);
  EXPECT_EQ(leg.engine, "straight");
  EXPECT_EQ(leg.pause_after, (std::pair<double, double>{0.0, 0.0}));
  EXPECT_FALSE(leg.jump);
  EXPECT_EQ(leg.stop_index, 0);
}

// ---- RoutePlan ----

TEST(RoutePlan, OneLapHandsOutEachLegThenKeepsAnsweringNull) {
  Line line;
  std::vector<Leg> legs = {Leg({line.s0, line.s1}, {0, 0}, false, 1), Leg({line.s1, line.s2}, {0, 0}, false, 2),
                           Leg({line.s2, east_of(kA, 300)}, {0, 0}, false, 3)};
  RoutePlan plan(legs, 1);
  EXPECT_EQ(plan.kind(), "route");
  EXPECT_EQ(plan.total_stops(), 4);
  // The -1 is the first empty answer. The call after it makes sure that the plan stays finished,
  // and the progress still reads lap 1 of 1.
  EXPECT_EQ(stop_indices(plan, 10), (std::vector<int>{1, 2, 3, -1}));
  EXPECT_FALSE(plan.next_leg(kA));
  EXPECT_EQ(plan.progress(), (json{{"lap", 1}, {"laps", 1}}));
}

TEST(RoutePlan, LapsAreTruncatedAndAtLeastOne) {
  Line line;
  // 2.9 laps count as 2: stops 1 and 2, the closing leg to 0, then 1 and 2 again. Anything below 1
  // still gives one lap. Without a number the plan is endless, so the ten legs asked for hold no
  // -1.
  struct Case {
    std::optional<double> laps;
    std::vector<int> indices;
  } cases[] = {
      {0.0, {1, 2, -1}},
      {0.5, {1, 2, -1}},
      {-2.0, {1, 2, -1}},
      {2.9, {1, 2, 0, 1, 2, -1}},
      {std::nullopt, {1, 2, 0, 1, 2, 0, 1, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    RoutePlan plan(line.legs(), c.laps, false, line.closing());
    EXPECT_EQ(stop_indices(plan, 10), c.indices) << (c.laps ? *c.laps : -99);
  }
}

TEST(RoutePlan, TwoLapsWithAClosingLeg) {
  Line line;
  RoutePlan plan(line.legs(), 2, false, line.closing());
  std::vector<Path> paths;
  std::vector<int> laps;
  while (auto leg = plan.next_leg(kA)) {
    paths.push_back(leg->path);
    laps.push_back(plan.progress()["lap"].get<int>());
  }
  // The closing leg joins two laps and is not added after the last one, so two laps of two legs
  // come to 2 + 1 + 2 = 5 legs.
  EXPECT_EQ(paths, (std::vector<Path>{{line.s0, line.s1}, {line.s1, line.s2}, {line.s2, line.s0},
                                      {line.s0, line.s1}, {line.s1, line.s2}}));
  EXPECT_EQ(laps, (std::vector<int>{1, 1, 2, 2, 2}));  // lap 2 from the closing leg on
  EXPECT_FALSE(plan.next_leg(kA));
}

TEST(RoutePlan, PingPongRunsBackAndForth) {
  Line line;
  RoutePlan twice(line.legs(), 2, true, line.closing());  // the closing leg is never used
  std::vector<Path> paths;
  while (auto leg = twice.next_leg(kA)) paths.push_back(leg->path);
  // In ping-pong one lap is one run along the line, so lap 2 is the way back with the legs in
  // reverse order and their paths turned round.
  EXPECT_EQ(paths, (std::vector<Path>{{line.s0, line.s1}, {line.s1, line.s2}, {line.s2, line.s1}, {line.s1, line.s0}}));

  RoutePlan endless(line.legs(), std::nullopt, true);
  EXPECT_EQ(stop_indices(endless, 10), (std::vector<int>{1, 2, 1, 0, 1, 2, 1, 0, 1, 2}));
  EXPECT_FALSE(endless.remaining_m_after_current());
  // Ten legs at two a lap end in lap 5. An endless plan has no lap total and no remaining
  // distance.
  EXPECT_EQ(endless.progress(), (json{{"lap", 5}, {"laps", nullptr}}));
}

TEST(RoutePlan, BackwardLegsKeepPauseJumpAndEngine) {
  Line line;
  std::vector<Leg> legs = {Leg({line.s0, line.s1}, {1, 2}, true, 1, "valhalla"),
                           Leg({line.s1, line.s2}, {3, 4}, false, 2, "osrm")};
  RoutePlan plan(legs, 2, true);
  plan.next_leg(kA);
  plan.next_leg(kA);
  // Lap 2 starts with the last leg turned round. Its stop index becomes the stop it now arrives
  // at, 1 and then 0, while the engine and jump flag stay with the stretch of road they were given
  // for.
  auto back1 = plan.next_leg(kA);
  auto back2 = plan.next_leg(kA);
  ASSERT_TRUE(back1 && back2);
  EXPECT_EQ(back1->path, (Path{line.s2, line.s1}));
  EXPECT_EQ(back1->pause_after, (std::pair<double, double>{3, 4}));
  EXPECT_EQ(back1->engine, "osrm");
  EXPECT_FALSE(back1->jump);
  EXPECT_EQ(back1->stop_index, 1);
  EXPECT_EQ(back2->engine, "valhalla");
  EXPECT_TRUE(back2->jump);
  EXPECT_EQ(back2->stop_index, 0);
}

TEST(RoutePlan, RemainingDistance) {
  Line line;
  RoutePlan plan(line.legs(), 3, false, line.closing());
  // Before the first call no leg is current, so the whole route counts: 200 m for lap 1, then a
  // 200 m closing leg and 200 m of line for both further laps, 1000 m together.
  EXPECT_NEAR(*plan.remaining_m_after_current(), 200 + 2 * 200 + 2 * 200, 1e-6);
  plan.next_leg(kA);
  EXPECT_NEAR(*plan.remaining_m_after_current(), 100 + 2 * 200 + 2 * 200, 1e-6);  // 900
  plan.next_leg(kA);
  plan.next_leg(kA);  // the closing leg starts lap 2
  // The current leg is left out of the sum. With the closing leg under way, 200 m of lap 2 remain,
  // and lap 3 adds its own closing leg and line: 600 m.
  EXPECT_NEAR(*plan.remaining_m_after_current(), 200 + 1 * 200 + 1 * 200, 1e-6);
  while (plan.next_leg(kA)) {
  }
  EXPECT_NEAR(*plan.remaining_m_after_current(), 0.0, 1e-9);

  RoutePlan ping_pong(line.legs(), 2, true, line.closing());
  ping_pong.next_leg(kA);
  // Lap 1 has its second leg of 100 m left and the way back adds 200 m. A closing leg was passed
  // in but must not be counted.
  EXPECT_NEAR(*ping_pong.remaining_m_after_current(), 100 + 200, 1e-6);  // no closing legs
  EXPECT_FALSE(RoutePlan(line.legs(), std::nullopt).remaining_m_after_current());
}

// ---- build_route_plan ----

class BuildRoutePlanTest : public ::testing::Test {
 protected:
  // Routing finds its services through settings outside the plan, so they are pointed at this
  // test's own server. TearDown puts them back before the server member is destroyed, and later
  // tests do not inherit its address.
  void SetUp() override { tests::use_fake_web(fake); }
  void TearDown() override { tests::restore_web_defaults(); }
  fake_web::FakeWebServer fake;
};

TEST_F(BuildRoutePlanTest, MakesAClosingLegOnlyWhenLapsRepeatAndTheTourIsOpen) {
  // A closing leg needs more than one lap, no ping-pong and a last stop clearly away from the
  // first. The cases place the limit for "away" between 4.99 m, which counts as closed, and 6 m,
  // which counts as open.
  struct Case {
    std::optional<int> laps;
    bool ping_pong;
    double last_from_first_m;
    bool closing;
  } cases[] = {
      {1, false, 6, false},  {2, true, 6, false},  {std::nullopt, false, 4.99, false},
      {2, false, 0, false},  {2, false, 6, true},  {std::nullopt, false, 6, true},
      {std::nullopt, true, 6, false},
  };
  for (const auto& c : cases) {
    std::vector<Point> stops = {kA, east_of(kA, 300), east_of(kA, 150), east_of(kA, c.last_from_first_m)};
    auto plan = build_route_plan(stops, {.roads = false, .laps = c.laps, .ping_pong = c.ping_pong});
    ASSERT_EQ(plan->closing_leg().has_value(), c.closing) << (c.laps ? *c.laps : 0) << c.ping_pong << c.last_from_first_m;
    if (c.closing) {
      EXPECT_EQ(plan->closing_leg()->stop_index, 0);
      EXPECT_EQ(plan->closing_leg()->path, (Path{stops.back(), stops.front()}));
    }
  }
}

TEST_F(BuildRoutePlanTest, RoutesEveryLegAndTheClosingLeg) {
  std::vector<Point> stops = {kA, east_of(kA, 800), east_of(kA, 1600)};
  auto plan = build_route_plan(stops, {.roads = true, .mode = "car", .engine = "osrm", .laps = 2,
                                       .pause = {20, 5}});
  // Two legs between three stops and the closing leg back to the first make three requests.
  EXPECT_EQ(fake.count(Service::osrm), 3u);
  EXPECT_EQ(plan->stops, stops);
  EXPECT_EQ(plan->total_stops(), 3);
  ASSERT_EQ(plan->legs().size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const Leg& leg = plan->legs()[k];
    EXPECT_EQ(leg.engine, "osrm");
    EXPECT_EQ(leg.stop_index, static_cast<int>(k) + 1);
    EXPECT_EQ(leg.path.front(), stops[k]);
    EXPECT_EQ(leg.path.back(), stops[k + 1]);
    // A straight line has just two points, so more than two show that the router's geometry was
    // used.
    EXPECT_GT(leg.path.size(), 2u);
    EXPECT_EQ(leg.pause_after, (std::pair<double, double>{5, 20}));
    EXPECT_FALSE(leg.jump);
  }
  ASSERT_TRUE(plan->closing_leg());
  EXPECT_EQ(plan->closing_leg()->engine, "osrm");
  EXPECT_EQ(plan->closing_leg()->path.front(), stops[2]);
  EXPECT_EQ(plan->closing_leg()->path.back(), stops[0]);

  // Starting the same route again is served from the route cache.
  build_route_plan(stops, {.roads = true, .mode = "car", .engine = "osrm", .laps = 2});
  // The count has not moved, so the closing leg came from the cache too. The second call leaves
  // out the pause, which therefore plays no part in finding a cached route.
  EXPECT_EQ(fake.count(Service::osrm), 3u);
}

// Legs no router routes are straight lines, and the plan says what they fell back from,
// counted among the legs that were the routers' to route.
TEST_F(BuildRoutePlanTest, LegsNoServiceCanRouteAreStraightAndTheNoticeSaysWhy) {
  using fake_web::Failure;
  // Four stops: two legs of 800 m, then one of 10 m that no router is asked for.
  const std::vector<Point> stops = {kA, east_of(kA, 800), east_of(kA, 1600), east_of(kA, 1610)};
  // OSRM's request for the second leg, which starts at the second stop.
  char second_leg[64];
  // OSRM takes coordinates as longitude,latitude pairs joined by semicolons. The leading slash and
  // trailing semicolon match this stop only as the start of a request; in the first leg's request
  // it is the destination and follows a semicolon.
  std::snprintf(second_leg, sizeof second_leg, "/%.6f,%.6f;", stops[1].lon, stops[1].lat);
  struct Case {
    const char* name;
    Failure routers;       // every router, every leg
    bool second_leg_only;  // OSRM routes the first leg
    bool roads;
    std::vector<std::string> engines;
    std::string notice;
  } cases[] = {
      {"routers failing", Failure::status_500, false, true, {"straight", "straight", "straight"},
       "The road routers did not answer; the route follows straight lines."},
      {"routers slower than the deadline", Failure::slow, false, true, {"straight", "straight", "straight"},
       "The road routers did not answer; the route follows straight lines."},
      {"no road anywhere", Failure::no_route, false, true, {"straight", "straight", "straight"},
       "The road routers found no road between these stops; the route follows straight lines."},
      {"one leg failing", Failure::status_500, true, true, {"osrm", "straight", "straight"},
       "The road routers did not answer for 1 of 2 legs; that leg follows a straight line."},
      {"routed", Failure::none, false, true, {"osrm", "osrm", "straight"}, ""},
      {"no roads asked for", Failure::status_500, false, false, {"straight", "straight", "straight"}, ""},
  };
  tests::use_fake_web(fake, json::object(), 500ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    // The cases share their stops. A leg routed in one case would otherwise be answered from the
    // cache in the next and hide the failure set up for it.
    routing::clear_cache_for_testing();
    for (Service s : {Service::osrm, Service::fossgis, Service::valhalla, Service::brouter}) fake.fail(s, c.routers);
    // OSRM alone is switched to a failure chosen per request. The other services keep the failure
    // set above, so the second leg has no router left to fall back on and the notice counts 1 of 2
    // legs.
    if (c.second_leg_only) {
      fake_web::Behaviour osrm;
      osrm.failure_for = [&](const fake_web::Request& r) {
        return r.path.find(second_leg) != std::string::npos ? c.routers : Failure::none;
      };
      fake.set(Service::osrm, osrm);
    }
    auto plan = build_route_plan(stops, {.roads = c.roads, .mode = "car", .engine = "osrm"});
    std::vector<std::string> engines;
    for (const Leg& leg : plan->legs()) {
      engines.push_back(leg.engine);
      // Ties the engine name to the geometry: a leg called straight has exactly two points, and a
      // routed one does not.
      EXPECT_EQ(leg.path.size() == 2u, leg.engine == "straight");
    }
    EXPECT_EQ(engines, c.engines);
    EXPECT_EQ(plan->notice, c.notice);
  }
}

TEST_F(BuildRoutePlanTest, JumpsAreStraightAndAskNoService) {
  std::vector<Point> stops = {kA, east_of(kA, 800), east_of(kA, 1600)};
  // Roads are asked for, so it is the jump that keeps the routers out of it. Endless laps over an
  // open tour of 1600 m also bring in a closing leg, which has to jump like the others.
  auto plan = build_route_plan(stops, {.roads = true, .laps = std::nullopt, .pause = {2, 3}, .jump = true});
  EXPECT_EQ(fake.total(), 0u);
  ASSERT_EQ(plan->legs().size(), 2u);
  for (const Leg& leg : plan->legs()) {
    EXPECT_TRUE(leg.jump);
    EXPECT_EQ(leg.engine, "straight");
    EXPECT_EQ(leg.pause_after, (std::pair<double, double>{2, 3}));
  }
  ASSERT_TRUE(plan->closing_leg());
  EXPECT_TRUE(plan->closing_leg()->jump);
  EXPECT_EQ(plan->closing_leg()->engine, "straight");
}

TEST_F(BuildRoutePlanTest, OptimizeReordersTheStopsFromTheFirst) {
  std::vector<Point> stops = {kA, east_of(kA, 3000), east_of(kA, 1000), east_of(kA, 2000)};
  auto plan = build_route_plan(stops, {.roads = false, .optimize = true});
  // The stops lie at 0, 3000, 1000 and 2000 m; the first stays put and the rest are put in order
  // of distance. The legs must be built from the new order, so the first one runs from 0 to 1000
  // m.
  EXPECT_EQ(plan->stops, (std::vector<Point>{stops[0], stops[2], stops[3], stops[1]}));
  EXPECT_EQ(plan->legs()[0].path, (Path{stops[0], stops[2]}));
  EXPECT_EQ(plan->legs()[2].path, (Path{stops[3], stops[1]}));
}

// ---- CirclePlan ----

TEST(CirclePlan, ClampsItsOptions) {
  // The cases show the limits: radius 3 to 5000 m, segments 3 to 20, circles 1 to 50, at least one
  // round. Fractions are cut off, not rounded: 7.9 segments become 7 and 2.7 rounds become 2.
  // Missing rounds stay missing, which means endless.
  struct Case {
    double radius, segments, circles;
    std::optional<double> rounds;
    double radius_used;
    int segments_used, circles_used;
    std::optional<int> rounds_used;
  } cases[] = {
      {1, 12, 1, 1.0, 3, 12, 1, 1},
      {9000, 50, 80, 0.0, 5000, 20, 50, 1},
      {30, 2.9, 0.5, 2.7, 30, 3, 1, 2},
      {30, 7.9, 3.9, std::nullopt, 30, 7, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last two arguments are the waits before and after the ring; negative ones become 0.
    CirclePlan plan({kA}, c.radius, c.segments, c.circles, c.rounds, -5, -1);
    EXPECT_EQ(plan.radius(), c.radius_used);
    EXPECT_EQ(plan.segments(), c.segments_used);
    EXPECT_EQ(plan.circles(), c.circles_used);
    EXPECT_EQ(plan.rounds(), c.rounds_used);
    EXPECT_EQ(plan.wait_before(), 0.0);
    EXPECT_EQ(plan.wait_after(), 0.0);
  }
}

TEST(CirclePlan, OneCentreGivesTheApproachAndTheRing) {
  const Point start = east_of(kA, 500);
  CirclePlan plan({kA}, 50, 12, 2, 1, 4, 7, true);
  EXPECT_EQ(plan.kind(), "circle");
  EXPECT_EQ(plan.total_stops(), 1);
  std::vector<Leg> legs;
  Point at = start;
  while (auto leg = plan.next_leg(at)) {
    // The position has to follow the plan, because the approach is drawn from wherever the caller
    // says it is.
    at = leg->path.back();
    legs.push_back(*leg);
  }
  ASSERT_EQ(legs.size(), 25u);  // 1 + 12 x 2
  Path ring = circle_points(kA, 50, 12);
  EXPECT_EQ(legs[0].path, (Path{start, ring[0]}));
  // The wait before the ring is a fixed pause on the approach, given as a range with equal ends.
  // The jump flag applies to the approach as well, while the ring itself is walked.
  EXPECT_EQ(legs[0].pause_after, (std::pair<double, double>{4, 4}));
  EXPECT_TRUE(legs[0].jump);
  for (size_t k = 1; k < legs.size(); ++k) {
    EXPECT_FALSE(legs[k].jump);
    EXPECT_EQ(legs[k].engine, "straight");
    EXPECT_EQ(legs[k].stop_index, 0);
    // Leg 1 runs from vertex 0 to 1, leg 12 from vertex 11 back to 0, and leg 13 starts the second
    // circle. Only the very last leg carries the wait after the ring.
    EXPECT_EQ(legs[k].path, (Path{ring[(k - 1) % 12], ring[k % 12]}));
    auto pause = k + 1 == legs.size() ? std::pair<double, double>{7, 7} : std::pair<double, double>{0, 0};
    EXPECT_EQ(legs[k].pause_after, pause) << k;
  }
  EXPECT_FALSE(plan.next_leg(at));
}

TEST(CirclePlan, ARingRoundAPoleOrAcrossTheAntimeridianStaysOnTheGlobe) {
  // These centres lie about 11 m from the antimeridian or a pole, so a ring of 30 m reaches across
  // it.
  for (Point centre : {Point{10, 179.9999}, Point{-10, -179.9999}, Point{89.9999, 20}, Point{-89.9999, -20}}) {
    CirclePlan plan({centre}, 30, 12);
    Point at = centre;
    int legs = 0;
    while (auto leg = plan.next_leg(at)) {
      for (const Point& p : leg->path) EXPECT_TRUE(valid_position(p)) << p.lat << ", " << p.lon;
      if (std::abs(centre.lat) < 80) {
        // The approach from the centre is 30 m long and a side of the ring 2 x 30 x sin(15
        // degrees), about 15.5 m, so 40 m covers both. A longer leg would mean a misplaced vertex.
        EXPECT_LT(leg->length_m, 40.0);  // neighbours on the ring
      }
      at = leg->path.back();
      ++legs;
    }
    EXPECT_EQ(legs, 13);
  }
}

TEST(CirclePlan, VisitsTheCentresRoundByRound) {
  const Point b = east_of(kA, 1000);
  CirclePlan plan({kA, b}, 30, 4, 1, 2);
  std::vector<int> centres, laps;
  std::vector<Path> approaches;
  Point at = east_of(kA, -300);
  while (auto leg = plan.next_leg(at)) {
    // A change of stop index marks the first leg to a new centre, which is its approach. Progress
    // is read right after that leg is handed out, so the lap must already have moved on by then.
    if (centres.empty() || leg->stop_index != centres.back()) {
      centres.push_back(leg->stop_index);
      laps.push_back(plan.progress()["lap"].get<int>());
      approaches.push_back(leg->path);
    }
    at = leg->path.back();
  }
  EXPECT_EQ(centres, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(laps, (std::vector<int>{1, 1, 2, 2}));
  // Each later approach starts at vertex 0 of the centre just finished.
  EXPECT_EQ(approaches[1].front(), circle_points(kA, 30, 4)[0]);
  EXPECT_EQ(approaches[2].front(), circle_points(b, 30, 4)[0]);
  EXPECT_EQ(plan.progress(), (json{{"lap", 2}, {"laps", 2}}));
  EXPECT_FALSE(plan.next_leg(at));
}

TEST(CirclePlan, RemainingDistance) {
  CirclePlan plan({kA, east_of(kA, 1000)}, 100, 12, 2, 2);
  const double per_centre = 2 * M_PI * 100 * 2;
  // Two centres in two rounds make four visits. A visit that has not begun counts as two true
  // circumferences, about 1257 m, and the approaches are not part of the estimate.
  EXPECT_NEAR(*plan.remaining_m_after_current(), 4 * per_centre, 1e-9);
  plan.next_leg(east_of(kA, 500));  // the approach to centre 0; its ring is queued
  Path ring = circle_points(kA, 100, 12);
  double one_orbit = 0;
  for (size_t k = 0; k < ring.size(); ++k) one_orbit += haversine_m(ring[k], ring[(k + 1) % ring.size()]);
  // Once a ring is queued its real sides are measured instead, about 621 m an orbit against 628 m
  // for the true circle. The other three visits keep the estimate.
  EXPECT_NEAR(*plan.remaining_m_after_current(), 2 * one_orbit + 3 * per_centre, 1e-6);
  // These 24 calls hand out 12 sides for two circles. The last side is then the current leg and no
  // longer counts.
  for (int k = 0; k < 24; ++k) plan.next_leg(kA);
  EXPECT_NEAR(*plan.remaining_m_after_current(), 3 * per_centre, 1e-9);
  EXPECT_FALSE(CirclePlan({kA}, 30, 12, 1, std::nullopt).remaining_m_after_current());
}

// ---- RandomWalkPlan ----

TEST(RandomWalkPlan, WandersInsideTheRingRoundTheCentre) {
  // A radius of 5 m is raised to 20 m and the pause range is put in order. The fixed seed, 42,
  // makes the 200 targets the same in every run.
  RandomWalkPlan plan(kA, 5, {20, 5}, false, "walk", "osrm", 42);
  EXPECT_EQ(plan.kind(), "random");
  EXPECT_EQ(plan.radius(), 20.0);
  EXPECT_EQ(plan.pause(), (std::pair<double, double>{5, 20}));
  EXPECT_EQ(plan.total_stops(), 0);
  Point at = kA;
  for (int k = 1; k <= 200; ++k) {
    auto leg = plan.next_leg(at);
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->stop_index, k);
    EXPECT_EQ(leg->engine, "straight");
    ASSERT_EQ(leg->path.size(), 2u);
    EXPECT_EQ(leg->path.front(), at);
    double from_centre = haversine_m(kA, leg->path.back());
    // Targets keep at least 15 % of the radius from the centre, here 3 m, so that no leg ends
    // right on it. The factors 0.99 and 1.01 leave room for the difference between the offset and
    // the haversine measure.
    EXPECT_GE(from_centre, 0.15 * 20 * 0.99);
    EXPECT_LE(from_centre, 20 * 1.01);
    EXPECT_EQ(leg->pause_after, (std::pair<double, double>{5, 20}));
    at = leg->path.back();
  }
  EXPECT_EQ(plan.progress(), (json{{"lap", 200}, {"laps", nullptr}}));
  EXPECT_FALSE(plan.remaining_m_after_current());
  EXPECT_EQ(RandomWalkPlan(kA, 90000).radius(), 20000.0);
}

TEST(RandomWalkPlan, TargetsStayOnTheGlobe) {
  // A radius of 20 km reaches far past the antimeridian or the pole, both little more than 1 km
  // from these centres.
  for (Point centre : {Point{0, 179.99}, Point{89.99, 0}}) {
    RandomWalkPlan plan(centre, 20000, {0, 0}, false, "walk", "osrm", 7);
    Point at = centre;
    for (int k = 0; k < 100; ++k) {
      auto leg = plan.next_leg(at);
      ASSERT_TRUE(leg);
      EXPECT_TRUE(valid_position(leg->path.back())) << leg->path.back().lat << ", " << leg->path.back().lon;
      if (std::abs(centre.lat) < 80) {  // the flat offset stretches the ring near a pole
        EXPECT_LE(haversine_m(centre, leg->path.back()), 20000 * 1.01);
      }
      at = leg->path.back();
    }
  }
}

TEST(RandomWalkPlan, ASeedRepeatsTheWalk) {
  RandomWalkPlan one(kA, 300, {5, 20}, false, "walk", "osrm", 7), two(kA, 300, {5, 20}, false, "walk", "osrm", 7);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(one.next_leg(kA)->path, two.next_leg(kA)->path);
  // Walks made without a seed must differ from each other, so their first targets are compared
  // directly.
  RandomWalkPlan unseeded_a(kA), unseeded_b(kA);
  EXPECT_NE(unseeded_a.choose_target(kA), unseeded_b.choose_target(kA));
}

TEST(RandomWalkPlan, TheCountIsSafeToReadWhileALegIsMade) {
  RandomWalkPlan plan(kA, 300, {5, 20}, false, "walk", "osrm", 3);
  std::thread worker([&] {
    for (int k = 0; k < 2000; ++k) plan.next_leg(kA);
  });
  int seen = 0;
  while (seen < 2000) {
    int lap = plan.progress()["lap"].get<int>();
    // The reader must not see the count go backwards. This check does not end the test when it
    // fails, so the loop still reaches the join; leaving with the thread unjoined would terminate
    // the program.
    EXPECT_GE(lap, seen);
    seen = lap;
  }
  worker.join();
  EXPECT_EQ(plan.count(), 2000);
}

// Takes over the fake server setup and gives these tests a suite name of their own.
class RandomWalkRoadsTest : public BuildRoutePlanTest {};

TEST_F(RandomWalkRoadsTest, FollowsTheRoadsUnlessThePathStraysTooFar) {
  RandomWalkPlan plan(kA, 500, {5, 20}, true, "car", "osrm", 11);
  auto leg = plan.next_leg(kA);
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->engine, "osrm");
  EXPECT_EQ(leg->path.front(), kA);
  EXPECT_GT(leg->path.size(), 2u);
  EXPECT_EQ(fake.count(Service::osrm), 1u);

  // A route through a point more than 1.6 radius from the centre is replaced by the
  // straight line to the target.
  Point far = east_of(kA, 801);
  fake.reply(Service::osrm,
             json{{"code", "Ok"},
                  {"routes", json::array({json{{"geometry", json{{"coordinates", json::array({json::array({far.lon, far.lat}),
                                                                                                json::array({kA.lon, kA.lat + 0.001})})}}}}})}});
  auto strayed = plan.next_leg(leg->path.back());
  ASSERT_TRUE(strayed);
  EXPECT_EQ(strayed->engine, "straight");
  EXPECT_EQ(strayed->path.size(), 2u);
  EXPECT_EQ(strayed->path.front(), leg->path.back());
  EXPECT_EQ(strayed->stop_index, 2);
}

}  // namespace
}  // namespace velorin
