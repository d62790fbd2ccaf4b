/*
 * Exercises how the location engine gets a position to the selected device, using mock devices in
 * place of real ones. A test registers a device, selects it, runs an engine coroutine to its end
 * on the fixture's io context, and then compares three things: the events the mock recorded, its
 * session and tunnel counters, and the captured log text. The cases follow a connection through
 * its life: route chosen by version, set-up, reuse, replacement after a failure, release, and the
 * clear that restores the real position.
 */
#include <gtest/gtest.h>

#include "support/mock_devices.h"
#include "support/run_loop.h"
#include "support/selected_device.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/base/logging.h"
#include "velorin/core/movement/location_engine.h"

using namespace velorin;
using velorin::tests::MockDevices;
using velorin::tests::run_task;
using Access = velorin::LocationEngineTestAccess;

namespace {

// Both methods take the same lock, so a snapshot from messages() is consistent even if a record
// arrives from another thread at that moment.
struct Capture : log::Sink {
  std::mutex m;
  std::vector<log::Record> records;
  void write(const log::Record& r) override {
    std::lock_guard lock(m);
    records.push_back(r);
  }
  // Each record becomes the level name, a space and the text, which is why the expected strings
  // below start with INFO, DEBUG or WARNING.
  std::vector<std::string> messages() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
    return out;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  // The members, engine included, are already built when this body runs, so nothing logged during
  // their construction is captured. Debug level is needed because some tests look for DEBUG
  // messages.
  TransportTest() {
    log::add_sink(capture);
    log::set_level(log::Level::Debug);
  }
  // The body runs before the members are destroyed, so the sink is gone by the time the engine is
  // torn down. The level goes back to Info for the tests that follow in the same process.
  ~TransportTest() override {
    log::remove_sink(capture);
    log::set_level(log::Level::Info);
  }
  // Drives the engine's internal send to completion on this thread and returns its answer: true
  // when the position was delivered.
  bool send(double lat, double lon) { return run_task(io, Access::send_to_device(engine, lat, lon)); }
  void select(const std::string& udid) { selected.select(engine, udid); }
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  ManualClock clock;
  asio::io_context io;
  CooldownTracker cooldown{clock};
  std::shared_ptr<MockDevices> devices = std::make_shared<MockDevices>();
  tests::SelectedDevice selected;
  tests::WorkerPools workers;
  // Kept last because it refers to the members above: they are built before it and destroyed after
  // it.
  LocationEngine engine{io, cooldown, workers.engine(),
                        {.clock = &clock, .random = nullptr, .devices = devices, .selection = &selected}};
};

}  // namespace

// With no device selected a send answers false and a teleport reports no delivery, and neither
// logs a line even at Debug level.
TEST_F(TransportTest, PreviewSendsNothingAndLogsNothing) {
  EXPECT_FALSE(send(1, 2));
  EXPECT_FALSE(run_task(io, engine.teleport(1, 2)).device_delivered);
  EXPECT_TRUE(capture->messages().empty());
}

// From 17.4 up the route is dvt. A missing version takes the legacy route and is logged as 15.0,
// while one that is not a number, "beta.1", takes it too but is logged as given.
TEST_F(TransportTest, TheVersionPicksTheRoute) {
  struct Case {
    std::optional<std::string> version;
    std::string route;
    std::string logged;
  } cases[] = {
      {"16.7.2", "legacy", "INFO [iOS 16.7.2] Injected location (1.000000, 2.000000)"},
      {"17.4", "dvt", "INFO [iOS 17.4 DVT] Location (1.000000, 2.000000) successfully injected!"},
      {"26.1", "dvt", "INFO [iOS 26.1 DVT] Location (1.000000, 2.000000) successfully injected!"},
      {"27.0", "dvt", "INFO [iOS 27.0 DVT] Location (1.000000, 2.000000) successfully injected!"},
      {std::nullopt, "legacy", "INFO [iOS 15.0] Injected location (1.000000, 2.000000)"},
      {"beta.1", "legacy", "INFO [iOS beta.1] Injected location (1.000000, 2.000000)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new udid for each case (U0, U1 and so on) keeps a connection opened for an earlier case
    // from serving this one.
    std::string udid = "U" + std::to_string(n++);
    devices->add_device({.udid = udid, .version = c.version});
    select(udid);
    // Dropping the earlier records ties the last message to this case's send.
    capture->records.clear();
    EXPECT_TRUE(send(1, 2));
    auto events = devices->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().udid, udid);
    EXPECT_EQ(events.back().route, c.route) << udid;
    EXPECT_EQ(capture->messages().back(), c.logged);
  }
}

