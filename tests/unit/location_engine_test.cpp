#include <gtest/gtest.h>

#include <cmath>

#include "support/run_loop.h"
#include "support/scripted_plan.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/core/routing/routing.h"
#include "velorin/base/json_text.h"

using namespace velorin;
using velorin::tests::run_task;
using velorin::tests::ScriptedPlan;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    engine.add_listener([this](const json& s) { notified.push_back(s); });
  }
  ManualClock clock;
  FunctionRandom random{[](double lo, double hi) { return (lo + hi) / 2; }};
  asio::io_context io;
  CooldownTracker cooldown{clock};
  LocationEngine engine{io, cooldown, {.clock = &clock, .random = &random, .devices = nullptr}};
  std::vector<json> notified;

  json teleport(double lat, double lon) { return run_task(io, engine.teleport(lat, lon)); }
  std::shared_ptr<ScriptedPlan> two_stop_plan(double pause = 0) {
    return std::make_shared<ScriptedPlan>(std::vector<Leg>{
        Leg({{0, 0}, {0, 0.001}}, {pause, pause}, false, 1),
        Leg({{0, 0.001}, {0, 0.002}}, {0, 0}, false, 2),
    });
  }
};

}  // namespace

TEST_F(EngineTest, FreshStatus) {
  EXPECT_EQ(to_json_text(engine.get_status()),
            R"({"lat": 37.774929, "lon": -122.419416, "heading": 0.0, "speed_kmh": 3.6, "mode": "idle", "is_paused": false, )"
            R"("humanize": true, "active_device_id": null, "route_progress": {"active": false}, "speed_range": null, )"
            R"("route_finished_at": null, "cooldown": {"active": false, "remaining_seconds": 0, "remaining_formatted": "00:00", )"
            R"("required_seconds": 0, "distance_km": 0.0, "progress_percent": 100.0}})");
}

TEST_F(EngineTest, TeleportInPreviewMovesRecordsTheJumpAndNotifies) {
  json first = teleport(48.85, 2.35);
  EXPECT_EQ(first["device_delivered"], false);
  EXPECT_EQ(std::prev(first.end()).key(), "device_delivered");
  EXPECT_EQ(first["mode"], "teleport");
  EXPECT_EQ(first["lat"], 48.85);
  EXPECT_EQ(first["cooldown"]["active"], false);
  json second = teleport(48.86, 2.35);
  EXPECT_EQ(second["cooldown"]["active"], true);
  EXPECT_EQ(second["cooldown"]["required_seconds"], 60);
  EXPECT_EQ(notified.size(), 2u);
  EXPECT_FALSE(notified.back().contains("device_delivered"));
}

TEST_F(EngineTest, TeleportDuringAPlanRemovesThePlanAndKeepsTheRest) {
  engine.start_plan(two_stop_plan(), std::nullopt, std::make_pair(10.0, 20.0));
  engine.set_joystick_vector(1, 0);
  json s = teleport(1, 1);
  EXPECT_EQ(s["route_progress"], (json{{"active", false}}));
  EXPECT_EQ(s["mode"], "teleport");
  EXPECT_EQ(s["speed_range"], json::array({10.0, 20.0}));
  EXPECT_EQ(s["heading"], 90.0);
  EXPECT_FALSE(engine.joystick_active);
}

TEST_F(EngineTest, ANonFiniteTeleportChangesNothing) {
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    json s = teleport(bad, 2.0);
    EXPECT_EQ(s["device_delivered"], false);
    EXPECT_EQ(s["lat"], 37.774929);
    EXPECT_EQ(s["mode"], "idle");
  }
  EXPECT_TRUE(notified.empty());
  EXPECT_FALSE(cooldown.last_coords);
}

TEST_F(EngineTest, JoystickDeadZoneScalingAndHeading) {
  engine.set_joystick_vector(3, 4);
  EXPECT_EQ(engine.mode, "joystick");
  EXPECT_DOUBLE_EQ(engine.joystick_vector.first, 0.6);
  EXPECT_DOUBLE_EQ(engine.joystick_vector.second, 0.8);
  EXPECT_EQ(engine.get_status()["heading"], 36.9);
  engine.set_joystick_vector(0.05, 0);  // length 0.05 is inside the dead zone
  EXPECT_EQ(engine.mode, "idle");
  EXPECT_FALSE(engine.joystick_active);
  EXPECT_EQ(engine.joystick_vector, (std::pair<double, double>{0.0, 0.0}));
  engine.set_joystick_vector(0, -0.5);
  EXPECT_EQ(engine.current_heading, 180.0);
  EXPECT_DOUBLE_EQ(engine.joystick_vector.second, -0.5);

  engine.start_plan(two_stop_plan());
  engine.set_joystick_vector(0, 0);
  EXPECT_EQ(engine.mode, "routing");
  EXPECT_EQ(notified.size(), 5u);
}

TEST_F(EngineTest, PauseAndSkipOnlyActWhenRouting) {
  teleport(1, 1);
  size_t before = notified.size();
  engine.pause_route();
  engine.skip_pause();
  EXPECT_FALSE(engine.is_paused);
  EXPECT_EQ(notified.size(), before);

  engine.start_plan(two_stop_plan());
  engine.pause_route();
  EXPECT_TRUE(engine.is_paused);
  engine.pause_route();
  EXPECT_FALSE(engine.is_paused);

  engine._pause_until = clock.monotonic() + 30;  // waiting at a stop
  engine.skip_pause();
  EXPECT_EQ(engine._pause_until, 0.0);
  engine._apply_leg(Leg({{0, 0}, {0, 1}}));  // now walking a leg
  before = notified.size();
  engine._pause_until = 5;
  engine.skip_pause();
  EXPECT_EQ(engine._pause_until, 5.0);
  EXPECT_EQ(notified.size(), before);
}

