/*
 * Checks the choice of travel mode, the visiting order, the decoding of polylines, and route_leg
 * and route_legs against a fake web server that plays the four routers. The routing tests share a
 * fixture that directs web calls to the fake. A test sets up failures or replies, routes a leg,
 * then reads back the path, the engine that answered, the requests the fake received and sometimes
 * the log. Routed legs are cached under rounded endpoints, mode and the engine asked for, so a
 * test that repeats a leg and wants fresh requests must clear the cache or change one of these.
 */
#include "velorin/core/routing/routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fakes/fake_web/fake_web.h"
#include "support/web_test_support.h"

namespace velorin {
namespace {

using fake_web::Failure;
using fake_web::Service;
using namespace std::chrono_literals;

// The request tests spell these coordinates out to six decimals, and the RouteLegs tests find a
// leg by searching the request path for them. Changing either point means changing those strings
// too.
const Point kCairo{30.0444, 31.2357};
const Point kNearby{30.0544, 31.2457};  // about 1.45 km north-east

// A point `metres` north of p by the haversine measure.
Point north_of(const Point& p, double metres) { return Point{p.lat + metres / (6371008.8 * M_PI / 180.0), p.lon}; }

// ---- travel modes and visiting order ----

TEST(Routing, ModeForSpeed) {
  // The speeds sit on both sides of each boundary: 8 and 28 km/h still belong to the slower mode,
  // and 8.01 and 28.01 already to the faster one.
  struct Case {
    double kmh;
    const char* mode;
  } cases[] = {{0, "walk"}, {8, "walk"}, {8.01, "bike"}, {28, "bike"}, {28.01, "car"}, {120, "car"}};
  for (const auto& c : cases) EXPECT_EQ(mode_for_speed(c.kmh), c.mode) << c.kmh;
}

TEST(Routing, OptimalOrderKeepsTheFirstStopAndShortensTheTour) {
  const std::vector<Point> stops = {{30.01619, 31.00754}, {30.03255, 31.00362}, {30.02679, 31.01828},
                                    {30.0029, 31.02537},  {30.00187, 31.02168}, {30.00349, 31.00454},
                                    {30.02123, 31.04134}, {30.00619, 31.01116}, {30.03137, 31.04739},
                                    {30.02886, 31.01983}};
  // Turns an order back into positions in stops by comparing points, so the stops must all differ.
  // A point that is not among them would show up as 10, one past the last index.
  auto indices_of = [&](const std::vector<Point>& order) {
    std::vector<int> idx;
    for (const Point& p : order) idx.push_back(static_cast<int>(std::find(stops.begin(), stops.end(), p) - stops.begin()));
    return idx;
  };
  // Nearest neighbour alone gives 0, 7, 5, ...; 2-opt then swaps 7 and 5.
  EXPECT_THAT(indices_of(optimal_order(stops)), ::testing::ElementsAre(0, 5, 7, 4, 3, 6, 8, 9, 2, 1));
  // With the second argument true, the same stops end 8, 2, 1, 9 instead of 8, 9, 2, 1, so the
  // flag changes which order counts as best.
  EXPECT_THAT(indices_of(optimal_order(stops, true)), ::testing::ElementsAre(0, 5, 7, 4, 3, 6, 8, 2, 1, 9));
  EXPECT_LT(path_length_m(optimal_order(stops)), path_length_m(stops));

  // Three stops or fewer stay as given.
  std::vector<Point> three = {kCairo, {31, 31}, {30.05, 31.24}};
  EXPECT_EQ(optimal_order(three), three);
  EXPECT_TRUE(optimal_order({}).empty());

  // Stops along a line, given out of order, come back in line from the first.
  std::vector<Point> line = {{0, 0}, {0, 0.03}, {0, 0.01}, {0, 0.02}};
  // The stops are 0.01 degrees apart, so going to the nearest one each time gives 0, 0.01, 0.02,
  // 0.03 although 0.03 was given second.
  EXPECT_EQ(optimal_order(line), (std::vector<Point>{{0, 0}, {0, 0.01}, {0, 0.02}, {0, 0.03}}));
}

// ---- encoded polylines ----

TEST(Polyline6, Decodes) {
  // The classic example line, read at precision 6.
  Path points = routing::detail::decode_polyline6("_p~iF~ps|U_ulLnnqC_mqNvxq`@");
  // The checks below index three points, so a wrong count has to end the test here.
  ASSERT_EQ(points.size(), 3u);
  EXPECT_DOUBLE_EQ(points[0].lat, 3.85);
  EXPECT_DOUBLE_EQ(points[0].lon, -12.02);
  // After the first point the text holds differences: 3.85 + 0.22 gives 4.07, and -12.02 - 0.075
  // gives -12.095. A decoder that forgot to add them up would still get the first point right.
  EXPECT_DOUBLE_EQ(points[1].lat, 4.07);
  EXPECT_DOUBLE_EQ(points[1].lon, -12.095);
  EXPECT_DOUBLE_EQ(points[2].lat, 4.3252);
  EXPECT_DOUBLE_EQ(points[2].lon, -12.6453);

  // Empty text is a valid line of no points and does not throw. The Valhalla reply with an empty
  // shape further down reaches this case.
  EXPECT_TRUE(routing::detail::decode_polyline6("").empty());

  // Covers both signs, a jump from the southern to the northern hemisphere and a last point only
  // one unit, 0.000001 degrees, from zero on each axis. The tolerance of 1e-9 is a thousandth of
  // that unit, so being off by a single unit fails.
  std::vector<std::pair<double, double>> line = {{-33.868820, 151.209296}, {51.507351, -0.127758}, {0.000001, -0.000001}};
  Path back = routing::detail::decode_polyline6(fake_web::encode_polyline6(line));
  ASSERT_EQ(back.size(), line.size());
  for (size_t k = 0; k < line.size(); ++k) {
    EXPECT_NEAR(back[k].lat, line[k].first, 1e-9);
    EXPECT_NEAR(back[k].lon, line[k].second, 1e-9);
  }
}

TEST(Polyline6, RejectsATextThatEndsInsideAValue) {
  // The last underscore stands for 95 - 63 = 32, which is the continuation bit and no data, so the
  // value still needs a character when the text ends.
  EXPECT_ANY_THROW(routing::detail::decode_polyline6("_p~iF~ps|U_"));
  EXPECT_ANY_THROW(routing::detail::decode_polyline6("_p~iF"));  // a latitude without its longitude
  // A tilde stands for 126 - 63 = 63: five data bits plus the continuation bit. Thirteen of them
  // already make 65 bits, more than a 64-bit integer holds, so the decoder has to stop with an
  // error instead of shifting on.
  EXPECT_ANY_THROW(routing::detail::decode_polyline6("~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~?"));  // absurdly long value
}

// ---- routing against the fake services ----

class RoutingTest : public ::testing::Test {
 protected:
  // The tests count requests for the same leg from kCairo to kNearby, so each one has to start
  // with an empty route cache. TearDown restores the defaults because the fake server goes away
  // with the fixture.
  void SetUp() override { tests::use_fake_web(fake, json::object(), 3000ms); }
  void TearDown() override { tests::restore_web_defaults(); }

