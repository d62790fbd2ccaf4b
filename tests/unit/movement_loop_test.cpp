#include <gtest/gtest.h>

#include <cmath>

#include "support/mock_devices.h"
#include "support/run_loop.h"
#include "support/scripted_plan.h"
#include "support/selected_device.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/api/status_json.h"
#include "velorin/base/logging.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/routing/routing.h"

using namespace velorin;
using velorin::tests::drain;
using velorin::tests::run_until;
using velorin::tests::ScriptedPlan;
using Access = velorin::LocationEngineTestAccess;

namespace {

// Drives passes by hand: each pass() advances the manual clock by dt first.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    engine.add_listener([this](const EngineStatus& s) { notified.push_back(api::status_json(s)); });
    state().humanize_jitter = false;
    state().current_lat = 0;
    state().current_lon = 0;
  }
  Access::State& state() { return Access::state(engine); }
  void pass(double dt = 0.1) {
    clock.advance(dt);
    Access::loop_pass(engine);
  }
  // Metres on the loop's own flat earth (the equatorial radius), near the equator.
  double moved_m(const Point& from) {
    double dn = (state().current_lat - from.lat) * M_PI / 180 * 6378137.0;
    double de = (state().current_lon - from.lon) * M_PI / 180 * 6378137.0 * std::cos(from.lat * M_PI / 180);
    return std::sqrt(dn * dn + de * de);
  }

  ManualClock clock;
  std::function<double(double, double)> draw = [](double lo, double hi) { return (lo + hi) / 2; };
  FunctionRandom random{[this](double lo, double hi) { return draw(lo, hi); }};
  asio::io_context io;
  CooldownTracker cooldown{clock};
  tests::WorkerPools workers;
  LocationEngine engine{io, cooldown, workers.engine(), {.clock = &clock, .random = &random, .devices = nullptr}};
  std::vector<json> notified;
};

std::shared_ptr<ScriptedPlan> plan_of(std::vector<Leg> legs, std::string kind = "route") {
  return std::make_shared<ScriptedPlan>(std::move(legs), std::move(kind));
}

}  // namespace

TEST_F(LoopTest, StepIsSpeedTimesElapsedTimeCappedAtHalfASecond) {
  struct Case {
    double kmh, dt, metres;
  } cases[] = {{3.6, 0.1, 0.1}, {36, 0.1, 1.0}, {36, 2.0, 5.0}, {36, 0.5, 5.0}};
  for (auto c : cases) {
    engine.set_speed(c.kmh);
    engine.start_plan(plan_of({Leg({{0, 0}, {0, 1}})}));
    state().current_lat = state().current_lon = 0;
    pass();  // applies the leg, moves nothing
    Point from{state().current_lat, state().current_lon};
    pass(c.dt);
    EXPECT_NEAR(moved_m(from), c.metres, c.metres * 1e-6) << c.kmh << " km/h for " << c.dt << " s";
  }
}

TEST_F(LoopTest, HumanisedFactorDriftsSlowlyWithinItsBounds) {
  state().humanize_jitter = true;
  engine.set_speed(36);
  engine.set_joystick_vector(1, 0);
  draw = [](double, double hi) { return hi; };  // always the largest step up
  double last_factor = 1.0;
  for (int i = 0; i < 20; ++i) {
    double before = state().current_lon;
    pass();
    double factor = (state().current_lon - before) / (1.0 / 6378137.0 * 180.0 / M_PI);
    EXPECT_LE(factor, 1.08 + 1e-9);
    EXPECT_LE(std::abs(factor - last_factor), 0.01 + 1e-9);
    last_factor = factor;
  }
  EXPECT_NEAR(last_factor, 1.08, 1e-9);
  draw = [](double lo, double) { return lo; };
  for (int i = 0; i < 40; ++i) pass();
  double before = state().current_lon;
  pass();
  EXPECT_NEAR((state().current_lon - before) / (1.0 / 6378137.0 * 180.0 / M_PI), 0.92, 1e-9);
}

