// The whole backend through the bridge, with our device client against the fake iPhone:
// the poller finds the phone, a teleport reaches it and is saved, a route moves it, the
// phone unplugged mid-route and plugged back, restore, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_iphone/ios17/ios17_support.h"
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

// Three phones chosen at once, against the fake iPhone: each follows the route; one that
// hangs holds up neither the others nor the movement; unplugging one hands its positions to
// no other and it rejoins when plugged in again; a locked phone is told as such and takes
// the newest position within a few seconds of being unlocked, without a click.
class SeveralPhonesTest : public tests::FakeIphoneTest {
 protected:
  static constexpr const char* kA = "00008101-0000000000000A01";
  static constexpr const char* kB = "00008120-0000000000000B02";
  static constexpr const char* kC = "00008101-0000000000000C03";

  void SetUp() override {
    fake.attach(phone(kA, "Phone A", "iPhone14,5", "16.7.2"));
    fake.attach(phone(kB, "Phone B", "iPhone15,3", "17.5"));
    fake.attach(phone(kC, "Phone C", "iPhone14,5", "16.7.2"));
    t = std::make_unique<tests::TestBackend>(Backend::Options{.devices = services, .poll_interval_s = 0.5});
    ASSERT_TRUE(eventually([&] { return t->call("GET", "/api/devices")["data"]["devices"].size() == 3; }));
    ASSERT_EQ(t->call("POST", "/api/devices/select", {{"device_ids", {kA, kB, kC}}})["status"], 200);
  }
  void TearDown() override { t.reset(); }
  size_t sets_of(const std::string& udid) {
    size_t n = 0;
    for (const auto& e : fake.journal().events_for(udid)) n += e.kind == LocationEvent::Kind::set;
    return n;
  }
  json card_of(const std::string& udid) {
    const json status = t->backend->status_record();
    for (const json& d : status["devices"])
      if (d["id"] == udid) return d;
    return nullptr;
  }
  void start_route() {
    t->call("POST", "/api/settings", {{"speed_kmh", 200}, {"humanize", false}});
    t->call("POST", "/api/route/start",
            {{"waypoints", json::array({{{"lat", 48.85}, {"lon", 2.35}}, {{"lat", 48.95}, {"lon", 2.35}}})},
             {"roads", false}});
  }

  fake_iphone::ios17::Ios17Support ios17{fake};
  std::unique_ptr<tests::TestBackend> t;
};

TEST_F(SeveralPhonesTest, EachChosenPhoneFollowsAndNoneHoldsUpAnother) {
  json reply = t->call("POST", "/api/teleport", {{"lat", 1.5}, {"lon", 2.5}})["data"];
  EXPECT_EQ(reply["device_delivered"], true) << reply;
  EXPECT_EQ(reply["device_delivery"], "sent");  // two of the phones are older than iOS 17
  ASSERT_EQ(reply["deliveries"].size(), 3u);
  EXPECT_EQ(reply["deliveries"][1]["outcome"], "delivered");

  // C hangs: each set takes five seconds. A and B keep the route's pace.
  fake.configure(kC, [](fake_iphone::DeviceConfig& c) { c.faults.set_delay = std::chrono::milliseconds(5000); });
  start_route();
  const size_t a0 = sets_of(kA), b0 = sets_of(kB);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(sets_of(kA) - a0, 12u);  // about ten a second while the route moves
  EXPECT_GE(sets_of(kB) - b0, 12u);
  EXPECT_LE(sets_of(kC), 2u);
  fake.configure(kC, [](fake_iphone::DeviceConfig& c) { c.faults.set_delay = std::chrono::milliseconds(0); });

  // Unplugging A hands its positions to nobody; it says so, and rejoins when it is back.
  fake.detach(kA);
  ASSERT_TRUE(eventually([&] { return card_of(kA).is_null(); }));
  const size_t a_gone = sets_of(kA);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sets_of(kA), a_gone);
  EXPECT_EQ(t->backend->status_record()["chosen_device_ids"].size(), 3u);
  fake.attach(phone(kA, "Phone A", "iPhone14,5", "16.7.2"));
  ASSERT_TRUE(eventually([&] { return sets_of(kA) > a_gone; }));

  // Locked: its card says what to do; unlocked, it takes positions again within seconds.
  fake.set_trust(kB, fake_iphone::TrustState::locked);
  ios17.device(kB).drop_tunnels();  // the next set needs a new session, which a locked phone refuses
  ASSERT_TRUE(eventually([&] { return card_of(kB)["readiness"]["message"] == "Unlock your iPhone."; }))
      << card_of(kB);
  EXPECT_THAT(card_of(kB)["readiness"]["detail"].get<std::string>(), ::testing::HasSubstr("PasswordProtected"));
  const size_t b_locked = sets_of(kB);
  fake.set_trust(kB, fake_iphone::TrustState::trusted);
  const auto unlocked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return sets_of(kB) > b_locked; }, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - unlocked, std::chrono::seconds(3));
  EXPECT_EQ(t->backend->status_record()["mode"], "routing");
}

}  // namespace
}  // namespace velorin
