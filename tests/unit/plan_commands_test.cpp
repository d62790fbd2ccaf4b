/*
 * Sends the route, circle and random walk commands to a test backend as JSON and checks both the
 * reply and the plan the engine ends up with. A start command hands its plan to the engine as a
 * posted operation, so tests let the backend settle before they read the plan or place the
 * position. Road routing goes to a fake web server. Refused requests must leave the engine without
 * a plan, and the helpers that read numbers, laps and speeds are also called directly.
 */
#include <gtest/gtest.h>

#include "support/test_backend.h"
#include "support/web_test_support.h"
#include "velorin/api/request_values.h"
#include "velorin/core/movement/plans/circle_plan.h"
#include "velorin/core/movement/plans/random_walk_plan.h"
#include "velorin/core/routing/route_plan.h"

using namespace velorin;
using velorin::tests::TestBackend;

namespace {

json body(const std::string& text) { return json::parse(text); }

// Builds the JSON text of n stops on one parallel, 0.001 degree of longitude apart: stops(2) holds
// the longitudes 2.000000 and 2.001000, and stops(0) is an empty list.
std::string stops(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"lat": 48.85, "lon": )") + std::to_string(2.0 + i * 0.001) + "}";
  return s + "]";
}

// The fake web server is declared before the backend, so it is destroyed after it and outlives
// whatever the backend still does while shutting down.
class PlanCommands : public ::testing::Test {
 protected:
  PlanCommands() { tests::use_fake_web(web); }
  ~PlanCommands() override { tests::restore_web_defaults(); }
  // Sends a request that must be refused with status 400 and returns the reason given, or an empty
  // text if the reply has none, which then fails the caller's comparison.
  std::string detail(const std::string& path, const std::string& request) {
    json reply = t.call("POST", path, body(request));
    EXPECT_EQ(reply["status"], 400) << request;
    return reply["data"].value("detail", "");
  }
  // The plan the engine runs now (after every posted operation).
  std::shared_ptr<Plan> running() {
    t.settle();
    // The shared pointer keeps this plan alive for the test even if the engine moves on to another
    // one.
    return LocationEngineTestAccess::plan(t.backend->engine());
  }
  fake_web::FakeWebServer web;
  TestBackend t;
};

}  // namespace

// The number of stops is judged before their content. A text that reads as a number but is not
// finite, such as "nan", counts as out of range, while "x" counts as no coordinate at all. Routes
// take up to 200 stops and circles up to 50, so 201 and 51 are the first counts refused.
TEST_F(PlanCommands, StopsAreValidatedInOrder) {
  struct Case {
    std::string path, request, detail;
  } cases[] = {
      {"/api/route/preview", R"({"waypoints": [{"lat": 1, "lon": 1}]})", "Add at least two stops."},
      {"/api/route/preview", "{}", "Add at least two stops."},
      {"/api/route/preview", R"({"waypoints": )" + stops(201) + "}", "A route can have at most 200 stops."},
      {"/api/route/preview", R"({"waypoints": [[1, 2], [3, 4]]})", "Stops must have lat and lon."},
      {"/api/route/preview", R"({"waypoints": {"lat": 1}})", "Stops must have lat and lon."},
      {"/api/route/preview", R"({"waypoints": [{"lat": 1, "lon": "x"}, {"lat": 1, "lon": 2}]})", "Stops must have lat and lon."},
      {"/api/route/start", R"({"waypoints": [{"lat": 91, "lon": 1}, {"lat": 1, "lon": 2}]})", "Coordinates out of range."},
      {"/api/route/start", R"({"waypoints": [{"lat": "nan", "lon": 1}, {"lat": 1, "lon": 2}]})", "Coordinates out of range."},
      {"/api/circle/start", R"({"centers": []})", "Add at least one point."},
      {"/api/circle/start", R"({"centers": )" + stops(51) + "}", "A route can have at most 50 stops."},
      {"/api/randomwalk/start", R"({"center": {"lat": 100, "lon": 0}})", "Coordinates out of range."},
      {"/api/randomwalk/start", R"({"center": [1, 2]})", "Stops must have lat and lon."},
      // A flag is no coordinate, wherever a position is given.
      {"/api/route/start", R"({"waypoints": [{"lat": true, "lon": 1}, {"lat": 1, "lon": 2}]})", "Stops must have lat and lon."},
      {"/api/circle/start", R"({"centers": [{"lat": 1, "lon": false}]})", "Stops must have lat and lon."},
      {"/api/randomwalk/start", R"({"center": {"lat": true, "lon": true}})", "Stops must have lat and lon."},
  };
  // The request is cut to 80 characters because the one with 201 stops would flood the failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(detail(c.path, c.request), c.detail) << c.request.substr(0, 80);
  EXPECT_FALSE(running());
}

