// go-ios (the npm package's binary) against the fake iPhone on iOS 17.5: its userspace
// tunnel agent comes up on the device's CoreDeviceProxy tunnel (gVisor's TCP against
// the fake's), `ios rsd ls` lists the services from discovery, and `ios setlocation`
// sets the location through the developer tools channel and clears it when interrupted.

#include "conformance/go_ios_agent.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/signing_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::LocationEvent;
using fake_iphone::ios17::Ios17Support;
using testing::HasSubstr;
using velorin::tests::GoIosAgent;
using velorin::tests::ProcessResult;
using namespace std::chrono_literals;

const std::string kUdid = "00008110-000A1B2C3D4E5F01";
const std::string kUdidOption = "--udid=" + kUdid;
constexpr char kDvt[] = "com.apple.instruments.dtservicehub";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

class GoIosTunnel : public testing::Test {
 protected:
  void SetUp() override {
    auto binary = velorin::tests::go_ios_binary();
    ASSERT_TRUE(binary) << "go-ios not found in node_modules (npm ci, run by ./test, installs it)";
    agent = std::make_unique<GoIosAgent>(*binary, fake.go_ios_address());
    ASSERT_TRUE(agent->ready());
    fake.attach(phone());
  }

  virtual DeviceConfig phone() const {
    DeviceConfig config;
    config.udid = kUdid;
    config.product_type = "iPhone15,3";
    config.product_version = "17.5";  // go-ios takes the lockdown tunnel after 17.4
    return config;
  }

  void TearDown() override { agent.reset(); }

  // Settings of the device's tunnels, before the agent opens one.
  void tunnel_settings(const nlohmann::json& settings) {
    fake.configure(kUdid, [&](DeviceConfig& config) { config.service_settings = {{"core_device_proxy", settings}}; });
  }

  void start_agent() {
    ASSERT_TRUE(agent->start());
    ASSERT_TRUE(ios17.device(kUdid).wait_for([](const auto& c) { return c.tunnels_open == 1; }, 30s))
        << ios17.device(kUdid).counters().last_error << "\n" << agent->output();
    ASSERT_TRUE(agent->wait_for_tunnel(kUdid, 20s)) << agent->output();
  }

  // The agent forgets its tunnel and opens a new one, whose discovery is read afresh.
  void reopen_tunnel() {
    EXPECT_EQ(agent->forget_tunnel(kUdid), 204);
    int opened = static_cast<int>(ios17.device(kUdid).counters().tunnels_opened);
    ASSERT_TRUE(ios17.device(kUdid).wait_for(
        [&](const auto& c) { return static_cast<int>(c.tunnels_opened) == opened + 1 && c.tunnels_open == 1; }, 30s))
        << agent->output();
    ASSERT_TRUE(agent->wait_for_tunnel(kUdid, 20s)) << agent->output();
  }

  // A personalized image bundle in a folder of the test's own. go-ios 1.2.0 copies the
  // parts' literal EPRO and ESEC and applies no rules: it needs the literals.
  void make_images(fake_iphone::ManifestFlags flags = fake_iphone::ManifestFlags::rules_and_literals) {
    fake_iphone::make_personalized_image_bundle(images.path(), fake_iphone::kDefaultTestImageSize, flags);
  }

  // `ios image mount` of that bundle; go-ios asks Apple's signing server through its
  // proxy, and the fake one is that proxy.
  ProcessResult mount_images(const fake_iphone::SigningServer& signing) {
    return agent->ios({"image", "mount", "--path=" + images.path().string(), kUdidOption,
                       "--proxyurl=" + signing.proxy_url()});
  }

  nlohmann::json rsd_ls() {
    ProcessResult result = agent->ios({"rsd", "ls", kUdidOption});
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    auto services = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(services.is_object()) << result.describe();
    return services;
  }

  FakeIphone fake{{.developer_image_mounted = true}};
  Ios17Support ios17{fake};
  std::unique_ptr<GoIosAgent> agent;
  velorin::tests::TempDir images;
};

TEST_F(GoIosTunnel, RsdLsListsTheServicesFromDiscovery) {
  start_agent();
  auto services = rsd_ls();
  ASSERT_TRUE(services.contains(kDvt)) << services.dump();
  EXPECT_GT(services[kDvt]["Port"].get<int>(), 0);
  EXPECT_TRUE(services.contains("com.apple.mobile.lockdown.remote.trusted"));
  auto counters = ios17.device(kUdid).counters();
  EXPECT_GE(counters.rsd_handshakes, 1u);
  EXPECT_EQ(counters.protocol_errors, 0u) << counters.last_error;
  EXPECT_EQ(fake.counters().services_started(fake_iphone::ios17::core_device_proxy_service, kUdid), 1);
}