  // Names the services in the order the fake recorded their requests. That equals the order of the
  // attempts only while one leg is routed at a time.
  std::vector<std::string> asked() const {
    std::vector<std::string> names;
    for (const auto& r : fake.requests()) names.push_back(fake_web::service_name(r.service));
    return names;
  }
  // Makes the four routers fail alike, so a leg runs through its whole fallback order and ends as
  // a straight line.
  void fail_all(Failure failure = Failure::status_500) {
    for (Service s : {Service::osrm, Service::fossgis, Service::valhalla, Service::brouter}) fake.fail(s, failure);
  }

  // GoogleTest builds a new fixture for each test, so recorded requests and configured failures do
  // not carry over from one test to the next.
  fake_web::FakeWebServer fake;
};

// The legs are routed one after the other, each with another engine first, so the cache answers
// none of them and requests[k] belongs to the k-th call.
TEST_F(RoutingTest, WritesEachRoutersRequestExactly) {
  route_leg(kCairo, kNearby, "car", "osrm");
  route_leg(kCairo, kNearby, "walk", "fossgis");
  route_leg(kCairo, kNearby, "bike", "valhalla");
  route_leg(kCairo, kNearby, "car", "brouter");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // OSRM takes longitude before latitude, the reverse of the order in Point, and gets both with
  // six decimals.
  EXPECT_EQ(requests[0].target, "/osrm/route/v1/driving/31.235700,30.044400;31.245700,30.054400"
                                "?overview=full&geometries=geojson");
  EXPECT_EQ(requests[1].target, "/fossgis/routed-foot/route/v1/driving/31.235700,30.044400;31.245700,30.054400"
                                "?overview=full&geometries=geojson");
  // Valhalla gets its whole query as one percent-encoded JSON text. Coordinates appear there in
  // shortest form, 30.0444 and not 30.044400, and the spaces after commas and colons are encoded
  // as %20, so a change to how the JSON text is written changes this request.
  EXPECT_EQ(requests[2].target,
            "/valhalla/route?json=%7B%22locations%22%3A%20%5B%7B%22lat%22%3A%2030.0444%2C%20%22lon%22%3A%2031.2357%7D"
            "%2C%20%7B%22lat%22%3A%2030.0544%2C%20%22lon%22%3A%2031.2457%7D%5D%2C%20%22costing%22%3A%20%22bicycle%22"
            "%2C%20%22directions_options%22%3A%20%7B%22units%22%3A%20%22kilometers%22%7D%2C%20%22directions_type%22"
            "%3A%20%22none%22%7D");
  // BRouter also takes longitude first; the bar between the two points is sent as it is, not
  // percent-encoded.
  EXPECT_EQ(requests[3].target, "/brouter/brouter?lonlats=31.235700,30.044400|31.245700,30.054400"
                                "&profile=car-fast&alternativeidx=0&format=geojson");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("User-Agent"), "Velorin-PC/2.0.0 (+https://velorin.app)");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
}

// The mode is translated into each router's own word for it. A mode that is not known, here run,
// gets the walking profile.
TEST_F(RoutingTest, AsksEachRouterForTheProfileOfTheMode) {
  struct Case {
    const char* engine;
    const char* mode;
    const char* expected;  // in the request's target
  } cases[] = {
      {"fossgis", "walk", "/routed-foot/"},          {"fossgis", "bike", "/routed-bike/"},
      {"fossgis", "car", "/routed-car/"},            {"valhalla", "walk", "%22pedestrian%22"},
      {"valhalla", "bike", "%22bicycle%22"},         {"valhalla", "car", "%22auto%22"},
      {"brouter", "walk", "&profile=hiking-mountain&"}, {"brouter", "bike", "&profile=trekking&"},
      {"brouter", "car", "&profile=car-fast&"},      {"fossgis", "run", "/routed-foot/"},
  };
  for (const auto& c : cases) {
    // Starting each case with no recorded requests and no cached routes makes sure that
    // requests()[0] is the one just sent. The count of one also shows that the engine asked for
    // answered and no fallback took part.
    fake.clear_requests();
    routing::clear_cache_for_testing();
    auto [path, engine] = route_leg(kCairo, kNearby, c.mode, c.engine);
    EXPECT_EQ(engine, c.engine);
    ASSERT_EQ(fake.total(), 1u) << c.engine << "/" << c.mode;
    EXPECT_THAT(fake.requests()[0].target, ::testing::HasSubstr(c.expected)) << c.engine << "/" << c.mode;
  }
}

// With each router failing, the recorded requests spell out the complete fallback order. The
// engine asked for comes first and the rest follow in the order osrm, fossgis, valhalla, brouter;
// auto behaves like osrm.
TEST_F(RoutingTest, FallsBackInTheOrderOfTheTable) {
  struct Case {
    const char* engine;
    const char* mode;
    std::vector<std::string> asked;  // osrm refuses walking and cycling without a request
  } cases[] = {
      {"osrm", "car", {"osrm", "fossgis", "valhalla", "brouter"}},
      {"osrm", "walk", {"fossgis", "valhalla", "brouter"}},
      {"fossgis", "car", {"fossgis", "osrm", "valhalla", "brouter"}},
      {"fossgis", "bike", {"fossgis", "valhalla", "brouter"}},
      {"valhalla", "car", {"valhalla", "osrm", "fossgis", "brouter"}},
      {"valhalla", "walk", {"valhalla", "fossgis", "brouter"}},
      {"brouter", "car", {"brouter", "osrm", "fossgis", "valhalla"}},
      {"brouter", "bike", {"brouter", "fossgis", "valhalla"}},
      {"auto", "car", {"osrm", "fossgis", "valhalla", "brouter"}},
      {"auto", "walk", {"fossgis", "valhalla", "brouter"}},
      {"auto", "run", {"fossgis", "valhalla", "brouter"}},
  };
  fail_all();
  for (const auto& c : cases) {
    // Only the requests need clearing between cases. A leg that ends straight is not cached, so
    // the next case asks the services again.
    fake.clear_requests();
    auto [path, engine] = route_leg(kCairo, kNearby, c.mode, c.engine);
    EXPECT_EQ(engine, "straight");
    EXPECT_EQ(path, (Path{kCairo, kNearby}));
    EXPECT_EQ(asked(), c.asked) << c.engine << "/" << c.mode;
  }
  // For walking and cycling osrm stays in the list, although it refuses them without sending a
  // request. Asked for first it drops behind fossgis, but behind valhalla it keeps its usual
  // second place.
  EXPECT_EQ(routing::engine_order("osrm", "walk"), (std::vector<std::string>{"fossgis", "osrm", "valhalla", "brouter"}));
  EXPECT_EQ(routing::engine_order("valhalla", "bike"),
            (std::vector<std::string>{"valhalla", "osrm", "fossgis", "brouter"}));
}

// The log shows two failures but osrm is not among the requests: fossgis fails, osrm refuses to
// walk, and valhalla then answers.
TEST_F(RoutingTest, WalkingWithOsrmAsksFossgisFirstAndLogsEachFailure) {
  tests::LogCapture log("velorin.routing");
  fake.fail(Service::fossgis, Failure::status_500);
  auto [path, engine] = route_leg(kCairo, kNearby, "walk", "osrm");
  EXPECT_EQ(engine, "valhalla");
  EXPECT_EQ(asked(), (std::vector<std::string>{"fossgis", "valhalla"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"routing fossgis/walk failed: HTTP status 500",
                                                     "routing osrm/walk failed: the public OSRM server only routes cars"}));
}

TEST_F(RoutingTest, EveryKindOfServiceFailureMovesOnToTheNextRouter) {
  struct Case {
    Failure failure;
    const char* logged;  // empty: nothing is logged
  } cases[] = {
      {Failure::status_500, "routing osrm/car failed: HTTP status 500"},
      {Failure::not_json, "routing osrm/car failed: the reply is not JSON"},
      {Failure::missing_member, "routing osrm/car failed: the reply has no \"geometry\""},
      {Failure::no_route, "routing osrm/car failed: Impossible route between points"},
      {Failure::slow, "routing osrm/car failed: no progress for 0.3 s"},
      {Failure::single_point, ""},
  };
  // Shortens the wait for the slow case. The expected text "no progress for 0.3 s" is made from
  // this value, so the two have to change together.
  routing::set_timeout_for_testing(300ms);
  for (const auto& c : cases) {
    tests::LogCapture log("velorin.routing");
    // Drops the failure and the requests of the case before, so that asked() lists only this
    // round.
    fake.reset();
    fake.fail(Service::osrm, c.failure);
    auto [path, engine] = route_leg(kCairo, kNearby, "car", "osrm");
    EXPECT_EQ(engine, "fossgis") << c.logged;
    EXPECT_EQ(asked(), (std::vector<std::string>{"osrm", "fossgis"})) << c.logged;
    std::vector<std::string> expected;
    // A reply with a single point cannot make a leg. It moves on to the next router like the other
    // failures, but silently.
    if (*c.logged) expected.push_back(c.logged);
    EXPECT_EQ(log.messages(), expected);
    // The fossgis route was stored under osrm and car, the key of the next case as well. Left in
    // the cache, it would answer that case without a request.
    routing::clear_cache_for_testing();
  }
}

TEST_F(RoutingTest, ValhallaAndBrouterFailuresTooIncludingAnEmptyShape) {
  tests::LogCapture log("velorin.routing");
  fake.fail(Service::valhalla, Failure::no_route);
  fake.fail(Service::brouter, Failure::missing_member);
  fake.fail(Service::osrm, Failure::status_500);
  // The code says Ok but there is no route in the list, which still counts as a failure. The
  // logged reason is then the reply's code, hence "failed: Ok".
  fake.reply(Service::fossgis, json{{"code", "Ok"}, {"routes", json::array()}});
  // Valhalla's fallback order is osrm, fossgis, brouter, and the four log lines follow it.
  route_leg(kCairo, kNearby, "car", "valhalla");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "routing valhalla/car failed: No path could be found for input",
                                "routing osrm/car failed: HTTP status 500",
                                "routing fossgis/car failed: Ok",
                                "routing brouter/car failed: the reply has no \"features\"",
                            }));
  // A Valhalla trip whose shape decodes to no points counts as failed, without a log line.
  routing::clear_cache_for_testing();
  // Osrm was told to fail above. After the reset it answers again, and being next after valhalla
  // it is the engine expected below.
  fake.reset();
  fake.reply(Service::valhalla, json{{"trip", json{{"legs", json::array({json{{"shape", ""}}})}}}});
  auto [path, engine] = route_leg(kCairo, kNearby, "car", "valhalla");
  EXPECT_EQ(engine, "osrm");
}