TEST_F(TransportTest, IOS17BeforeCoreDeviceProxyIsNotSupportedAndNoTunnelIsTried) {
  for (const char* version : {"17.0", "17.3.1"}) {
    const std::string udid = std::string("old-") + version;
    devices->add_device({.udid = udid, .version = version});
    select(udid);
    EXPECT_FALSE(send(1, 2));
    EXPECT_EQ(capture->messages().back(), "WARNING Failed to inject location to iOS device " + udid +
                                              ": Location simulation on iOS 17.0 to 17.3 is not supported. Update "
                                              "the iPhone to iOS 17.4 or later.");
  }
  // Checked after the loop, so it covers both versions: the refusal comes from the version alone,
  // before a tunnel is asked for.
  EXPECT_EQ(devices->tunnels(), 0);
}

TEST_F(TransportTest, LaterSendsReuseTheOpenConnection) {
  devices->add_device({.udid = "A", .version = "17.4"});
  select("A");
  // Five sends, from (0, 0) to (4, 4), must give five events but only one session and one tunnel.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(send(i, i));
  EXPECT_EQ(devices->lockdown_sessions(), 1);
  EXPECT_EQ(devices->tunnels(), 1);
  EXPECT_EQ(devices->events().size(), 5u);
}

TEST_F(TransportTest, AnOlderDeviceWithoutTheServiceFallsBackToTheTunnelInTheSameSend) {
  devices->add_device({.udid = "A", .version = "16.1"});
  // By its version 16.1 belongs on the legacy route; this switch makes that service fail, so only
  // the tunnel can deliver.
  devices->legacy_unavailable = true;
  select("A");
  EXPECT_TRUE(send(1, 2));
  EXPECT_EQ(devices->events().back().route, "dvt");
  auto msgs = capture->messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "DEBUG Legacy location service unavailable: InvalidService"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "INFO [iOS 16.1] Establishing Userspace RSD Tunnel for DVT Location Simulation..."),
            msgs.end());
}

TEST_F(TransportTest, AHiccupOnTheOpenConnectionIsFollowedByANewSetUpInTheSameSend) {
  for (std::string version : {"17.5", "16.4"}) {
    devices->add_device({.udid = version, .version = version});
    select(version);
    ASSERT_TRUE(send(1, 1));
    // Read after the first send, since the second pass of the loop starts with the sessions of the
    // first already counted.
    int sessions = devices->lockdown_sessions();
    // Exactly one set fails, the one on the open connection, so the set on the new connection
    // succeeds and the caller still gets true.
    devices->fail_next_sets = 1;
    EXPECT_TRUE(send(2, 2));
    EXPECT_EQ(devices->lockdown_sessions(), sessions + 1);
    EXPECT_EQ(devices->events().back().lat, 2.0);
    std::string prefix = version == "17.5" ? "DEBUG [iOS 17+ DVT] Active session hiccup: " : "DEBUG [iOS Legacy] Active session hiccup: ";
    auto msgs = capture->messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), prefix + "connection reset by device, resetting..."), msgs.end()) << version;
  }
}

TEST_F(TransportTest, AFailedSetUpWarnsReleasesAndAnswersFalse) {
  devices->add_device({.udid = "L", .version = "17.4", .locked = true});
  select("L");
  EXPECT_FALSE(send(1, 1));
  EXPECT_EQ(capture->messages().back(),
            "WARNING Failed to inject location to iOS device L: Could not connect to lockdownd: PasswordProtected");
  // A failed set-up must leave no connection in the engine's state, or a later send would try to
  // reuse it.
  EXPECT_FALSE(Access::state(engine).location);
  devices->add_device({.udid = "T", .version = "17.4"});
  devices->tunnel_unavailable = true;
  select("T");
  EXPECT_FALSE(send(1, 1));
  EXPECT_EQ(capture->messages().back(), "WARNING Failed to inject location to iOS device T: tunnel refused");
}

TEST_F(TransportTest, SelectingAnotherDeviceReleasesAndTheNextSendOpensItsOwn) {
  devices->add_device({.udid = "A", .version = "16.0"});
  devices->add_device({.udid = "B", .version = "16.0"});
  select("A");
  send(1, 1);
  select("B");
  // The release happens on selection itself, before any further send. The second send then opens
  // B's own session, which makes two in all.
  EXPECT_FALSE(Access::state(engine).location);
  send(2, 2);
  EXPECT_EQ(devices->events().back().udid, "B");
  EXPECT_EQ(devices->lockdown_sessions(), 2);
}

