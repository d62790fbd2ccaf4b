// One phone's feed on devices with iOS 17 or later, our tunnel client
// against the fake iPhone's device side: CoreDeviceProxy, discovery, the developer tools
// location channel kept across sends, a dropped tunnel replaced within one send, restore
// over the open channel, and the failures a user meets (no developer image, a refused
// channel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "support/fake_iphone_fixture.h"
#include "support/log_capture.h"
#include "support/feed_driver.h"

namespace velorin {
namespace {

using fake_iphone::LocationEvent;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kUdid = "00008120-001A2B3C4D5E6F70";
constexpr const char* kDvtService = "com.apple.instruments.dtservicehub";

class Ios17TransportTest : public tests::FakeIphoneTest {
 protected:
  bool send(double lat, double lon) { return driver.send(lat, lon); }
  void select(const std::string& udid) { driver.select(udid); }
  bool restore() { return driver.restore().cleared; }
  std::vector<LocationEvent> events() { return fake.journal().events_for(kUdid); }
  bool wait_for_events(size_t n) { return wait_for_events_of(kUdid, n); }
  fake_iphone::ios17::CoreDeviceProxyCounters tunnel() { return ios17.device(kUdid).counters(); }
  void attach(const std::string& version, nlohmann::json tunnel_settings = nlohmann::json::object(),
              fake_iphone::Faults faults = {}) {
    auto config = phone(kUdid, "Work phone", "iPhone15,3", version);
    config.service_settings = {{fake_iphone::ios17::tunnel_settings_key, tunnel_settings}};
    config.faults = faults;
    fake.attach(config);
    select(kUdid);
  }

  // Offered to every version, so an older device whose legacy service is refused can
  // take the tunnel as some do.
  fake_iphone::ios17::Ios17Support ios17{fake, {.minimum_major_version = 0}};
  tests::LogCapture log;
  tests::FeedDriver driver{services};
};

TEST_F(Ios17TransportTest, TunnelRouteSetsThroughTheDeveloperToolsChannelAndKeepsItOpen) {
  attach("17.5");
  EXPECT_TRUE(send(48.8583701, 2.2944813));
  EXPECT_EQ(driver.last_delivery()->outcome, Delivery::Outcome::delivered);  // the channel answers each one
  EXPECT_TRUE(send(48.8584, 2.2945));
  EXPECT_TRUE(send(-33.8568, 151.2153));
  ASSERT_TRUE(wait_for_events(3));

  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].service, kDvtService);
  EXPECT_EQ(seen[0].kind, LocationEvent::Kind::set);
  EXPECT_DOUBLE_EQ(seen[0].latitude, 48.8583701);
  EXPECT_DOUBLE_EQ(seen[0].longitude, 2.2944813);
  EXPECT_DOUBLE_EQ(seen[2].latitude, -33.8568);
  EXPECT_DOUBLE_EQ(seen[2].longitude, 151.2153);
  // One lockdown session (the version and the tunnel service) and one tunnel for all three.
  EXPECT_EQ(fake.counters().sessions_started(kUdid), 1);
  EXPECT_EQ(tunnel().tunnels_opened, 1u);
  EXPECT_EQ(tunnel().location_channels_opened, 1u);
  EXPECT_EQ(tunnel().protocol_errors, 0u) << tunnel().last_error;
  EXPECT_THAT(log.lines(), Contains("INFO velorin.location_engine: [iOS 17.5] Establishing Userspace RSD Tunnel "
                                    "for DVT Location Simulation..."));
  EXPECT_THAT(log.lines(), Contains("INFO velorin.location_engine: [iOS 17.5 DVT] Location (48.858370, 2.294481) "
                                    "successfully injected!"));
}