TEST_F(PlanCommands, NumbersLapsAndRanges) {
  using api::laps_value;
  // Null and an empty text both mean looping forever, which is nullopt here. Numbers are brought
  // into 1 to 9999.
  EXPECT_EQ(laps_value(json(nullptr)), std::nullopt);
  EXPECT_EQ(laps_value(json("")), std::nullopt);
  EXPECT_EQ(laps_value(json(0)), 1);
  EXPECT_EQ(laps_value(json(100000)), 9999);
  // A number loses its fraction, but a text with a fraction is refused.
  EXPECT_EQ(laps_value(json(2.5)), 2);
  EXPECT_THROW(laps_value(json("2.5")), api::CommandError);

  // The arguments after the name are the default, 30, and the limits, 3 and 5000. A value of 1 is
  // raised to 3, while null or an empty text gives the default.
  EXPECT_EQ(api::clamped_number(body(R"({"r": 1})"), "r", 30, 3, 5000), 3.0);
  EXPECT_EQ(api::clamped_number(body(R"({"r": ""})"), "r", 30, 3, 5000), 30.0);
  EXPECT_EQ(api::clamped_number(body(R"({"r": null})"), "r", 30, 3, 5000), 30.0);
  for (const char* bad : {R"({"r": "x"})", R"({"r": "inf"})", R"({"r": "nan"})", R"({"r": [1]})"}) {
    // Caught by hand instead of with EXPECT_THROW because the message, which must name the member,
    // is checked too.
    try {
      api::clamped_number(body(bad), "r", 30, 3, 5000);
      ADD_FAILURE() << bad;
    } catch (const api::CommandError& e) {
      EXPECT_EQ(e.detail, "'r' must be a number.") << bad;
    }
  }
  // The ends may come in either order, and 0.1 is raised to the lowest speed, 0.5. If one end is
  // empty there is no range at all.
  EXPECT_EQ(api::speed_range(body(R"({"speed_min": 10, "speed_max": 5})")), std::make_pair(5.0, 10.0));
  EXPECT_EQ(api::speed_range(body(R"({"speed_min": 0.1, "speed_max": 5})")), std::make_pair(0.5, 5.0));
  EXPECT_EQ(api::speed_range(body(R"({"speed_min": 10, "speed_max": ""})")), std::nullopt);
  // Mode names are matched with their letter case, so "Walk" is not recognised and the number
  // decides, as it does when the mode is absent: 50 gives a car, 3 a walk.
  EXPECT_EQ(api::travel_mode(body(R"({"travel_mode": "Walk"})"), 50), "car");
  EXPECT_EQ(api::travel_mode(body(R"({"travel_mode": "bike"})"), 50), "bike");
  EXPECT_EQ(api::travel_mode(body("{}"), 3), "walk");
}