TEST_F(TransportTest, RestoreClearsOverTheOpenConnectionOrANewOne) {
  devices->add_device({.udid = "A", .version = "17.5"});
  select("A");
  run_task(io, engine.teleport(1, 1));
  int notified = 0;
  // Added after the teleport, so the count of 2 at the end comes from the two restores alone.
  engine.add_listener([&](const EngineStatus&) { ++notified; });
  EXPECT_EQ(run_task(io, engine.restore_device_gps()).outcome, RestoreResult::Outcome::cleared);
  EXPECT_EQ(devices->lockdown_sessions(), 1);  // the open connection served
  // Nothing is open now, as after another run's teleport: the device is cleared all the same.
  EXPECT_EQ(run_task(io, engine.restore_device_gps()).outcome, RestoreResult::Outcome::cleared);
  EXPECT_EQ(devices->lockdown_sessions(), 2);
  auto events = devices->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.clear; }), 2);
  EXPECT_TRUE(events.back().clear);
  EXPECT_FALSE(Access::state(engine).location);  // released after each
  EXPECT_EQ(engine.mode(), EngineMode::idle);
  EXPECT_EQ(notified, 2);
  auto msgs = capture->messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "INFO [iOS 17+ DVT] Restored real hardware GPS."), 2);
}

TEST_F(TransportTest, RestoreSaysWhetherTheDeviceGotTheClear) {
  // `failing_clears` is how many clears the mock refuses in a row, and `clears` how many it then
  // records. With 1 the open connection fails and a new one succeeds; with 2 the new one fails as
  // well, so nothing is recorded.
  struct Case {
    const char* label;
    int failing_clears;
    bool locked;
    RestoreResult::Outcome outcome;
    int clears;
  } cases[] = {
      {"the open connection has gone: a new one clears", 1, false, RestoreResult::Outcome::cleared, 1},
      {"no connection can be had", 1, true, RestoreResult::Outcome::not_cleared, 0},
      {"both connections fail", 2, false, RestoreResult::Outcome::not_cleared, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string udid = "R" + std::to_string(n++);
    devices->add_device({.udid = udid, .version = "16.2"});
    select(udid);
    ASSERT_TRUE(send(1, 1));
    // Swapping the device for a locked one leaves the open connection to be tried first, but a new
    // one cannot be set up.
    if (c.locked) {  // locked after the position was set
      devices->remove_device(udid);
      devices->add_device({.udid = udid, .version = "16.2", .locked = true});
    }
    devices->fail_next_clears = c.failing_clears;
    capture->records.clear();
    RestoreResult result = run_task(io, engine.restore_device_gps());
    EXPECT_EQ(result.outcome, c.outcome);
    auto events = devices->events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](auto& e) { return e.clear && e.udid == udid; }),
              c.clears);
    auto msgs = capture->messages();
    // Expected in all three cases, even the one that ends as cleared, because the clear on the
    // open connection fails first each time.
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "WARNING Failed to clear legacy location: connection reset by device"),
              msgs.end());
    if (c.outcome == RestoreResult::Outcome::not_cleared) {
      EXPECT_FALSE(result.reason.empty());
      EXPECT_EQ(msgs.back(), "WARNING Failed to restore the real location of iOS device " + udid + ": " + result.reason);
    }
    // A count that was not used up must not fail a clear in the next case.
    devices->fail_next_clears = 0;
  }
  selected.select(engine, std::nullopt);
  EXPECT_EQ(run_task(io, engine.restore_device_gps()).outcome, RestoreResult::Outcome::no_device);
}

TEST_F(TransportTest, RestoreWaitsForASendInFlightSoItsSetNeverLandsAfterTheClear) {
  devices->add_device({.udid = "A", .version = "16.0"});
  select("A");
  send(1, 1);
  // With the gate closed the next set is held inside the mock, which keeps the send in flight for
  // as long as the test needs.
  devices->close_gate();
  auto pending = asio::co_spawn(io, Access::send_to_device(engine, 2, 2), asio::use_future);
  // The restore may start only once the send has reached the device; otherwise the order checked
  // below would prove nothing.
  tests::run_until(io, [&] { return devices->waiting() == 1; });
  auto restored = asio::co_spawn(io, engine.restore_device_gps(), asio::use_future);
  // Lets the restore run as far as it can while the send is held. If it did not wait, its clear
  // would get ahead of the set here.
  tests::drain(io);
  devices->open_gate();
  tests::run_until(io, [&] { return restored.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto events = devices->events();
  // The events are the first set, the held set and the clear, in that order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].lat, 2.0);
  EXPECT_TRUE(events[2].clear);
}
