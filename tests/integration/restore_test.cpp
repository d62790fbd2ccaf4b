// Giving the phone its real location back, through the whole backend with our device
// client against the fake iPhone, on both routes (the simulate-location service before
// iOS 17, the tunnel from iOS 17): the clear reaches the phone whatever this run holds
// open (nothing, or a connection the phone has dropped), nothing follows it, a slow phone
// is never left behind, and a clear that cannot be delivered is said so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "support/eventually.h"
#include "support/fake_iphone_fixture.h"
#include "support/log_capture.h"
#include "support/test_backend.h"

namespace velorin {
namespace {

using fake_iphone::LocationEvent;
using namespace std::chrono_literals;
using tests::eventually;

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";

class RestoreTest : public tests::FakeIphoneTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override { t.reset(); }

  bool tunnel_route() const { return std::string(GetParam()) >= "17"; }

  void start(fake_iphone::Faults faults = {}) {
    auto config = phone(kUdid, "Test phone", tunnel_route() ? "iPhone15,3" : "iPhone14,5", GetParam());
    config.faults = std::move(faults);
    fake.attach(config);
    t = std::make_unique<tests::TestBackend>(Backend::Options{.devices = services, .poll_interval_s = 0.1});
    ASSERT_TRUE(eventually([&] { return status()["active_device_id"] == kUdid; }));
  }
  json status() { return t->backend->status_record(); }
  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    json reply = t->call(method, path, body);
    EXPECT_EQ(reply["status"], 200) << method << " " << path << ": " << reply;
    return reply["data"];
  }
  std::vector<LocationEvent> events() { return fake.journal().events_for(kUdid); }
  // Connections made to the device for its location: simulate-location services started
  // before iOS 17, tunnels from iOS 17.
  size_t connections() {
    return tunnel_route() ? ios17.device(kUdid).counters().tunnels_opened
                          : static_cast<size_t>(fake.counters().services_started("com.apple.dt.simulatelocation", kUdid));
  }
  // The phone hangs up the connection that carried the teleport's set.
  void drop_connection() {
    if (tunnel_route()) {
      ios17.device(kUdid).drop_tunnels();
      ASSERT_TRUE(ios17.device(kUdid).wait_for([](const auto& c) { return c.tunnels_open == 0; }, 10s));
    } else {
      std::this_thread::sleep_for(300ms);  // the hang-up after the first set reaches us
    }
  }
  fake_iphone::Faults legacy_drop() {
    fake_iphone::Faults faults;
    if (!tunnel_route()) faults.drop_after_sets = 1;
    return faults;
  }
  // A straight two-stop route of about 1.1 km at 360 km/h.
  void start_route() {
    call("POST", "/api/settings", {{"speed_kmh", 360}});
    call("POST", "/api/route/start",
         {{"waypoints", json::array({{{"lat", 48.85}, {"lon", 2.35}}, {{"lat", 48.86}, {"lon", 2.35}}})},
          {"roads", false}});
  }
  // Events after the first clear of the journal.
  static size_t sets_after_the_clear(const std::vector<LocationEvent>& seen) {
    auto clear = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.kind == LocationEvent::Kind::clear; });
    return static_cast<size_t>(std::count_if(clear, seen.end(), [](const auto& e) { return e.kind == LocationEvent::Kind::set; }));
  }

  fake_iphone::ios17::Ios17Support ios17{fake};
  tests::LogCapture log;
  std::unique_ptr<tests::TestBackend> t;
};

INSTANTIATE_TEST_SUITE_P(Routes, RestoreTest, ::testing::Values("16.7.2", "17.4"));

// As after a teleport made by an earlier run, or by a window that has gone.
TEST_P(RestoreTest, StopClearsThePhoneThisRunNeverSentTo) {
  start();
  EXPECT_EQ(call("POST", "/api/stop")["message"], "Real location restored");
  ASSERT_TRUE(fake.journal().wait_for_count(1, 5s));
  EXPECT_EQ(events().at(0).kind, LocationEvent::Kind::clear);
}

TEST_P(RestoreTest, StopAfterTheConnectionDroppedClearsOverANewOne) {
  start(legacy_drop());
  EXPECT_EQ(call("POST", "/api/teleport", {{"lat", 35.6586}, {"lon", 139.7454}})["device_delivered"], true);
  ASSERT_TRUE(fake.journal().wait_for_count(1, 5s));
  drop_connection();

  EXPECT_EQ(call("POST", "/api/stop")["message"], "Real location restored");
  ASSERT_TRUE(fake.journal().wait_for_count(2, 5s));
  EXPECT_EQ(events().back().kind, LocationEvent::Kind::clear);
  EXPECT_EQ(connections(), 2u);
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::StartsWith("WARNING velorin.location_engine: Failed to clear ")));
}

TEST_P(RestoreTest, AClearThatCannotBeDeliveredIsSaidSo) {
  start(legacy_drop());
  call("POST", "/api/teleport", {{"lat", 35.6586}, {"lon", 139.7454}});
  ASSERT_TRUE(fake.journal().wait_for_count(1, 5s));
  drop_connection();
  fake.set_trust(kUdid, fake_iphone::TrustState::locked);

  json reply = t->call("POST", "/api/stop");
  EXPECT_EQ(reply["status"], 503);
  EXPECT_EQ(reply["data"]["detail"],
            "The device did not get its real location back. Check that it is connected, unlocked and trusted, then "
            "restore again.");
  EXPECT_EQ(reply["data"]["device_cleared"], false);
  EXPECT_EQ(reply["data"]["reason"], "Unlock your iPhone.");
  EXPECT_THAT(reply["data"]["reason_detail"].get<std::string>(), ::testing::HasSubstr("PasswordProtected"));
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::StartsWith(
                               std::string("WARNING velorin.location_engine: Failed to restore the real location of "
                                           "iOS device ") + kUdid)));
  EXPECT_EQ(events().size(), 1u);
}

// The movement goes on while a set is under way; the restore waits for that set, and the
// position of the movement meanwhile never follows the clear.
TEST_P(RestoreTest, NothingFollowsTheClearOfARouteStopped) {
  fake_iphone::Faults faults;
  faults.set_delay = 150ms;  // longer than a pass: the route moves while each set is under way
  start(faults);
  start_route();
  std::this_thread::sleep_for(300ms);
  call("POST", "/api/stop");
  std::this_thread::sleep_for(600ms);  // what would follow has had time to arrive
  auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().kind, LocationEvent::Kind::clear);
  EXPECT_EQ(sets_after_the_clear(seen), 0u);
}

// A phone that takes 300 ms per position is sent one position at a time, so when the
// route stops it has no backlog to replay: the clear lands right after the reply.
TEST_P(RestoreTest, ASlowPhoneIsNeverLeftBehind) {
  fake_iphone::Faults faults;
  faults.set_delay = 300ms;
  start(faults);
  start_route();
  std::this_thread::sleep_for(1500ms);
  call("POST", "/api/stop");
  const auto replied = std::chrono::system_clock::now();
  ASSERT_TRUE(fake.journal().wait_until(
      [&](const std::vector<LocationEvent>& all) {
        return std::any_of(all.begin(), all.end(), [](const auto& e) { return e.kind == LocationEvent::Kind::clear; });
      },
      10s));
  auto seen = events();
  auto clear = std::find_if(seen.begin(), seen.end(), [](const auto& e) { return e.kind == LocationEvent::Kind::clear; });
  EXPECT_LT(clear->time - replied, 1s);
  EXPECT_EQ(sets_after_the_clear(seen), 0u);
}

}  // namespace
}  // namespace velorin