TEST_F(LoopTest, JoystickEastAtTheEquator) {
  engine.set_speed(36);
  engine.set_joystick_vector(1, 0);
  pass();
  EXPECT_EQ(state().current_lat, 0.0);
  EXPECT_NEAR(state().current_lon, 1.0 / 6378137.0 * 180.0 / M_PI, 1e-15);
  EXPECT_NEAR(state().current_lon, 0.0000089832, 1e-10);
}

TEST_F(LoopTest, NothingMovesWhilePausedAndAStopKeepsItsTimeLeft) {
  engine.set_speed(36);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000005}}, {30, 30}, false, 1), Leg({{0, 0.000005}, {0, 0.001}})}));
  pass();  // apply
  pass();  // reach the stop (0.56 m away): the 30 s pause begins
  ASSERT_FALSE(state().leg);
  engine.pause_route();
  for (int i = 0; i < 600; ++i) pass();  // a minute paused
  engine.pause_route();
  EXPECT_NEAR(api::status_json(engine.get_status())["route_progress"]["pause_left_s"].get<double>(), 30.0, 0.11);

  engine.set_joystick_vector(1, 0);
  state().is_paused = true;  // paused while the joystick is held: still nothing moves
  Point at{state().current_lat, state().current_lon};
  pass();
  EXPECT_EQ(moved_m(at), 0.0);
}

TEST_F(LoopTest, ALegEndsExactlyOnItsLastPointAndTheLeftoverIsDropped) {
  engine.set_speed(36);  // 1 m per pass
  Point end{0, 0.000004};  // ~0.45 m
  engine.start_plan(plan_of({Leg({{0, 0}, end}, {0, 0}, false, 1), Leg({end, {0, 1}}, {0, 0}, false, 2)}));
  pass();
  pass();
  EXPECT_EQ(state().current_lat, end.lat);
  EXPECT_EQ(state().current_lon, end.lon);
  EXPECT_EQ(state().last_stop_index, 1);
  pass();  // applies the second leg: no movement
  EXPECT_EQ(state().current_lon, end.lon);
  EXPECT_EQ(state().leg->stop_index, 2);
  pass();  // two passes after the first leg ended, the second moves
  EXPECT_GT(state().current_lon, end.lon);
}

TEST_F(LoopTest, AVertexCloserThanTenCentimetresKeepsTheHeading) {
  state().current_heading = 123.0;
  engine.set_speed(3.6);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.0000005}})}));  // ~5.6 cm east
  pass();
  pass();
  EXPECT_EQ(state().current_heading, 123.0);
  state().current_lat = state().current_lon = 0;
  engine.start_plan(plan_of({Leg({{0, 0}, {0.001, 0}})}));
  pass();
  pass();
  EXPECT_NEAR(state().current_heading, 0.0, 1e-9);
}

TEST_F(LoopTest, SkipPauseStartsTheNextLegOnTheNextPass) {
  engine.set_speed(36);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000001}}, {600, 600}, false, 1), Leg({{0, 0.000001}, {0, 1}}, {0, 0}, false, 2)}));
  pass();
  pass();
  ASSERT_GT(state().pause_until, clock.monotonic() + 500);
  engine.skip_pause();
  pass();
  ASSERT_TRUE(state().leg);
  EXPECT_EQ(state().leg->stop_index, 2);
}

TEST_F(LoopTest, TheEndOfAPlanIsAnnouncedInTheSamePass) {
  engine.set_speed(36);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000001}}, {0, 0}, false, 1)}));
  pass();
  pass();
  size_t before = notified.size();
  pass();  // asks for the next leg: none
  EXPECT_EQ(api::status_json(engine.get_status())["mode"], "idle");
  ASSERT_TRUE(state().route_finished_at);
  EXPECT_EQ(*state().route_finished_at, clock.wall());
  ASSERT_EQ(notified.size(), before + 1);
  EXPECT_EQ(notified.back()["mode"], "idle");
  EXPECT_EQ(notified.back()["route_progress"], (json{{"active", false}}));
}

TEST_F(LoopTest, WaitingAtAStopNotifiesAboutOnceASecond) {
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000001}}, {10, 10}, false, 1), Leg({{0, 0}, {0, 1}})}));
  pass();
  pass();
  size_t before = notified.size();
  for (int i = 0; i < 50; ++i) pass();  // 5 s waiting
  EXPECT_GE(notified.size() - before, 4u);
  EXPECT_LE(notified.size() - before, 6u);
}

