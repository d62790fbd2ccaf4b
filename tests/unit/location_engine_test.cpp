/*
 * Drives the location engine by hand and checks its state after each command. Time moves only when
 * a test advances the manual clock, and random choices give the middle of their range, so speeds
 * and times can be compared exactly. Results are seen in four places: the status as JSON, the
 * engine's internal state through the test access, the positions offered to the sink, and the
 * statuses sent to listeners. Teleports are tasks run on the io context, while the other commands
 * are plain calls that have taken effect when they return.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/run_loop.h"
#include "support/scripted_plan.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/api/status_json.h"
#include "velorin/base/json_text.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/routing/routing.h"

using namespace velorin;
using velorin::tests::run_task;
using velorin::tests::ScriptedPlan;
using Access = velorin::LocationEngineTestAccess;

namespace {

// Where the engine's positions go, as the device manager takes them.
struct RecordingSink : PositionSink {
  // Each position with its sequence number, in the order offered.
  std::vector<std::pair<Point, std::uint64_t>> offers;
  void offer(const Point& p, std::uint64_t seq) override { offers.emplace_back(p, seq); }
};

// The order of the members matters: the engine is given references and pointers to those declared
// above it, so they must be built before it and destroyed after it. The constructor body runs once
// all members exist, so the listener can already fill notified.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    engine.add_listener([this](const EngineStatus& s) { notified.push_back(api::status_json(s)); });
  }
  ManualClock clock;
  // A speed range of 2 to 10 km/h therefore always gives 6.
  FunctionRandom random{[](double lo, double hi) { return (lo + hi) / 2; }};
  asio::io_context io;
  CooldownTracker cooldown{clock};
  RecordingSink sink;
  tests::WorkerPools workers;
  LocationEngine engine{io, cooldown, workers.engine(), {.clock = &clock, .random = &random, .sink = &sink}};
  std::vector<json> notified;

  // This is the live state, not a copy, so tests also write to it to set up situations that would
  // take many steps to reach.
  Access::State& state() { return Access::state(engine); }
  json status() { return api::status_json(engine.get_status()); }
  // Runs the task to its end and adds the sequence number to the status, so that a test can check
  // both in one object.
  json teleport(double lat, double lon) {
    TeleportResult result = run_task(io, engine.teleport(lat, lon));
    json out = api::status_json(result.status);
    out["seq"] = result.seq;
    return out;
  }
  // Three stops on the equator, 0.001 degrees or about 111.2 m apart. The pause belongs to the
  // first leg only.
  std::shared_ptr<ScriptedPlan> two_stop_plan(double pause = 0) {
    return std::make_shared<ScriptedPlan>(std::vector<Leg>{
        Leg({{0, 0}, {0, 0.001}}, {pause, pause}, false, 1),
        Leg({{0, 0.001}, {0, 0.002}}, {0, 0}, false, 2),
    });
  }
};

}  // namespace

// Compares text and not parsed JSON, so the order of the keys and the form of the numbers, such as
// 0.0 against 0, are checked too.
TEST_F(EngineTest, FreshStatus) {
  EXPECT_EQ(to_json_text(status()),
            R"({"lat": 37.774929, "lon": -122.419416, "heading": 0.0, "speed_kmh": 3.6, "mode": "idle", "is_paused": false, )"
            R"("humanize": true, "active_device_id": null, "route_progress": {"active": false}, "speed_range": null, )"
            R"("route_finished_at": null, "cooldown": {"active": false, "remaining_seconds": 0, "remaining_formatted": "00:00", )"
            R"("required_seconds": 0, "distance_km": 0.0, "progress_percent": 100.0}, "device_readiness": null, )"
            R"("chosen_device_ids": [], "devices": [], "delivery": {"state": "none", "message": null}, )"
            R"("multiplexer_error": null})");
}

TEST_F(EngineTest, TeleportMovesOffersTheNumberedPositionRecordsTheJumpAndNotifies) {
  json first = teleport(48.85, 2.35);
  EXPECT_EQ(first["seq"], 1);
  ASSERT_EQ(sink.offers.size(), 1u);
  EXPECT_EQ(sink.offers[0].first.lat, 48.85);
  EXPECT_EQ(sink.offers[0].second, 1u);
  EXPECT_EQ(first["mode"], "teleport");
  EXPECT_EQ(first["lat"], 48.85);
  EXPECT_EQ(first["cooldown"]["active"], false);
  json second = teleport(48.86, 2.35);
  EXPECT_EQ(second["cooldown"]["active"], true);
  EXPECT_EQ(second["cooldown"]["required_seconds"], 60);
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(notified.size(), 2u);
}

// The joystick vector (1, 0) points east and sets the heading to 90. The teleport ends the plan
// and the joystick, but the heading and the speed range outlive it.
TEST_F(EngineTest, TeleportDuringAPlanRemovesThePlanAndKeepsTheRest) {
  engine.start_plan(two_stop_plan(), std::nullopt, std::make_pair(10.0, 20.0));
  engine.set_joystick_vector(1, 0);
  json s = teleport(1, 1);
  EXPECT_EQ(s["route_progress"], (json{{"active", false}}));
  EXPECT_EQ(s["mode"], "teleport");
  EXPECT_EQ(s["speed_range"], json::array({10.0, 20.0}));
  EXPECT_EQ(s["heading"], 90.0);
  EXPECT_FALSE(state().joystick_active);
}

// The caller still gets a status back, but with sequence number 0: no position was numbered,
// offered, recorded for the cooldown or announced.
TEST_F(EngineTest, ANonFiniteTeleportChangesNothing) {
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    json s = teleport(bad, 2.0);
    EXPECT_EQ(s["seq"], 0);
    EXPECT_EQ(s["lat"], 37.774929);
    EXPECT_EQ(s["mode"], "idle");
  }
  EXPECT_TRUE(notified.empty());
  EXPECT_TRUE(sink.offers.empty());
  EXPECT_FALSE(cooldown.last_coords);
}

TEST_F(EngineTest, JoystickDeadZoneScalingAndHeading) {
  // A vector longer than 1 is scaled to length 1: (3, 4) has length 5 and becomes (0.6, 0.8). The
  // heading is measured clockwise from north, here atan2(0.6, 0.8) = 36.87 degrees, which the
  // status rounds to 36.9.
  engine.set_joystick_vector(3, 4);
  EXPECT_EQ(status()["mode"], "joystick");
  EXPECT_DOUBLE_EQ(state().joystick_vector.first, 0.6);
  EXPECT_DOUBLE_EQ(state().joystick_vector.second, 0.8);
  EXPECT_EQ(status()["heading"], 36.9);
  engine.set_joystick_vector(0.05, 0);  // length 0.05 is inside the dead zone
  EXPECT_EQ(status()["mode"], "idle");
  EXPECT_FALSE(state().joystick_active);
  EXPECT_EQ(state().joystick_vector, (std::pair<double, double>{0.0, 0.0}));
  // Length 0.5 is below 1 and is kept as it is, so a half-pushed stick means half the movement.
  // Negative y is south.
  engine.set_joystick_vector(0, -0.5);
  EXPECT_EQ(state().current_heading, 180.0);
  EXPECT_DOUBLE_EQ(state().joystick_vector.second, -0.5);

  engine.start_plan(two_stop_plan());
  // Letting go of the stick while a plan is set returns to routing and not to idle.
  engine.set_joystick_vector(0, 0);
  EXPECT_EQ(status()["mode"], "routing");
  // One for each of the four joystick calls and one for start_plan.
  EXPECT_EQ(notified.size(), 5u);
}

TEST_F(EngineTest, PauseAndSkipOnlyActWhenRouting) {
  teleport(1, 1);
  // The mode is teleport here, so neither call below may change the state or notify anyone.
  size_t before = notified.size();
  engine.pause_route();
  engine.skip_pause();
  EXPECT_FALSE(state().is_paused);
  EXPECT_EQ(notified.size(), before);

  engine.start_plan(two_stop_plan());
  engine.pause_route();
  EXPECT_TRUE(state().is_paused);
  // The same call toggles: a second one resumes the route.
  engine.pause_route();
  EXPECT_FALSE(state().is_paused);

  state().pause_until = clock.monotonic() + 30;  // waiting at a stop
  engine.skip_pause();
  EXPECT_EQ(state().pause_until, 0.0);
  // With a leg being walked there is no stop to skip. The planted value 5 must survive, which
  // shows that skip_pause left the state alone and did not merely set it to 0 again.
  Access::apply_leg(engine, Leg({{0, 0}, {0, 1}}));  // now walking a leg
  before = notified.size();
  state().pause_until = 5;
  engine.skip_pause();
  EXPECT_EQ(state().pause_until, 5.0);
  EXPECT_EQ(notified.size(), before);
}

TEST_F(EngineTest, SpeedClampsAndRanges) {
  // Speeds are held between 0.5 and 150 km/h, so zero and negative input give the lowest speed and
  // not a standstill.
  struct Case {
    double in, want;
  } speeds[] = {{200, 150}, {0, 0.5}, {-5, 0.5}, {42, 42}};
  for (auto c : speeds) {
    engine.set_speed(c.in);
    EXPECT_EQ(state().speed_kmh, c.want) << c.in;
  }
  // Bounds in the wrong order are swapped, and a speed is drawn from the range at once: (2 + 10) /
  // 2 = 6.
  engine.set_speed_range(std::make_pair(10.0, 2.0));
  EXPECT_EQ(state().speed_range, std::make_pair(2.0, 10.0));
  EXPECT_EQ(state().speed_kmh, 6.0);
  // Each bound is clamped by itself, and the speed drawn is (0.5 + 150) / 2 = 75.25. Removing the
  // range below keeps that speed.
  engine.set_speed_range(std::make_pair(0.0, 500.0));
  EXPECT_EQ(state().speed_range, std::make_pair(0.5, 150.0));
  engine.set_speed_range(std::nullopt);
  EXPECT_FALSE(state().speed_range);
  EXPECT_EQ(state().speed_kmh, 75.25);

  engine.start_plan(two_stop_plan(), std::nullopt, std::make_pair(3.0, 5.0));
  EXPECT_EQ(status()["speed_range"], json::array({3.0, 5.0}));
  // Starting a plan without a range clears the one left by the plan before.
  engine.start_plan(two_stop_plan());
  EXPECT_EQ(status()["speed_range"], nullptr);
}

TEST_F(EngineTest, StartPlanResetsAndMayJumpToTheStart) {
  state().route_finished_at = 5.0;
  // The start point is a jump like a teleport: it moves the position and is recorded for the
  // cooldown.
  engine.start_plan(two_stop_plan(), Point{10, 20});
  EXPECT_EQ(status()["mode"], "routing");
  EXPECT_FALSE(state().route_finished_at);
  EXPECT_EQ(state().current_lat, 10);
  EXPECT_TRUE(cooldown.last_coords);
  // Stopping by hand is not finishing, so route_finished_at stays empty.
  engine.stop_route();
  EXPECT_EQ(status()["mode"], "idle");
  EXPECT_FALSE(state().plan);
  EXPECT_FALSE(state().route_finished_at);
}

// The same listener is registered on both sides of one that throws. Two calls show that the
// exception neither reached set_humanize nor cut off the listeners after it. Removing it once
// takes away a single registration, so the next change adds one call.
TEST_F(EngineTest, ListenersInOrderTwiceAndAFailingOneIsSkipped) {
  std::vector<int> calls;
  auto a = engine.add_listener([&](const EngineStatus&) { calls.push_back(1); });
  engine.add_listener([&](const EngineStatus&) -> void { throw std::runtime_error("page gone"); });
  engine.add_listener(a);
  engine.set_humanize(false);
  EXPECT_EQ(calls, (std::vector<int>{1, 1}));
  engine.remove_listener(a);
  engine.set_humanize(true);
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1}));
}

TEST_F(EngineTest, RouteProgressWhileWalkingAndWaiting) {
  auto plan = two_stop_plan(30);
  // Puts the engine on the first point of the plan, so that the distances below are whole legs.
  state().current_lat = 0;
  state().current_lon = 0;
  engine.set_speed(36);  // 10 m/s
  engine.start_plan(plan);
  // A step of 0 takes the leg from the plan without walking any of it. The next stop is then 111.2
  // m away, 11 s at 10 m/s, and 222.4 m remain in total.
  Access::step_plan(engine, 0);  // applies the first leg
  json p = status()["route_progress"];
  double leg_m = haversine_m({0, 0}, {0, 0.001});
  EXPECT_EQ(p["kind"], "route");
  EXPECT_EQ(p["stop_index"], 1);
  EXPECT_EQ(p["stops_total"], 3);
  EXPECT_DOUBLE_EQ(p["next_stop_m"].get<double>(), std::round(leg_m * 10) / 10);
  EXPECT_EQ(p["next_stop_eta_s"], 11);
  EXPECT_DOUBLE_EQ(p["remaining_m"].get<double>(), std::round(2 * leg_m * 10) / 10);
  EXPECT_EQ(p["pause_left_s"], 0.0);
  EXPECT_EQ(p["lap"], 1);

  // The step is far longer than the leg, yet the walk ends at the stop because of its pause, and
  // the second leg is not begun.
  Access::step_plan(engine, 1000);  // to the stop; the pause begins
  // Of the 30 s pause, 30 - 10.4 = 19.6 s are left, which the arrival estimate rounds to 20. The
  // second leg adds 111.2 m at 10 m/s, about 11.1 s, so the total is 30.7 s and shows as 31.
  clock.advance(10.4);
  p = status()["route_progress"];
  EXPECT_EQ(p["next_stop_m"], 0.0);
  EXPECT_EQ(p["stop_index"], 1);
  EXPECT_EQ(p["pause_left_s"], 19.6);
  EXPECT_EQ(p["next_stop_eta_s"], 20);
  EXPECT_EQ(p["eta_s"], 31);  // 11.1 m/s of walking plus 19.6 s of pause

  // A plan without an end has no remaining distance or time, so these fields are null and not 0,
  // which would read as arrived.
  auto endless = std::make_shared<ScriptedPlan>(std::vector<Leg>{}, "random", true);
  engine.start_plan(endless);
  p = status()["route_progress"];
  EXPECT_EQ(p["remaining_m"], nullptr);
  EXPECT_EQ(p["eta_s"], nullptr);
  EXPECT_EQ(p["stop_index"], nullptr);
}
