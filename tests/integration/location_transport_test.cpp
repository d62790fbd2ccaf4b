// One phone's feed with our device client against the fake iPhone: the
// simulate-location route before iOS 17, the session kept across sends, a dropped
// connection replaced within one send, restore, and the iOS 17 route's failure where the device offers no tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_iphone_fixture.h"
#include "support/log_capture.h"
#include "support/feed_driver.h"

namespace velorin {
namespace {

using fake_iphone::LocationEvent;

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F60";
constexpr const char* kSimulateLocation = "com.apple.dt.simulatelocation";

class LocationTransportTest : public tests::FakeIphoneTest {
 protected:
  bool send(double lat, double lon) { return driver.send(lat, lon); }
  void select(const std::string& udid) { driver.select(udid); }
  bool restore() { return driver.restore().cleared; }
  std::vector<LocationEvent> events() { return fake.journal().events_for(kUdid); }
  bool wait_for_events(size_t n) { return wait_for_events_of(kUdid, n); }
  int sessions() { return fake.counters().sessions_started(kUdid); }
  int services_started() { return fake.counters().services_started(kSimulateLocation, kUdid); }

  tests::LogCapture log;
  tests::FeedDriver driver{services};
};

TEST_F(LocationTransportTest, LegacyRouteKeepsOneSessionForEveryLaterSend) {
  fake.attach(phone(kUdid, "Old phone", "iPhone13,2", "16.7.2"));
  select(kUdid);

  EXPECT_TRUE(send(48.8583701, 2.2944813));
  EXPECT_EQ(driver.last_delivery()->outcome, Delivery::Outcome::sent);  // the service answers nothing
  EXPECT_TRUE(send(48.8584, 2.2945));
  EXPECT_TRUE(send(48.8585, 2.2946));
  ASSERT_TRUE(wait_for_events(3));

  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, LocationEvent::Kind::set);
  EXPECT_EQ(seen[0].latitude_text, "48.8583701");
  EXPECT_EQ(seen[0].longitude_text, "2.2944813");
  EXPECT_EQ(seen[0].service, kSimulateLocation);
  EXPECT_DOUBLE_EQ(seen[2].latitude, 48.8585);
  EXPECT_DOUBLE_EQ(seen[2].longitude, 2.2946);
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(services_started(), 1);
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO velorin.location_engine: [iOS 16.7.2] Injected location "
                                               "(48.858370, 2.294481)"));
}

TEST_F(LocationTransportTest, DroppedServiceIsSetUpAgainWithinTheSameSend) {
  auto config = phone(kUdid, "Old phone", "iPhone13,2", "16.7.2");
  config.faults.drop_after_sets = 1;  // the device hangs up after the first set
  fake.attach(config);
  select(kUdid);
  ASSERT_TRUE(send(10.0, 20.0));
  ASSERT_TRUE(wait_for_events(1));

  // A set written while the device is still closing is lost on the way (the service
  // never answers); the first send that meets the closed connection sets up a new one
  // and still delivers its position.
  // Sends are paced like a moving route's so the device's hang-up has time to reach us.
  double lat = 10.0;
  for (int i = 0; i < 100 && sessions() < 2; ++i) {
    lat += 0.001;
    EXPECT_TRUE(send(lat, 20.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sessions(), 2);
  EXPECT_EQ(services_started(), 2);
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_DOUBLE_EQ(events().back().latitude, lat);
  EXPECT_TRUE(log.contains("[iOS Legacy] Active session hiccup: "));
  EXPECT_FALSE(log.contains("Failed to inject location"));
}

TEST_F(LocationTransportTest, RestoreClearsOverTheOpenSessionThenOverANewOne) {
  fake.attach(phone(kUdid, "Old phone", "iPhone13,2", "16.7.2"));
  select(kUdid);
  ASSERT_TRUE(send(1.5, 2.5));
  ASSERT_TRUE(send(1.6, 2.6));
  EXPECT_TRUE(restore());
  EXPECT_EQ(sessions(), 1);
  restore();  // nothing open any more: a new session carries the clear
  EXPECT_EQ(sessions(), 2);
  ASSERT_TRUE(send(3.0, 4.0));  // a later set shows what came before it
  ASSERT_TRUE(wait_for_events(5));

  auto seen = events();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].kind, LocationEvent::Kind::clear);
  EXPECT_EQ(seen[3].kind, LocationEvent::Kind::clear);
  EXPECT_EQ(seen[4].kind, LocationEvent::Kind::set);
  EXPECT_DOUBLE_EQ(seen[4].latitude, 3.0);
  EXPECT_EQ(sessions(), 3);  // each restore released its session
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO velorin.location_engine: [iOS Legacy] Restored real hardware GPS."));
}

// The simulate-location service never answers: a set is done when the phone has read it,
// so a phone that takes its time is sent one position at a time, never a backlog.
TEST_F(LocationTransportTest, ASlowPhoneIsSentAPositionOnlyWhenItHasTakenTheLastOne) {
  auto config = phone(kUdid, "Old phone", "iPhone13,2", "16.7.2");
  config.faults.set_delay = std::chrono::milliseconds(200);
  fake.attach(config);
  select(kUdid);
  ASSERT_TRUE(send(1.0, 1.0));  // read at once; the phone works on it for 200 ms
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(1.1, 1.1));  // read only when the phone is done with the first
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  EXPECT_GE(events().size(), 1u);
}

TEST_F(LocationTransportTest, RefusedLegacyServiceFallsToTheTunnelRoute) {
  auto config = phone(kUdid, "Old phone", "iPhone13,2", "16.7.2");
  config.faults.refused_services[kSimulateLocation] = "InvalidService";
  fake.attach(config);
  select(kUdid);
  EXPECT_FALSE(send(1.0, 2.0));
  EXPECT_TRUE(log.contains("Legacy location service unavailable: "));
  EXPECT_TRUE(log.contains("InvalidService"));
  // This fake offers no tunnel either: its refusal is the reason given.
  EXPECT_THAT(log.lines(),
              ::testing::Contains(::testing::AllOf(
                  ::testing::StartsWith(std::string("WARNING velorin.location_engine: Failed to inject location to "
                                                    "iOS device ") + kUdid + ": "),
                  ::testing::HasSubstr("CoreDeviceProxy"))));
  EXPECT_TRUE(events().empty());
}

TEST_F(LocationTransportTest, Ios17DeviceTakesTheTunnelRouteOnly) {
  fake.attach(phone(kUdid, "Work phone", "iPhone16,2", "17.4"));
  select(kUdid);
  EXPECT_FALSE(send(1.0, 2.0));
  EXPECT_EQ(services_started(), 0);
  EXPECT_THAT(log.lines(), ::testing::Contains("INFO velorin.location_engine: [iOS 17.4] Establishing Userspace RSD "
                                               "Tunnel for DVT Location Simulation..."));
}

TEST_F(LocationTransportTest, LockedDeviceFailsEverySendUntilItIsBack) {
  auto config = phone(kUdid, "Old phone", "iPhone13,2", "16.7.2");
  config.trust = fake_iphone::TrustState::locked;
  fake.attach(config);
  select(kUdid);
  EXPECT_FALSE(send(1.0, 2.0));
  EXPECT_TRUE(log.contains("PasswordProtected"));
  fake.set_trust(kUdid, fake_iphone::TrustState::trusted);
  EXPECT_TRUE(send(1.1, 2.1));
  ASSERT_TRUE(wait_for_events(1));
  EXPECT_DOUBLE_EQ(events()[0].latitude, 1.1);
}

}  // namespace
}  // namespace velorin