TEST_F(PlanCommands, PreviewSummarisesWithoutTouchingTheEngine) {
  json reply = t.call("POST", "/api/route/preview",
                      body(R"({"waypoints": [{"lat": 48.85, "lon": 2.35}, {"lat": 48.86, "lon": 2.36}, {"lat": 48.87, "lon": 2.35}]})"));
  ASSERT_EQ(reply["status"], 200) << reply;
  json d = reply["data"];
  std::vector<std::string> keys;
  // The walk over the members gives them in the order they were written, so this fixes the order
  // of the reply as well as its content.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stops", "paths", "closing_path", "engines", "straight_legs", "distance_m",
                                            "notice", "approach"}));
  EXPECT_EQ(d["stops"][0], (json{{"lat", 48.85}, {"lon", 2.35}}));
  // Three stops make two legs. The way back from the last stop to the first would be closing_path,
  // which is null because no loop was asked for.
  EXPECT_EQ(d["paths"].size(), 2u);
  EXPECT_EQ(d["paths"][0][0], json::array({48.85, 2.35}));
  EXPECT_EQ(d["engines"], json::array({"straight"}));
  EXPECT_EQ(d["straight_legs"], 2);
  EXPECT_EQ(d["closing_path"], nullptr);
  EXPECT_EQ(d["notice"], nullptr) << "straight lines asked for are no fallback";
  EXPECT_TRUE(d["distance_m"].is_number_integer());
  EXPECT_EQ(web.total(), 0u);  // without roads nothing is asked
  EXPECT_FALSE(running());
}

TEST_F(PlanCommands, RouteStartRoutesJumpsToTheFirstStopAndRuns) {
  json reply = t.call("POST", "/api/route/start",
                      body(R"({"waypoints": [{"lat": 48.85, "lon": 2.35}, {"lat": 48.851, "lon": 2.351}], "roads": true,
                               "travel_mode": "car", "laps": null, "speed_min": 30, "speed_max": 20})"));
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_EQ(reply["data"]["engines"], json::array({"osrm"}));
  // Counts back from the end to fix the order of the last members: waypoints_count, notice,
  // approach.
  EXPECT_EQ(std::prev(reply["data"].end(), 3).key(), "waypoints_count");
  EXPECT_EQ(std::prev(reply["data"].end(), 2).key(), "notice");
  EXPECT_EQ(reply["data"]["approach"], nullptr);
  EXPECT_EQ(reply["data"]["waypoints_count"], 2);
  // The cast gives null when the engine holds another kind of plan, or none, and the assertion
  // then stops the test before the plan is used.
  auto plan = std::dynamic_pointer_cast<RoutePlan>(running());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->laps(), std::nullopt);
  json s = t.backend->status_record();
  EXPECT_EQ(s["mode"], "routing");
  // The request gave 30 as the minimum and 20 as the maximum; the range is put in order.
  EXPECT_EQ(s["speed_range"], json::array({20.0, 30.0}));
  EXPECT_EQ(s["lat"], 48.85);
}