TEST_F(LoopTest, AJumpLegMovesAtOnceAndRecordsACooldown) {
  engine.start_plan(plan_of({Leg({{0, 0}, {1, 1}}, {0, 0}, true, 1)}));
  pass();
  EXPECT_EQ(state().current_lat, 1.0);
  EXPECT_EQ(state().current_lon, 1.0);
  ASSERT_TRUE(cooldown.last_coords);
  EXPECT_EQ(cooldown.last_coords->first, 1.0);
}

TEST_F(LoopTest, SpeedRangeDrawsANewSpeedForEveryLeg) {
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 1}})}), std::nullopt, std::make_pair(4.0, 8.0));
  draw = [](double, double hi) { return hi; };
  pass();
  EXPECT_EQ(state().speed_kmh, 8.0);
}

TEST_F(LoopTest, AFailingRandomWalkFetchEndsTheWalkWithOneNotification) {
  auto walk = plan_of({}, "random");
  walk->fail_next = true;
  engine.start_plan(walk);
  pass();  // starts the fetch on a worker
  EXPECT_TRUE(state().fetching_leg);
  size_t before = notified.size();
  run_until(io, [&] { return engine.mode() == EngineMode::idle; });
  EXPECT_TRUE(state().route_finished_at);
  EXPECT_EQ(notified.size(), before + 1);
}

TEST_F(LoopTest, ALateRandomWalkLegIsDroppedWhenAnotherPlanRuns) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto walk = plan_of({Leg({{0, 0}, {5, 5}}, {0, 0}, true, 1)}, "random");
  walk->gate = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  engine.set_speed(36);
  engine.start_plan(walk);
  pass();
  ASSERT_TRUE(state().fetching_leg);
  engine.stop_route();
  auto route = plan_of({Leg({{0, 0}, {0, 1}}, {0, 0}, false, 1)});
  engine.start_plan(route);
  pass();  // applies the route's first leg
  ASSERT_TRUE(state().leg);
  pass();
  EXPECT_GT(state().current_lon, 0.0);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  run_until(io, [&] { return walk->asked == 1; });
  drain(io);
  EXPECT_LT(state().current_lat, 1.0);  // the walk's jump never happened
  EXPECT_EQ(state().plan, route);
}

TEST(LoopSends, AtMostOneSendInFlightAndOnlyTheNewestPositionFollows) {
  ManualClock clock;
  FunctionRandom random{[](double lo, double hi) { return (lo + hi) / 2; }};
  asio::io_context io;
  CooldownTracker cooldown{clock};
  auto devices = std::make_shared<tests::MockDevices>();
  devices->add_device({.udid = "D1", .version = "16.7.2"});
  tests::SelectedDevice selected;
  tests::WorkerPools workers;
  LocationEngine engine{io, cooldown, workers.engine(),
                        {.clock = &clock, .random = &random, .devices = devices, .selection = &selected}};
  auto& state = Access::state(engine);
  state.humanize_jitter = false;
  selected.select(engine, "D1");
  engine.set_speed(36);
  state.current_lat = state.current_lon = 0;
  engine.set_joystick_vector(1, 0);
  auto pass = [&] {
    clock.advance(0.1);
    Access::loop_pass(engine);
    drain(io);
  };

  devices->close_gate();  // the device answers only when told: a slow set
  pass();
  run_until(io, [&] { return devices->waiting() == 1; });
  for (int i = 0; i < 20; ++i) pass();  // two seconds of movement while the set hangs
  EXPECT_EQ(devices->waiting(), 1);
  EXPECT_TRUE(engine.send_in_flight());
  double newest = state.current_lon;
  devices->open_gate();
  run_until(io, [&] { return !engine.send_in_flight(); });
  pass();  // the first pass after it finished starts one new send, with the position now
  run_until(io, [&] { return devices->events().size() == 2; });
  auto events = devices->events();
  EXPECT_LT(events[0].lon, newest);
  EXPECT_GT(events[1].lon, newest);  // this pass moved once more before sending
  EXPECT_EQ(events[1].lon, state.current_lon);
}