TEST_F(EngineTest, SpeedClampsAndRanges) {
  struct Case {
    double in, want;
  } speeds[] = {{200, 150}, {0, 0.5}, {-5, 0.5}, {42, 42}};
  for (auto c : speeds) {
    engine.set_speed(c.in);
    EXPECT_EQ(engine.speed_kmh, c.want) << c.in;
  }
  engine.set_speed_range(std::make_pair(10.0, 2.0));
  EXPECT_EQ(engine.speed_range, std::make_pair(2.0, 10.0));
  EXPECT_EQ(engine.speed_kmh, 6.0);
  engine.set_speed_range(std::make_pair(0.0, 500.0));
  EXPECT_EQ(engine.speed_range, std::make_pair(0.5, 150.0));
  engine.set_speed_range(std::nullopt);
  EXPECT_FALSE(engine.speed_range);
  EXPECT_EQ(engine.speed_kmh, 75.25);

  engine.start_plan(two_stop_plan(), std::nullopt, std::make_pair(3.0, 5.0));
  EXPECT_EQ(engine.get_status()["speed_range"], json::array({3.0, 5.0}));
  engine.start_plan(two_stop_plan());
  EXPECT_EQ(engine.get_status()["speed_range"], nullptr);
}

TEST_F(EngineTest, StartPlanResetsAndMayJumpToTheStart) {
  engine.route_finished_at = 5.0;
  engine.start_plan(two_stop_plan(), Point{10, 20});
  EXPECT_EQ(engine.mode, "routing");
  EXPECT_FALSE(engine.route_finished_at);
  EXPECT_EQ(engine.current_lat, 10);
  EXPECT_TRUE(cooldown.last_coords);
  engine.stop_route();
  EXPECT_EQ(engine.mode, "idle");
  EXPECT_FALSE(engine.plan);
  EXPECT_FALSE(engine.route_finished_at);
}

TEST_F(EngineTest, ListenersInOrderTwiceAndAFailingOneIsSkipped) {
  std::vector<int> calls;
  auto a = engine.add_listener([&](const json&) { calls.push_back(1); });
  engine.add_listener([&](const json&) -> void { throw std::runtime_error("page gone"); });
  engine.add_listener(a);
  engine.set_humanize(false);
  EXPECT_EQ(calls, (std::vector<int>{1, 1}));
  engine.remove_listener(a);
  engine.set_humanize(true);
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 1}));
}

TEST_F(EngineTest, ActiveDeviceChangeReleasesConnections) {
  struct Dummy : ios::LocationSimulation {
    void set(double, double) override {}
    void clear() override {}
  };
  engine.set_active_device("A");
  engine._ios_service = std::make_shared<Dummy>();
  engine.set_active_device("A");
  EXPECT_TRUE(engine._ios_service);
  engine.set_active_device("B");
  EXPECT_FALSE(engine._ios_service);
  EXPECT_EQ(engine.active_device_id, "B");
  EXPECT_TRUE(notified.empty());
}

TEST_F(EngineTest, RouteProgressWhileWalkingAndWaiting) {
  auto plan = two_stop_plan(30);
  engine.current_lat = 0;
  engine.current_lon = 0;
  engine.set_speed(36);  // 10 m/s
  engine.start_plan(plan);
  engine._step_plan(0);  // applies the first leg
  json p = engine.get_status()["route_progress"];
  double leg_m = haversine_m({0, 0}, {0, 0.001});
  EXPECT_EQ(p["kind"], "route");
  EXPECT_EQ(p["stop_index"], 1);
  EXPECT_EQ(p["stops_total"], 3);
  EXPECT_DOUBLE_EQ(p["next_stop_m"].get<double>(), std::round(leg_m * 10) / 10);
  EXPECT_EQ(p["next_stop_eta_s"], 11);
  EXPECT_DOUBLE_EQ(p["remaining_m"].get<double>(), std::round(2 * leg_m * 10) / 10);
  EXPECT_EQ(p["pause_left_s"], 0.0);
  EXPECT_EQ(p["lap"], 1);

  engine._step_plan(1000);  // to the stop; the pause begins
  clock.advance(10.4);
  p = engine.get_status()["route_progress"];
  EXPECT_EQ(p["next_stop_m"], 0.0);
  EXPECT_EQ(p["stop_index"], 1);
  EXPECT_EQ(p["pause_left_s"], 19.6);
  EXPECT_EQ(p["next_stop_eta_s"], 20);
  EXPECT_EQ(p["eta_s"], 31);  // 11.1 m/s of walking plus 19.6 s of pause

  auto endless = std::make_shared<ScriptedPlan>(std::vector<Leg>{}, "random", true);
  engine.start_plan(endless);
  p = engine.get_status()["route_progress"];
  EXPECT_EQ(p["remaining_m"], nullptr);
  EXPECT_EQ(p["eta_s"], nullptr);
  EXPECT_EQ(p["stop_index"], nullptr);
}