TEST_F(RoutingTest, ThePathBeginsAndEndsExactlyAtTheStops) {
  // Each engine asked for has its own cache entry, so the same leg is requested anew in each
  // round.
  for (const char* engine : {"osrm", "fossgis", "valhalla", "brouter"}) {
    auto [path, used] = route_leg(kCairo, kNearby, "car", engine);
    EXPECT_EQ(used, engine);
    ASSERT_EQ(path.size(), 9u) << engine;  // a, the service's 7 points (snapped ends), b
    EXPECT_EQ(path.front(), kCairo);
    EXPECT_EQ(path.back(), kNearby);
    // The fake's first point lies 0.00001 degrees, about 1.1 m, north of the stop. That is beyond
    // the 5 cm within which points are dropped, so it stays as the second point of the path.
    EXPECT_NEAR(path[1].lat, kCairo.lat + 0.00001, 1e-9);
  }
}

TEST_F(RoutingTest, DropsServicePointsWithinFiveCentimetresOfThePointBefore) {
  // p1_again is 3 cm beyond p1 and so falls within the limit, while p2 is 400 m further on and
  // stays.
  const Point p1 = north_of(kCairo, 300), p1_again = north_of(kCairo, 300.03), p2 = north_of(kCairo, 700);
  const Point b = north_of(kCairo, 1000), before_b = north_of(kCairo, 999.98);
  // GeoJSON positions are longitude first, the reverse of Point.
  auto lonlat = [](const Point& p) { return json::array({p.lon, p.lat}); };
  json coords = json::array({lonlat(kCairo), lonlat(p1), lonlat(p1_again), lonlat(p2), lonlat(before_b)});
  fake.reply(Service::osrm,
             json{{"code", "Ok"}, {"routes", json::array({json{{"geometry", json{{"coordinates", coords}}}}})}});
  auto [path, engine] = route_leg(kCairo, b, "car", "osrm");
  EXPECT_EQ(engine, "osrm");
  // The service's copy of a and the near duplicate of p1 go; b stands in for the service's
  // last point 2 cm before it, so the path still ends exactly at b.
  EXPECT_EQ(path, (Path{kCairo, p1, p2, b}));
}