TEST_F(Ios17TransportTest, DroppedTunnelIsSetUpAgainWithinTheSameSend) {
  attach("17.4");
  ASSERT_TRUE(send(10.0, 20.0));
  ASSERT_TRUE(wait_for_events(1));
  ios17.device(kUdid).drop_tunnels();
  ASSERT_TRUE(ios17.device(kUdid).wait_for([](const auto& c) { return c.tunnels_open == 0; },
                                           std::chrono::seconds(10)));

  // A set written into a tunnel that is still closing may be lost; the first send that
  // meets the closed tunnel builds a new chain and still delivers its position.
  double lat = 10.0;
  for (int i = 0; i < 20 && tunnel().tunnels_opened < 2; ++i) {
    lat += 0.001;
    EXPECT_TRUE(send(lat, 20.0));
  }
  ASSERT_EQ(tunnel().tunnels_opened, 2u);
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_DOUBLE_EQ(events().back().latitude, lat);
  EXPECT_TRUE(log.contains("[iOS 17+ DVT] Active session hiccup: "));
  EXPECT_FALSE(log.contains("Failed to inject location"));
}

TEST_F(Ios17TransportTest, RestoreClearsOverTheOpenChannelAndReleasesTheChain) {
  attach("18.1");
  ASSERT_TRUE(send(1.5, 2.5));
  restore();
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_EQ(events()[1].kind, LocationEvent::Kind::clear);
  EXPECT_EQ(events()[1].service, kDvtService);
  EXPECT_THAT(log.lines(), Contains("INFO velorin.location_engine: [iOS 17+ DVT] Restored real hardware GPS."));
  EXPECT_TRUE(ios17.device(kUdid).wait_for([](const auto& c) { return c.tunnels_open == 0; },
                                           std::chrono::seconds(10)));
  restore();  // nothing open: a new tunnel carries the clear
  ASSERT_TRUE(send(3.0, 4.0));
  ASSERT_TRUE(wait_for_events(4));
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(events()[2].kind, LocationEvent::Kind::clear);
  EXPECT_EQ(tunnel().tunnels_opened, 3u);
}

TEST_F(Ios17TransportTest, OlderDeviceWithoutTheLegacyServiceTakesTheTunnel) {
  auto config = phone(kUdid, "Old phone", "iPhone13,2", "16.7.2");
  config.faults.refused_services["com.apple.dt.simulatelocation"] = "InvalidService";
  fake.attach(config);
  select(kUdid);
  EXPECT_TRUE(send(5.0, 6.0));
  ASSERT_TRUE(wait_for_events(1));
  EXPECT_EQ(events()[0].service, kDvtService);
  EXPECT_TRUE(log.contains("Legacy location service unavailable: "));
  EXPECT_THAT(log.lines(), Contains("INFO velorin.location_engine: [iOS 16.7.2] Establishing Userspace RSD Tunnel "
                                    "for DVT Location Simulation..."));
}

TEST_F(Ios17TransportTest, FailuresOfTheChainAreReportedWithTheirReasonAndReleaseEverything) {
  struct Case {
    const char* label;
    nlohmann::json settings;
    const char* reason;
  };
  const Case cases[] = {
      {"no developer image", {{"developer_image_mounted", false}}, "developer disk image"},
      {"refused channel", {{"refuse_location_channel", true}}, "the device refused"},
  };
  attach("17.5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake.configure(kUdid, [&](fake_iphone::DeviceConfig& config) {
      config.service_settings = {{fake_iphone::ios17::tunnel_settings_key, c.settings}};
    });
    const size_t before = log.lines().size();
    EXPECT_FALSE(send(1.0, 2.0));
    EXPECT_TRUE(events().empty());
    const std::vector<std::string> lines = log.lines();
    auto failure = std::find_if(lines.begin() + static_cast<long>(before), lines.end(), [](const std::string& line) {
      return line.rfind("WARNING velorin.location_engine: Failed to inject location to iOS device ", 0) == 0;
    });
    ASSERT_NE(failure, lines.end());
    EXPECT_THAT(*failure, HasSubstr(c.reason));
    EXPECT_TRUE(ios17.device(kUdid).wait_for([](const auto& k) { return k.tunnels_open == 0; },
                                             std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace velorin