// From the position, the route travels to its first stop along the router asked for, and
// the position takes no jump; a circle that jumps between centres travels to the first.
TEST_F(PlanCommands, StartFromTheCurrentPositionTravelsToTheFirstStop) {
  // The position is changed in a posted operation, not from the test's own thread, and settle
  // makes sure it is in force before the request that starts from it.
  t.backend->post([&] { LocationEngineTestAccess::place_at(t.backend->engine(), 48.80, 2.30); });
  t.settle();
  // The text stops right after "jump": so that each request below can add its own value and the
  // remaining members.
  const std::string route = R"({"waypoints": [{"lat": 48.85, "lon": 2.35}, {"lat": 48.851, "lon": 2.351}],
                                "travel_mode": "car", "roads": true, "jump": )";
  for (const char* jump : {"false", "true"}) {
    json reply = t.call("POST", "/api/route/start", body(route + jump + R"(, "start_from_current": true})"));
    ASSERT_EQ(reply["status"], 200) << reply;
    const json& approach = reply["data"]["approach"];
    ASSERT_TRUE(approach.is_object()) << reply;
    EXPECT_EQ(approach["engine"], "osrm") << jump;
    EXPECT_EQ(approach["path"].front(), json::array({48.80, 2.30}));
    EXPECT_EQ(approach["path"].back(), json::array({48.85, 2.35}));
    // The straight line is already about 6.7 km: 0.05 degree of latitude is 5.6 km, and 0.05
    // degree of longitude is 3.7 km at this latitude.
    EXPECT_GT(approach["distance_m"].get<double>(), 6000);
    auto plan = std::dynamic_pointer_cast<RoutePlan>(running());
    ASSERT_TRUE(plan);
    json s = t.backend->status_record();
    EXPECT_EQ(s["lat"], 48.80) << "no jump to the first stop";
    EXPECT_EQ(s["cooldown"]["active"], false);
    // Takes the legs by hand, in order: the first call gives the approach to stop 0, the second
    // the leg from its end to stop 1.
    std::optional<Leg> first = plan->next_leg({48.80, 2.30});
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->jump) << jump;
    EXPECT_EQ(first->engine, "osrm");
    EXPECT_EQ(first->stop_index, 0);
    std::optional<Leg> second = plan->next_leg(first->path.back());
    ASSERT_TRUE(second);
    // The jump option applies to the legs between stops, not to the approach.
    EXPECT_EQ(second->jump, std::string(jump) == "true");
    EXPECT_EQ(second->stop_index, 1);
  }
  // Already at the first stop: nothing to approach.
  t.backend->post([&] { LocationEngineTestAccess::place_at(t.backend->engine(), 48.85, 2.35); });
  t.settle();
  json here = t.call("POST", "/api/route/preview", body(route + R"(false, "start_from_current": true})"));
  EXPECT_EQ(here["data"]["approach"], nullptr);

  t.backend->post([&] { LocationEngineTestAccess::place_at(t.backend->engine(), 10, 20); });
  t.settle();
  ASSERT_EQ(t.call("POST", "/api/circle/start",
                   body(R"({"centers": [{"lat": 11, "lon": 21}, {"lat": 12, "lon": 22}], "jump": true,
                            "start_from_current": true})"))["status"], 200);
  auto circles = running();
  std::optional<Leg> to_first = circles->next_leg({10, 20});
  ASSERT_TRUE(to_first);
  EXPECT_FALSE(to_first->jump);
  EXPECT_EQ(t.backend->status_record()["lat"], 10.0);
  std::optional<Leg> leg;
  // Skips the legs that still belong to the first centre. The loop also ends when the plan has no
  // more legs, and the assertion below catches that.
  do leg = circles->next_leg({11, 21});
  while (leg && leg->stop_index == 0);
  ASSERT_TRUE(leg);
  EXPECT_TRUE(leg->jump) << "the jumps between centres stay";
}

TEST_F(PlanCommands, ABadSpeedIsReportedAfterRoutingAndNothingStarts) {
  // One unreadable end refuses the whole request, although speed_max is valid.
  EXPECT_EQ(detail("/api/route/start", R"({"waypoints": )" + stops(2) + R"(, "speed_min": "x", "speed_max": 3})"),
            "'speed_min' must be a number.");
  EXPECT_FALSE(running());
}

TEST_F(PlanCommands, LapsFollowLoopAndPingPongWhenAbsent) {
  struct Case {
    std::string extra;
    std::optional<int> laps;
  } cases[] = {{"", 1}, {R"(, "loop": true)", std::nullopt}, {R"(, "ping_pong": 1)", std::nullopt},
               {R"(, "laps": 0, "loop": true)", 1}, {R"(, "laps": "3")", 3}};
  // Without laps a route runs once, or forever with loop or ping_pong. Laps that are given win
  // over both, so 0 with loop becomes 1, and a whole number may come as text.
  for (const auto& c : cases) {
    ASSERT_EQ(t.call("POST", "/api/route/start", body(R"({"waypoints": )" + stops(2) + c.extra + "}"))["status"], 200);
    auto plan = std::dynamic_pointer_cast<RoutePlan>(running());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->laps(), c.laps) << c.extra;
  }
  EXPECT_EQ(detail("/api/route/start", R"({"waypoints": )" + stops(2) + R"(, "laps": "2.5"})"),
            "Laps must be a whole number, or empty to loop forever.");
}

