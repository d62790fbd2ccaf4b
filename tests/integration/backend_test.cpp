// The whole backend through the bridge, with our device client against the fake iPhone:
// the poller finds the phone, a teleport reaches it and is saved, a route moves it, the
// phone unplugged mid-route and plugged back, restore, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"
#include "support/fake_iphone_fixture.h"
#include "support/log_capture.h"
#include "support/test_backend.h"
#include "velorin/core/routing/routing.h"
#include "velorin/base/state_file.h"

namespace velorin {
namespace {

using fake_iphone::LocationEvent;
using tests::eventually;

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";


class BackendTest : public tests::FakeIphoneTest {
 protected:
  void SetUp() override {
    fake.attach(phone(kUdid, "Test phone", "iPhone14,5", "16.7.2"));
    t = std::make_unique<tests::TestBackend>(Backend::Options{.devices = services, .poll_interval_s = poll_s});
    ASSERT_TRUE(eventually([&] { return engine_status()["active_device_id"] == kUdid; }));
  }
  void TearDown() override { t.reset(); }

  json engine_status() { return t->backend->status_record(); }
  size_t listed() { return t->call("GET", "/api/devices")["data"]["devices"].size(); }
  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    json reply = t->call(method, path, body);
    EXPECT_EQ(reply["status"], 200) << method << " " << path << ": " << reply;
    return reply["data"];
  }
  std::vector<LocationEvent> events() { return fake.journal().events_for(kUdid); }
  size_t warnings() {
    size_t n = 0;
    for (const auto& line : log.lines())
      n += line.rfind("WARNING velorin.location_engine: Failed to inject location to iOS device ", 0) == 0;
    return n;
  }
  // A straight two-stop route (no road service) of about 1.1 km at 360 km/h.
  void start_route() {
    call("POST", "/api/settings", {{"speed_kmh", 360}});
    call("POST", "/api/route/start",
         {{"waypoints", json::array({{{"lat", 48.85}, {"lon", 2.35}}, {{"lat", 48.86}, {"lon", 2.35}}})},
          {"roads", false}});
  }

  double poll_s = 0.1;
  tests::LogCapture log;
  std::unique_ptr<tests::TestBackend> t;
};

// Polling once a second, as slowly as a user's machine may notice an unplugged phone.
class BackendUnplugTest : public BackendTest {
 protected:
  BackendUnplugTest() { poll_s = 1.0; }
};

// Polling once an hour: only the multiplexer's reports of plugging and unplugging can
// change the list within a test.
class BackendDeviceWatchTest : public BackendTest {
 protected:
  BackendDeviceWatchTest() { poll_s = 3600.0; }
};

TEST_F(BackendTest, TeleportReachesThePhoneAndIsSavedThenStopRestoresIt) {
  json reply = call("POST", "/api/teleport", {{"lat", 35.6586}, {"lon", 139.7454}});
  EXPECT_EQ(reply["device_delivered"], true);
  ASSERT_TRUE(fake.journal().wait_for_count(1, std::chrono::seconds(5)));
  EXPECT_DOUBLE_EQ(events().at(0).latitude, 35.6586);
  auto state = state_file::read();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["last_position"], json({{"lat", 35.6586}, {"lon", 139.7454}}));

  call("POST", "/api/stop");
  ASSERT_TRUE(fake.journal().wait_for_count(2, std::chrono::seconds(5)));
  EXPECT_EQ(events().at(1).kind, LocationEvent::Kind::clear);
}

TEST_F(BackendUnplugTest, RouteMovesThePhoneAndItFollowsThroughAnUnplugging) {
  start_route();
  ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
  // The phone follows the engine within one send.
  ASSERT_TRUE(eventually([&] {
    json s = engine_status();
    auto seen = events();
    return !seen.empty() && std::abs(seen.back().latitude - s["lat"].get<double>()) < 0.0003;
  }));

  // Unplugged: the multiplexer reports it and the poller lists at once; the phone stays
  // chosen, nothing is sent to it and the status says so. The movement goes on.
  fake.detach(kUdid);
  const double lat_at_unplug = engine_status()["lat"].get<double>();
  ASSERT_TRUE(eventually([&] { return listed() == 0; }));
  EXPECT_EQ(engine_status()["active_device_id"], kUdid);
  ASSERT_TRUE(eventually([&] { return engine_status()["delivery"]["state"] == "disconnected"; }));
  EXPECT_EQ(engine_status()["delivery"]["message"],
            "Your iPhone is disconnected. The route goes on on the map; plug it back in to follow it.");
  EXPECT_TRUE(eventually([&] { return engine_status()["lat"].get<double>() > lat_at_unplug; }));
  const size_t warned = warnings();
  EXPECT_LE(warned, 3u);  // a send under way when it went, and none after
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(warnings(), warned);

  // Plugged back: it rejoins at the newest position and follows again.
  const size_t delivered = events().size();
  fake.attach(phone(kUdid, "Test phone", "iPhone14,5", "16.7.2"));
  ASSERT_TRUE(eventually([&] { return events().size() > delivered; }));
  EXPECT_EQ(engine_status()["mode"], "routing");
}

TEST_F(BackendDeviceWatchTest, APhoneUnpluggedAndPluggedInIsSeenWithoutWaitingForThePoll) {
  fake.detach(kUdid);
  ASSERT_TRUE(eventually([&] { return listed() == 0; }));

  fake.attach(phone(kUdid, "Test phone", "iPhone14,5", "16.7.2"));
  ASSERT_TRUE(eventually([&] { return listed() == 1; }));
  json reply = call("POST", "/api/teleport", {{"lat", 35.6586}, {"lon", 139.7454}});
  EXPECT_EQ(reply["device_delivered"], true) << reply;
}

TEST_F(BackendTest, ShutdownAfterATeleportRestoresThePhoneAndSavesThePosition) {
  call("POST", "/api/teleport", {{"lat", -33.8568}, {"lon", 151.2153}});
  ASSERT_TRUE(fake.journal().wait_for_count(1, std::chrono::seconds(5)));
  t->backend->shutdown(true);
  ASSERT_TRUE(fake.journal().wait_for_count(2, std::chrono::seconds(5)));
  EXPECT_EQ(events().back().kind, LocationEvent::Kind::clear);
  EXPECT_EQ((*state_file::read())["last_position"], json({{"lat", -33.8568}, {"lon", 151.2153}}));
}

TEST_F(BackendTest, DevicesEventOncePerChangeOfTheList) {
  auto device_events = [&] {
    size_t n = 0;
    for (const auto& s : t->window.scripts()) n += s.rfind("window.qmOnEvent && window.qmOnEvent(\"devices\", ", 0) == 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return device_events() == 1; }));
  fake.attach(phone("00008110-00000000000000B2", "Second", "iPhone16,2", "17.4"));
  ASSERT_TRUE(eventually([&] { return device_events() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(device_events(), 2u);
  EXPECT_EQ(t->call("GET", "/api/devices")["data"]["devices"].size(), 2u);
}

}  // namespace
}  // namespace velorin
