/*
 * Runs LocationEngine one loop pass at a time, on a manual clock and with a random draw the tests
 * can replace, and checks where the position ends up. A plan hands out legs; a pass takes one into
 * the state, walks it, and then waits at its stop or goes on to the next. Plans of kind "random"
 * fetch their legs on a worker and the result comes back through the io context, so those tests
 * have to run io before they look. State is read and set directly through the test access, and
 * each status the engine announces is collected as JSON. The last test plugs in a sink to see
 * which positions are handed on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "support/run_loop.h"
#include "support/scripted_plan.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/api/status_json.h"
#include "velorin/base/logging.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/movement/plans/circle_plan.h"
#include "velorin/core/movement/plans/random_walk_plan.h"
#include "velorin/core/routing/route_plan.h"
#include "velorin/core/routing/routing.h"

using namespace velorin;
using velorin::tests::drain;
using velorin::tests::run_task;
using velorin::tests::run_until;
using velorin::tests::ScriptedPlan;
using Access = velorin::LocationEngineTestAccess;

namespace {

// Drives passes by hand: each pass() advances the manual clock by dt first.
class LoopTest : public ::testing::Test {
 protected:
  // Jitter is switched off so that a step has its exact length, and the start is put at 0, 0,
  // where a metre east and a metre north are the same angle.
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
    // The longitude difference is not wrapped, so this gives nonsense across the antimeridian; the
    // tests there measure with haversine_m.
    double dn = (state().current_lat - from.lat) * M_PI / 180 * 6378137.0;
    double de = (state().current_lon - from.lon) * M_PI / 180 * 6378137.0 * std::cos(from.lat * M_PI / 180);
    return std::sqrt(dn * dn + de * de);
  }

  // The order of these members matters: the engine is given the clock, the random source, io, the
  // cooldown and the workers, so they must be built before it and destroyed after it.
  ManualClock clock;
  // The middle of the range unless a test replaces it, so a pause of {30, 30} is 30 s and a speed
  // range of 4 to 8 would give 6.
  std::function<double(double, double)> draw = [](double lo, double hi) { return (lo + hi) / 2; };
  // Looks up draw at each call, so a test can swap it halfway without building a new engine.
  FunctionRandom random{[this](double lo, double hi) { return draw(lo, hi); }};
  asio::io_context io;
  CooldownTracker cooldown{clock};
  tests::WorkerPools workers;
  LocationEngine engine{io, cooldown, workers.engine(), {.clock = &clock, .random = &random}};
  std::vector<json> notified;
};

// A Leg takes its points, the range its pause is drawn from, whether it is a jump, and its stop
// index. The kind decides how the engine asks for legs: "random" goes through a worker.
std::shared_ptr<ScriptedPlan> plan_of(std::vector<Leg> legs, std::string kind = "route") {
  return std::make_shared<ScriptedPlan>(std::move(legs), std::move(kind));
}

}  // namespace

TEST_F(LoopTest, StepIsSpeedTimesElapsedTimeCappedAtHalfASecond) {
  // 36 km/h is 10 m/s, so 0.1 s gives 1 m. The 2 s pass counts as 0.5 s and gives 5 m, the same as
  // the last row.
  struct Case {
    double kmh, dt, metres;
  } cases[] = {{3.6, 0.1, 0.1}, {36, 0.1, 1.0}, {36, 2.0, 5.0}, {36, 0.5, 5.0}};
  for (auto c : cases) {
    engine.set_speed(c.kmh);
    engine.start_plan(plan_of({Leg({{0, 0}, {0, 1}})}));
    state().current_lat = state().current_lon = 0;
    pass();  // applies the leg and walks its first step
    // Taken after the first pass, so that the distance covers the one step of length dt and
    // nothing else.
    Point from{state().current_lat, state().current_lon};
    pass(c.dt);
    EXPECT_NEAR(moved_m(from), c.metres, c.metres * 1e-6) << c.kmh << " km/h for " << c.dt << " s";
  }
}

TEST_F(LoopTest, HumanisedFactorDriftsSlowlyWithinItsBounds) {
  state().humanize_jitter = true;
  engine.set_speed(36);
  engine.set_joystick_vector(1, 0);
  // From 1.0 the factor needs at least eight steps of 0.01 to reach 1.08, so 20 passes get there
  // and then show that it stays at the bound.
  draw = [](double, double hi) { return hi; };  // always the largest step up
  double last_factor = 1.0;
  for (int i = 0; i < 20; ++i) {
    double before = state().current_lon;
    pass();
    // Divides by the degrees that one metre spans at the equator. The plain step is 1 m per pass,
    // so the metres moved are the factor itself.
    double factor = (state().current_lon - before) / (1.0 / 6378137.0 * 180.0 / M_PI);
    EXPECT_LE(factor, 1.08 + 1e-9);
    EXPECT_LE(std::abs(factor - last_factor), 0.01 + 1e-9);
    last_factor = factor;
  }
  EXPECT_NEAR(last_factor, 1.08, 1e-9);
  draw = [](double lo, double) { return lo; };
  // From 1.08 down to 0.92 takes at least 16 steps of 0.01; 40 passes leave room.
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
  // The same metre as a plain number, which checks the formula above as well.
  EXPECT_NEAR(state().current_lon, 0.0000089832, 1e-10);
}

TEST_F(LoopTest, NothingMovesWhilePausedAndAStopKeepsItsTimeLeft) {
  engine.set_speed(36);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000005}}, {30, 30}, false, 1), Leg({{0, 0.000005}, {0, 0.001}})}));
  pass();  // apply
  pass();  // reach the stop (0.56 m away): the 30 s pause begins
  ASSERT_FALSE(state().leg);
  engine.pause_route();
  // 600 passes of 0.1 s are 60 s, twice the stop's 30 s: a wait that ran on while paused would be
  // over by now.
  for (int i = 0; i < 600; ++i) pass();  // a minute paused
  // The same call pauses and resumes.
  engine.pause_route();
  EXPECT_NEAR(api::status_json(engine.get_status())["route_progress"]["pause_left_s"].get<double>(), 30.0, 0.11);

  engine.set_joystick_vector(1, 0);
  // Set straight in the state and after the stick, because set_joystick_vector() itself ends a
  // pause.
  state().is_paused = true;  // paused while the joystick is held: still nothing moves
  Point at{state().current_lat, state().current_lon};
  pass();
  EXPECT_EQ(moved_m(at), 0.0);
}

TEST_F(LoopTest, ALegThatEndsWithinAPassHandsTheRestOfThePassToTheNext) {
  engine.set_speed(36);       // 1 m per pass, 10 m/s
  Point end{0, 0.000004};     // 0.445 m: the leg ends 0.0445 s into the pass
  struct Case {
    double pause_s;
    double moved_m;  // after one pass
  } cases[] = {
      {0.0, 1.0},                                     // straight on along the next leg
      {0.03, 1.0 - 0.3},                              // the pause ends 0.025 s before the pass does
      {1.0, 0.000004 * M_PI / 180 * 6378137.0},       // still waiting at the stop
  };
  // Row two traced: 0.445 m to the stop takes 0.0445 s and the pause 0.03 s, which leaves 0.0255 s
  // or 0.255 m, so 0.7 m in all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause_s);
    state().current_lat = state().current_lon = 0;
    engine.start_plan(plan_of({Leg({{0, 0}, end}, {c.pause_s, c.pause_s}, false, 1), Leg({end, {0, 1}}, {0, 0}, false, 2)}));
    pass();  // the first pass already moves
    EXPECT_EQ(state().last_stop_index, 1);
    EXPECT_NEAR(moved_m({0, 0}), c.moved_m, 1e-6);
    // About 0.055 s of the pass is left at the stop. A pause that fits in it means the next leg is
    // already under way; the 1 s pause leaves no leg.
    EXPECT_EQ(state().leg.has_value(), c.pause_s < 0.05);
  }
}

// A 30 m circle of 12 segments has legs of 15.5 m: the leftover of each is carried on, so
// the measured speed is the set one.
TEST_F(LoopTest, ShortLegsRunAtTheSetSpeed) {
  const Point centre{48.8566, 2.3522};
  Path ring = circle_points(centre, 30.0, 12);
  // Closes the ring, so that the path length counts the last side as well.
  ring.push_back(ring.front());
  const double laps = 3, length = laps * path_length_m(ring);
  for (double mps : {10.0, 27.8}) {
    SCOPED_TRACE(mps);
    engine.set_speed(mps * 3.6);
    engine.start_plan(std::make_shared<CirclePlan>(std::vector<Point>{centre}, 30.0, 12, laps, 1.0), ring.front());
    int passes = 0;
    // The limit turns a plan that never ends into a failed check instead of a hanging test.
    while (engine.mode() == EngineMode::routing && passes < 10000) {
      pass();
      ++passes;
    }
    // The tolerance is tight enough to catch a lost leftover: at 27.8 m/s a pass covers 2.78 m, so
    // a 15.5 m leg would take 6 whole passes, good for 16.7 m, and the speed would come out about
    // 7% low.
    EXPECT_NEAR(length / (passes * 0.1) / mps, 1.0, 0.02) << passes << " passes for " << length << " m";
  }
}

TEST_F(LoopTest, ALegAcrossTheAntimeridianTakesTheShortWay) {
  engine.set_speed(36);                         // 1 m per pass
  Point from{0, 179.9995}, to{0, -179.9995};    // 111.3 m apart
  state().current_lat = from.lat;
  state().current_lon = from.lon;
  engine.start_plan(plan_of({Leg({from, to}, {0, 0}, false, 1)}));
  int passes = 0;
  Point last = from;
  while (Access::plan(engine) && passes < 1000) {
    pass();
    ++passes;
    Point now{state().current_lat, state().current_lon};
    // Checked on every pass, because the longitude has to flip from 180 to -180 on the way and
    // must not run past 180.
    EXPECT_TRUE(valid_position(now));
    EXPECT_LT(haversine_m(last, now), 1.01);
    last = now;
  }
  // 111 full passes of 1 m, and one more for the last 0.3 m.
  EXPECT_EQ(passes, 112);
  // Exact on purpose: the walk ends on the leg's own last point, not on a sum of rounded steps.
  EXPECT_EQ(last, to);
  // East, over the line; the long way round would head west.
  EXPECT_NEAR(state().current_heading, 90.0, 1e-6);
}

TEST_F(LoopTest, TheStickKeepsEveryPositionOnTheGlobe) {
  struct Case {
    const char* label;
    Point start;
    double dx, dy;
  } cases[] = {
      {"east across the antimeridian", {-17, 179.999}, 1, 0},
      {"west across the antimeridian", {17, -179.999}, -1, 0},
      {"north over the pole", {89.9999, 10}, 0, 1},
      {"south over the pole", {-89.9999, -10}, 0.3, -1},
  };
  engine.set_speed(150);  // 4.2 m per pass
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state().current_lat = c.start.lat;
    state().current_lon = c.start.lon;
    engine.set_joystick_vector(c.dx, c.dy);
    // Leaves only this row's statuses for the check below.
    notified.clear();
    // 60 passes cover 250 m. The poles are about 11 m from the start and the antimeridian about
    // 106 m, so each row gets to its edge and beyond.
    for (int i = 0; i < 60; ++i) pass();
    for (const json& status : notified) {
      EXPECT_TRUE(valid_position({status["lat"].get<double>(), status["lon"].get<double>()})) << status["lat"] << ", "
                                                                                               << status["lon"];
    }
  }
  // The state is still that of the last row. The phone cannot be further from its start than the
  // way it walked, so a position thrown to another place would show.
  EXPECT_LT(haversine_m({-89.9999, -10}, {state().current_lat, state().current_lon}), 60 * 4.2);
}

TEST_F(LoopTest, ATeleportOrTheStickEndsAPausedPlan) {
  engine.set_speed(36);
  for (bool by_teleport : {true, false}) {
    SCOPED_TRACE(by_teleport ? "teleport" : "stick");
    engine.start_plan(plan_of({Leg({{0, 0}, {0, 1}})}));
    pass();
    engine.pause_route();
    ASSERT_TRUE(state().is_paused);
    if (by_teleport) run_task(io, engine.teleport(1, 1));
    engine.set_joystick_vector(1, 0);
    EXPECT_FALSE(state().is_paused);
    EXPECT_FALSE(state().plan);
    Point at{state().current_lat, state().current_lon};
    pass();
    // A pause left over from the plan would keep this at zero.
    EXPECT_GT(moved_m(at), 0.99);  // the stick moves at once
    // Lets the stick go, so that the next round starts from a plan alone.
    engine.set_joystick_vector(0, 0);
  }
}

TEST_F(LoopTest, AVertexCloserThanTenCentimetresKeepsTheHeading) {
  state().current_heading = 123.0;
  engine.set_speed(3.6);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.0000005}})}));  // ~5.6 cm east
  pass();
  EXPECT_EQ(state().current_heading, 123.0);
  // The counterpart: a vertex 111 m to the north does set the heading.
  state().current_lat = state().current_lon = 0;
  engine.start_plan(plan_of({Leg({{0, 0}, {0.001, 0}})}));
  pass();
  EXPECT_NEAR(state().current_heading, 0.0, 1e-9);
}

TEST_F(LoopTest, SkipPauseStartsTheNextLegOnTheNextPass) {
  engine.set_speed(36);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000001}}, {600, 600}, false, 1), Leg({{0, 0.000001}, {0, 1}}, {0, 0}, false, 2)}));
  pass();
  pass();
  // The clock has moved 0.2 s, so nearly all of the 600 s wait is left for skip_pause() to cut.
  ASSERT_GT(state().pause_until, clock.monotonic() + 500);
  engine.skip_pause();
  pass();
  ASSERT_TRUE(state().leg);
  EXPECT_EQ(state().leg->stop_index, 2);
}

TEST_F(LoopTest, TheEndOfAPlanIsAnnouncedInTheSamePass) {
  engine.set_speed(36);
  engine.start_plan(plan_of({Leg({{0, 0}, {0, 0.000001}}, {0, 0}, false, 1)}));
  // Counted after start_plan(), so that only what the pass announces is measured: one status,
  // which already says idle.
  size_t before = notified.size();
  pass();  // walks the leg and asks for the next: none
  EXPECT_EQ(api::status_json(engine.get_status())["mode"], "idle");
  ASSERT_TRUE(state().route_finished_at);
  // Can be exact because the manual clock moves only when a pass advances it.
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
  // Shorter than the 10 s stop, so the wait lasts through all 50 passes. Four to six statuses
  // allow for where the seconds fall.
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
  // Replaced only after start_plan(), so 8.0 shows that the speed is drawn when the pass takes the
  // leg; drawn at the start it would be 6.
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
  // Counted while the fetch is still open, so the failure may add one status and no more.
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
  // Holds the worker inside the walk's fetch until release is set, so that its leg arrives after
  // another plan has taken over.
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
    // Set under the lock, so that the worker cannot miss it between its check and its wait.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  run_until(io, [&] { return walk->asked == 1; });
  drain(io);
  EXPECT_LT(state().current_lat, 1.0);  // the walk's jump never happened
  // Compares pointers: the route that was started is still the one running.
  EXPECT_EQ(state().plan, route);
}

TEST_F(LoopTest, ANewWalkNeverWaitsForTheFetchOfADroppedOne) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
    }
    void release() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Shared, so that the worker's gate function still has a valid Gate after the locals of the test
  // are gone.
  auto gate = std::make_shared<Gate>();
  struct ReleaseAtTheEnd {  // the hanging call ends with the test, whatever it found
    std::shared_ptr<Gate> gate;
    // Runs also when an ASSERT leaves the test early, and before the fixture is destroyed, so the
    // workers are not torn down around a call that waits for ever.
    ~ReleaseAtTheEnd() { gate->release(); }
  } release_at_the_end{gate};
  auto hanging = plan_of({Leg({{0, 0}, {5, 5}}, {0, 0}, true, 1)}, "random");
  hanging->gate = [gate] { gate->wait(); };  // a router that does not answer
  engine.start_plan(hanging);
  pass();
  ASSERT_TRUE(state().fetching_leg);

  // A jump, so the new position appears as soon as the fetch is in, and the 60 s pause keeps it
  // there.
  auto next = plan_of({Leg({{0, 0}, {0.001, 0}}, {60, 60}, true, 1)}, "random");
  engine.start_plan(next);
  pass();
  // The first gate is still closed here, so this can only come true if the second fetch does not
  // queue behind the first.
  run_until(io, [&] { return state().current_lat == 0.001; }, std::chrono::seconds(5));
  EXPECT_EQ(state().plan, next);
  // The dropped plan's fetch runs on its own thread and may only now reach the router;
  // it is asked once, never again.
  run_until(io, [&] { return hanging->asked >= 1; }, std::chrono::seconds(5));
  EXPECT_EQ(hanging->asked, 1);
}

// Where the engine's positions go, as the device manager takes them.
struct RecordingSink : PositionSink {
  std::vector<std::pair<Point, std::uint64_t>> offers;
  void offer(const Point& p, std::uint64_t seq) override { offers.emplace_back(p, seq); }
};

// Each pass that moves hands the new position on, numbered, and never waits for a phone;
// a pass that does not move hands nothing, and after a stop nothing follows.
TEST(LoopOffers, EachMoveIsOfferedNumberedAndNothingFollowsAStop) {
  ManualClock clock;
  FunctionRandom random{[](double lo, double hi) { return (lo + hi) / 2; }};
  asio::io_context io;
  CooldownTracker cooldown{clock};
  RecordingSink sink;
  tests::WorkerPools workers;
  LocationEngine engine{io, cooldown, workers.engine(), {.clock = &clock, .random = &random, .sink = &sink}};
  Access::state(engine).humanize_jitter = false;
  engine.set_speed(36);
  engine.start_plan(std::make_shared<ScriptedPlan>(std::vector<Leg>{Leg({{0, 0}, {0, 1}})}));
  auto pass = [&] {
    clock.advance(0.1);
    Access::loop_pass(engine);
    // Runs what the pass has queued on io, so that its offer is in before the counts below.
    drain(io);
  };
  for (int i = 0; i < 5; ++i) pass();
  ASSERT_EQ(sink.offers.size(), 5u);
  // The numbers start at 1 and have no gaps.
  for (std::size_t i = 0; i < sink.offers.size(); ++i) EXPECT_EQ(sink.offers[i].second, i + 1);
  EXPECT_EQ(sink.offers.back().first.lon, Access::state(engine).current_lon);
  EXPECT_EQ(engine.newest_seq(), 5u);

  engine.pause_route();
  pass();
  EXPECT_EQ(sink.offers.size(), 5u);
  // Resumes before the stop, so that the quiet passes below are due to the stop and not to a
  // pause.
  engine.pause_route();
  run_task(io, engine.stop_all_movement());
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(sink.offers.size(), 5u);
  EXPECT_EQ(engine.mode(), EngineMode::idle);
}