TEST_F(PlanCommands, CircleOptionsAreClampedAndRoundsDefaultToOnce) {
  json reply = t.call("POST", "/api/circle/start",
                      body(R"({"centers": [{"lat": 1, "lon": 1}, {"lat": 2, "lon": 2}], "radius_m": 1, "segments": 12.7,
                               "circles": "2"})"));
  EXPECT_EQ(to_json_text(reply), R"({"status": 200, "data": {"centers": 2}})");
  auto plan = std::dynamic_pointer_cast<CirclePlan>(running());
  ASSERT_TRUE(plan);
  // The radius of 1 is raised to 3, the 12.7 segments lose their fraction, and the circles are
  // read from text. Absent rounds mean one.
  EXPECT_EQ(plan->radius(), 3.0);
  EXPECT_EQ(plan->segments(), 12);
  EXPECT_EQ(plan->circles(), 2);
  EXPECT_EQ(plan->rounds(), 1);
  t.call("POST", "/api/circle/start", body(R"({"centers": [{"lat": 1, "lon": 1}], "rounds": null, "segments": 2.9})"));
  plan = std::dynamic_pointer_cast<CirclePlan>(running());
  // Rounds given as null mean forever, unlike rounds left out. The 2.9 segments become 3, the
  // fewest allowed.
  EXPECT_EQ(plan->rounds(), std::nullopt);
  EXPECT_EQ(plan->segments(), 3);
}

TEST_F(PlanCommands, RandomWalkCentreRoadsAndRadius) {
  t.backend->post([&] { LocationEngineTestAccess::place_at(t.backend->engine(), 10, 20); });
  t.settle();
  json reply = t.call("POST", "/api/randomwalk/start", body(R"({"radius_m": 50000})"));
  EXPECT_EQ(to_json_text(reply), R"({"status": 200, "data": {"center": {"lat": 10.0, "lon": 20.0}}})");
  auto plan = std::dynamic_pointer_cast<RandomWalkPlan>(running());
  ASSERT_TRUE(plan);
  // 50000 is cut to the largest radius, 20000. Roads are on when the request does not mention
  // them, but null turns them off just as false does.
  EXPECT_EQ(plan->radius(), 20000.0);
  EXPECT_TRUE(plan->roads());
  for (const char* off : {R"({"roads": null})", R"({"roads": false})"}) {
    t.call("POST", "/api/randomwalk/start", body(off));
    plan = std::dynamic_pointer_cast<RandomWalkPlan>(running());
    EXPECT_FALSE(plan->roads()) << off;
  }
  t.call("POST", "/api/randomwalk/start", body(R"({"center": {"lat": "5", "lon": 6, "name": "x"}})"));
  plan = std::dynamic_pointer_cast<RandomWalkPlan>(running());
  // Coordinates given as text are accepted, and the extra name member is ignored.
  EXPECT_EQ(plan->center(), (Point{5, 6}));
}

TEST_F(PlanCommands, RoutingManyStopsPushesItsProgressEndingWithTheStraightLegs) {
  // Eight legs on roads; the fourth is shorter than any router serves, so it is straight.
  std::string waypoints = "[";
  for (int i = 0; i < 9; ++i) {
    // From the fifth stop on, the longitudes are moved back by 0.00195. The fourth leg then runs
    // from 2.356 to 2.35605, under 4 m, while the others keep their 0.002 degree, about 146 m.
    double lon = 2.35 + i * 0.002 - (i >= 4 ? 0.002 - 0.00005 : 0.0);
    waypoints += (i ? "," : "") + std::string(R"({"lat": 48.85, "lon": )") + std::to_string(lon) + "}";
  }
  waypoints += "]";
  // Drops what was pushed earlier, so that only the progress of this request is collected.
  t.window.clear_scripts();
  json reply = t.call("POST", "/api/route/preview", body(R"({"roads": true, "waypoints": )" + waypoints + "}"));
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_EQ(reply["data"]["straight_legs"], 1);

  const std::string prefix = R"(window.qmOnEvent && window.qmOnEvent("route_progress", )";
  std::vector<json> pushed;
  for (const auto& script : t.window.scripts()) {
    // Each script is a call with the JSON as its last argument; cutting off the prefix and the
    // closing parenthesis leaves text that can be parsed.
    if (script.rfind(prefix, 0) == 0) pushed.push_back(json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
  }
  ASSERT_FALSE(pushed.empty());
  // Progress must grow with each push: no count may be repeated or go back.
  for (size_t i = 1; i < pushed.size(); ++i) EXPECT_GT(pushed[i]["done"], pushed[i - 1]["done"]);
  EXPECT_EQ(pushed.back().dump(), R"({"done":8,"total":8,"straight_legs":1})");
}