// The cases close in on both limits: 14.9 m is straight and 15.0001 m is routed, 1,199.9 km is
// routed and 1,200.1 km is straight. Asking for the engine "straight" skips the services at any of
// the lengths tried.
TEST_F(RoutingTest, ShortAndOverlongLegsAreStraightWithoutARequest) {
  struct Case {
    Point b;
    const char* engine;
    const char* expected;
  } cases[] = {
      {north_of(kCairo, 14.9), "osrm", "straight"},
      {north_of(kCairo, 15.0001), "osrm", "osrm"},
      {north_of(kCairo, 1'200'100), "osrm", "straight"},
      {north_of(kCairo, 1'199'900), "osrm", "osrm"},
      {kNearby, "straight", "straight"},
      {north_of(kCairo, 3'000'000), "straight", "straight"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    auto [path, engine] = route_leg(kCairo, c.b, "car", c.engine);
    EXPECT_EQ(engine, c.expected) << haversine_m(kCairo, c.b);
    // Requests are cleared in each round, so a straight leg must show none and a routed one
    // exactly one.
    EXPECT_EQ(fake.total(), std::string(c.expected) == "straight" ? 0u : 1u) << haversine_m(kCairo, c.b);
    if (std::string(c.expected) == "straight") {
      EXPECT_EQ(path, (Path{kCairo, c.b}));
    }
  }
  EXPECT_EQ(routing::cache_size_for_testing(), 2u);  // straight legs are not cached
}

TEST_F(RoutingTest, TheCacheAnswersTheSameLegOnceRouted) {
  auto first = route_leg(kCairo, kNearby, "walk", "osrm");
  // Fossgis answers, but the entry is kept under osrm, the engine asked for. That is why the same
  // call below finds it.
  EXPECT_EQ(first.second, "fossgis");
  EXPECT_EQ(fake.total(), 1u);
  auto again = route_leg(kCairo, kNearby, "walk", "osrm");
  EXPECT_EQ(again, first);
  EXPECT_EQ(fake.total(), 1u);

  // Endpoints equal after rounding to 6 decimals hit the same entry, which keeps the
  // first caller's endpoints.
  Point a_close{kCairo.lat + 2e-7, kCairo.lon - 3e-7};
  // 30.0444002 and 31.2356997 round to 30.044400 and 31.235700, the key of the first call. The
  // path returned therefore starts a few centimetres from the point passed in here.
  auto close = route_leg(a_close, kNearby, "walk", "osrm");
  EXPECT_EQ(fake.total(), 1u);
  EXPECT_EQ(close.first.front(), kCairo);

  // Another mode, or another first engine, is another entry.
  route_leg(kCairo, kNearby, "bike", "osrm");
  route_leg(kCairo, kNearby, "walk", "valhalla");
  // One request from the first walk plus one each for the bike and valhalla calls; the repeated
  // and the nearby call added none.
  EXPECT_EQ(fake.total(), 3u);
}

// A straight line given for want of an answer must not stay in the cache, or the leg would remain
// straight after the services recover. Each call therefore asks all four routers again, giving 4
// and then 8 requests.
TEST_F(RoutingTest, FailuresAreNotCached) {
  fail_all();
  EXPECT_EQ(route_leg(kCairo, kNearby, "car", "osrm").second, "straight");
  EXPECT_EQ(fake.total(), 4u);
  EXPECT_EQ(route_leg(kCairo, kNearby, "car", "osrm").second, "straight");
  EXPECT_EQ(fake.total(), 8u);
  EXPECT_EQ(routing::cache_size_for_testing(), 0u);
}

TEST_F(RoutingTest, TheCacheIsEmptiedWholeWhenItHoldsMoreThan500Routes) {
  // Neighbouring stops are 0.001 degrees of latitude apart, about 111 m, well above the 15 m below
  // which a leg is straight and not cached.
  auto stop = [](int k) { return Point{30.0 + k * 0.001, 31.0}; };
  for (int k = 0; k < 501; ++k) route_leg(stop(k), stop(k + 1), "car", "osrm");
  // The size is tested before a route is stored: at 500 entries the limit is not yet exceeded, so
  // the 501st still goes in. The next new route finds 501, empties the cache and is then the only
  // entry.
  EXPECT_EQ(routing::cache_size_for_testing(), 501u);
  route_leg(stop(0), stop(1), "car", "osrm");  // a hit stores nothing
  EXPECT_EQ(routing::cache_size_for_testing(), 501u);
  route_leg(stop(1000), stop(1001), "car", "osrm");
  EXPECT_EQ(routing::cache_size_for_testing(), 1u);
}

TEST_F(RoutingTest, RouteLegsGivesTheLegsInOrder) {
  // A leg needs two stops, so none or one gives an empty list and not an error.
  EXPECT_TRUE(route_legs({}, "car", "osrm").empty());
  EXPECT_TRUE(route_legs({kCairo}, "car", "osrm").empty());

  const Point third = north_of(kNearby, 2000);
  // The first leg's reply comes late, so the second leg is done first.
  fake_web::Behaviour slow_first;
  // The semicolon after the coordinates limits the match to a leg that starts at kCairo, so the
  // second leg is answered without delay.
  slow_first.delay_for = [](const fake_web::Request& r) {
    return r.path.find("31.235700,30.044400;") != std::string::npos ? 300ms : 0ms;
  };
  fake.set(Service::osrm, slow_first);
  auto legs = route_legs({kCairo, kNearby, third}, "car", "osrm");
  ASSERT_EQ(legs.size(), 2u);
  // The legs must come back in the order of the stops, whichever reply arrives first.
  EXPECT_EQ(legs[0].path.front(), kCairo);
  EXPECT_EQ(legs[0].path.back(), kNearby);
  EXPECT_EQ(legs[1].path.front(), kNearby);
  EXPECT_EQ(legs[1].path.back(), third);
  for (const auto& leg : legs) {
    EXPECT_EQ(leg.engine, "osrm");
    EXPECT_DOUBLE_EQ(leg.distance_m, path_length_m(leg.path));
  }
  auto requests = fake.requests();
  // Only the number of requests is checked, not the order in which they arrived.
  ASSERT_EQ(requests.size(), 2u);
}

TEST_F(RoutingTest, RouteLegsFallsBackLegByLeg) {
  const Point far = north_of(kNearby, 5000);
  // Every request for the middle leg fails; the other legs still follow the roads.
  fake_web::Behaviour middle_fails;
  // A start point is followed by a semicolon and an end point is not. The first leg, which ends at
  // kNearby, therefore does not match and still gets its route.
  middle_fails.failure_for = [](const fake_web::Request& r) {
    return r.path.find("31.245700,30.054400;") != std::string::npos ? Failure::status_500 : Failure::none;
  };
  fake.set(Service::osrm, middle_fails);
  // Osrm alone would only pass the middle leg on. The other three have to fail as well for it to
  // end straight.
  for (Service s : {Service::fossgis, Service::valhalla, Service::brouter}) fake.fail(s, Failure::status_500);
  auto legs = route_legs({kCairo, kNearby, far, north_of(far, 800)}, "car", "osrm");
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0].engine, "osrm");
  EXPECT_EQ(legs[1].engine, "straight");
  EXPECT_EQ(legs[1].path, (Path{kNearby, far}));
  // The straight leg has just its two ends, so its length is the haversine distance between them.
  EXPECT_DOUBLE_EQ(legs[1].distance_m, haversine_m(kNearby, far));
  EXPECT_EQ(legs[2].engine, "osrm");
}

}  // namespace
}  // namespace velorin