TEST_F(GoIosTunnel, SetlocationSetsThroughTheDeveloperToolsChannelAndClearsWhenInterrupted) {
  start_agent();
  auto setlocation = agent->start_ios({"setlocation", kUdidOption, "--lat=48.8584", "--lon=2.2945"});
  ASSERT_TRUE(fake.journal().wait_for_count(1, 30s)) << setlocation->output();
  ASSERT_TRUE(ios17.device(kUdid).wait_for([](const auto& c) { return c.dvt_sets == 1; }, 10s));
  // go-ios starts listening for the interrupt only once it has the device's answer, and
  // shows nothing when it does: give it a moment, as nothing here can tell.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(setlocation->stop(SIGINT, 20s), 0) << setlocation->output();  // it stops the simulation as it exits
  ASSERT_TRUE(fake.journal().wait_for_count(2, 10s)) << setlocation->output();

  auto events = fake.journal().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LocationEvent::Kind::set);
  EXPECT_DOUBLE_EQ(events[0].latitude, 48.8584);
  EXPECT_DOUBLE_EQ(events[0].longitude, 2.2945);
  EXPECT_EQ(events[0].latitude_text, "48.8584");
  EXPECT_EQ(events[0].service, kDvt);
  EXPECT_EQ(events[0].udid, kUdid);
  EXPECT_EQ(events[1].kind, LocationEvent::Kind::clear);
  EXPECT_EQ(events[1].service, kDvt);
  auto counters = ios17.device(kUdid).counters();
  EXPECT_EQ(counters.location_channels_opened, 1u);
  EXPECT_EQ(counters.dvt_sets, 1u);
  EXPECT_EQ(counters.dvt_clears, 1u);
  EXPECT_EQ(counters.protocol_errors, 0u) << counters.last_error;
}

TEST_F(GoIosTunnel, ResetlocationFindsNoLegacyServiceOnIos17) {
  // go-ios resets through com.apple.dt.simulatelocation, which iOS 17 no longer offers
  // over lockdown: the device refuses it as a real one does, and nothing is applied.
  start_agent();
  ProcessResult result = agent->ios({"resetlocation", kUdidOption});
  EXPECT_NE(result.exit_code, 0) << result.describe();
  EXPECT_THAT(result.err, HasSubstr("InvalidService")) << result.describe();
  EXPECT_EQ(fake.journal().size(), 0u);
}

TEST_F(GoIosTunnel, ADroppedTunnelFailsClientsUntilTheAgentOpensANewOne) {
  start_agent();
  ios17.device(kUdid).drop_tunnels();
  ASSERT_TRUE(ios17.device(kUdid).wait_for([](const auto& c) { return c.tunnels_open == 0; }, 10s));
  ProcessResult broken = agent->ios({"rsd", "ls", kUdidOption});
  EXPECT_NE(broken.exit_code, 0) << broken.describe();

  reopen_tunnel();
  EXPECT_TRUE(rsd_ls().contains(kDvt));
  EXPECT_EQ(ios17.device(kUdid).counters().tunnels_dropped, 1u);
}

TEST_F(GoIosTunnel, ARefusedLocationChannelFailsTheSet) {
  // The device's messages go out in small fragments here: go-ios must put the
  // capabilities and the error together to say what went wrong.
  tunnel_settings({{"refuse_location_channel", true}, {"dvt_max_fragment_body", 64}});
  start_agent();
  ProcessResult result = agent->ios({"setlocation", kUdidOption, "--lat=1", "--lon=2"});
  EXPECT_NE(result.exit_code, 0) << result.describe();
  EXPECT_THAT(result.err, HasSubstr("is not open")) << result.describe();
  EXPECT_EQ(ios17.device(kUdid).counters().location_channels_refused, 1u);
  EXPECT_EQ(fake.journal().size(), 0u);
}

TEST_F(GoIosTunnel, DiscoveryListsTheDeveloperServiceOnceGoIosHasMountedThePersonalizedImage) {
  fake.unmount_developer_image(kUdid);  // as after a reboot
  start_agent();
  EXPECT_FALSE(rsd_ls().contains(kDvt));
  ProcessResult set = agent->ios({"setlocation", kUdidOption, "--lat=1", "--lon=2"});
  EXPECT_NE(set.exit_code, 0) << set.describe();
  EXPECT_EQ(fake.journal().size(), 0u);

  fake_iphone::SigningServer signing;
  make_images();
  ProcessResult mount = mount_images(signing);
  EXPECT_THAT(mount.out + mount.err, HasSubstr("success mounting image")) << mount.describe();
  auto mounted = fake.mounted_image(kUdid);
  ASSERT_TRUE(mounted) << mount.describe();
  EXPECT_EQ(mounted->image_type, "Personalized");
  ASSERT_EQ(signing.issued().size(), 1u);
  EXPECT_EQ(signing.issued()[0].ecid, fake_iphone::ecid_of(fake.config(kUdid)));
  EXPECT_EQ(signing.issued()[0].nonce, fake.personalization_nonce(kUdid));
  EXPECT_EQ(signing.counters().tunnels, 1);

  // The next tunnel's discovery lists the developer tools service, and the location follows.
  reopen_tunnel();
  EXPECT_TRUE(rsd_ls().contains(kDvt));
}

// go-ios asks the device for the ticket of an image it mounted before and goes to the
// signing server only when the device has none (it hangs up then), as after a reboot.
TEST_F(GoIosTunnel, ImageMountReusesTheDevicesTicketUntilAReboot) {
  fake.unmount_developer_image(kUdid);
  fake_iphone::SigningServer signing;
  make_images();
  auto mount = [&] { return mount_images(signing); };
  auto list = [&] { return agent->ios({"image", "list", kUdidOption}); };

  ProcessResult first = mount();
  ASSERT_TRUE(fake.mounted_image(kUdid)) << first.describe();
  std::string ticket = fake.mounted_image(kUdid)->signature;
  ProcessResult listed = list();
  EXPECT_THAT(listed.out + listed.err, HasSubstr(hex(ticket))) << listed.describe();

  ProcessResult unmount = agent->ios({"image", "unmount", kUdidOption});
  // go-ios sends the request and leaves without waiting for the answer.
  EXPECT_TRUE(velorin::tests::eventually([&] { return !fake.mounted_image(kUdid); }, 10s)) << unmount.describe();
  ProcessResult again = mount();
  ASSERT_TRUE(fake.mounted_image(kUdid)) << again.describe();
  EXPECT_EQ(signing.counters().tickets, 1);

  fake.reboot(kUdid);
  ProcessResult rebooted = mount();
  ASSERT_TRUE(fake.mounted_image(kUdid)) << rebooted.describe();
  EXPECT_EQ(signing.counters().tickets, 2);
  EXPECT_NE(fake.mounted_image(kUdid)->signature, ticket);
}

// go-ios 1.2.0 copies a manifest's literal EPRO and ESEC and reads missing ones as false;
// current manifests carry none (only RestoreRequestRules), and Apple's server refuses
// such a request with status 94, as go-ios itself recorded when it came to apply the
// rules. The fake's signing server refuses it the same way, and nothing is mounted.
TEST_F(GoIosTunnel, ImageMountWithoutTheManifestsRulesIsRefusedAsAppleRefusesIt) {
  fake.unmount_developer_image(kUdid);
  fake_iphone::SigningServer signing;
  make_images(fake_iphone::ManifestFlags::rules_only);  // as current manifests: no literal flags
  ProcessResult mount = mount_images(signing);
  EXPECT_THAT(mount.out + mount.err, HasSubstr("unexpected status in response 94")) << mount.describe();
  EXPECT_FALSE(fake.mounted_image(kUdid));
  ASSERT_EQ(signing.refusals().size(), 1u);
  EXPECT_THAT(signing.refusals()[0], HasSubstr("EPRO false where the rules set true"));
  EXPECT_EQ(signing.counters().tickets, 0);
}

// Today's phone: an iPhone 17 Pro on iOS 27, with its chip's Ap,SikaFuse, takes the same
// route as iOS 17.5.
class GoIosTunnelOnIos27 : public GoIosTunnel {
 protected:
  DeviceConfig phone() const override {
    DeviceConfig config = GoIosTunnel::phone();
    config.product_type = "iPhone18,1";
    config.product_version = "27.0";
    return config;
  }
};

TEST_F(GoIosTunnelOnIos27, MountsItsImageThroughTheStrictSigningServerAndListsTheDeveloperService) {
  fake.unmount_developer_image(kUdid);
  start_agent();
  EXPECT_FALSE(rsd_ls().contains(kDvt));
  fake_iphone::SigningServer signing;
  make_images();
  ProcessResult mount = mount_images(signing);
  ASSERT_TRUE(fake.mounted_image(kUdid)) << mount.describe() << "\n" << testing::PrintToString(signing.refusals());
  ASSERT_EQ(signing.issued().size(), 1u);
  EXPECT_EQ(signing.issued()[0].chip_id, 0x8150u);
  EXPECT_EQ(signing.issued()[0].ap_identifiers.count("Ap,SikaFuse"), 1u);

  reopen_tunnel();
  EXPECT_TRUE(rsd_ls().contains(kDvt));
}

}  // namespace
