// The engine's transport on phones without their developer disk image: it mounts the
// image before the first set and the send goes on, mounts again after a reboot, and when
// it cannot, the teleport says why and the status shows the device's readiness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/signing_server.h"
#include "support/fake_phones.h"
#include "support/run_loop.h"
#include "support/scoped_env.h"
#include "support/selected_device.h"
#include "support/temp_dir.h"
#include "support/test_access.h"
#include "support/worker_pools.h"
#include "velorin/api/status_json.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/core/movement/location_engine.h"

namespace velorin {
namespace {

constexpr const char* kOld = "00008101-000A1B2C3D4E5F60";
constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";

class DeveloperImageTransportTest : public ::testing::Test {
 protected:
  DeveloperImageTransportTest() {
    fake_iphone::make_developer_image_bundle(images.path(), "16.7");
    fake_iphone::make_personalized_image_bundle(images.path());
  }

  static fake_iphone::DeviceConfig phone(const std::string& udid, const std::string& version) {
    return tests::phone_of_version(udid, version);
  }
  void attach(const fake_iphone::DeviceConfig& config) {
    fake.attach(config);
    selected.select(engine, config.udid);
  }
  json teleport(double lat, double lon) { return api::teleport_json(tests::run_task(io, engine.teleport(lat, lon))); }
  bool send(double lat, double lon) {
    return tests::run_task(io, LocationEngineTestAccess::send_to_device(engine, lat, lon));
  }
  // Waits until the device has received at least n events.
  bool wait_for_events(const std::string& udid, size_t n) {
    return fake.journal().wait_until(
        [&](const std::vector<fake_iphone::LocationEvent>& all) {
          return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.udid == udid; })) >= n;
        },
        std::chrono::seconds(5));
  }

  tests::TempDir images;
  fake_iphone::FakeIphone fake{fake_iphone::FakeIphoneOptions{}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake_iphone::SigningServer signing;
  tests::ScopedEnv usbmuxd_address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  std::shared_ptr<ios::DeviceServices> services = ios::make_device_services();
  tests::TempDir tickets;
  DeveloperImages developer_images{{.folder = images.path(),
                                    .signing_url = signing.url(),
                                    .devices = services,
                                    .download_template = "",
                                    .ticket_folder = tickets.path()}};
  ManualClock clock;
  asio::io_context io;
  CooldownTracker cooldown{clock};
  tests::SelectedDevice selected;
  tests::WorkerPools workers;
  LocationEngine engine{io, cooldown, workers.engine(),
                        {.clock = &clock, .random = nullptr, .devices = services, .selection = &selected,
                         .developer_images = &developer_images}};
};

TEST_F(DeveloperImageTransportTest, FirstSetMountsTheImageAndARebootMountsItAgain) {
  for (const auto& [udid, version] : {std::pair{kOld, "16.7.2"}, std::pair{kNew, "17.5"}}) {
    SCOPED_TRACE(version);
    attach(phone(udid, version));
    json reply = teleport(48.8583701, 2.2944813);
    EXPECT_EQ(reply["device_delivered"], true) << reply["device_error"];
    EXPECT_EQ(reply["device_error"], nullptr);
    EXPECT_EQ(reply["device_readiness"]["state"], "ready");
    EXPECT_TRUE(fake.mounted_image(udid).has_value());
    ASSERT_TRUE(wait_for_events(udid, 1));

    fake.reboot(udid);  // the image is gone; the open connection too
    ASSERT_FALSE(fake.mounted_image(udid).has_value());
    EXPECT_TRUE(send(48.8584, 2.2945));
    EXPECT_TRUE(fake.mounted_image(udid).has_value());
    ASSERT_TRUE(wait_for_events(udid, 2));
    EXPECT_DOUBLE_EQ(fake.journal().events_for(udid).back().latitude, 48.8584);
    fake.detach(udid);
  }
}

TEST_F(DeveloperImageTransportTest, UndeliveredTeleportSaysWhyAndTheStatusShowsTheFix) {
  struct Case {
    const char* name;
    const char* udid;
    const char* version;
    std::function<void(fake_iphone::DeviceConfig&)> change;
    const char* state;
    const char* message_part;
  } cases[] = {
      {"locked", kOld, "16.7.2", [](auto& c) { c.trust = fake_iphone::TrustState::locked; }, "locked",
       "Unlock the iPhone"},
      {"not trusted", "00008101-000A1B2C3D4E5F62", "16.7.2", [](auto& c) { c.trust = fake_iphone::TrustState::untrusted; }, "not_trusted",
       "Tap Trust on the iPhone"},
      {"Developer Mode off", "00008120-001A2B3C4D5E6F71", "17.5", [](auto& c) { c.developer_mode = false; },
       "developer_mode_off",
       "Developer Mode"},
      {"no image for the version", "00008101-000A1B2C3D4E5F61", "16.4.1", [](auto&) {}, "image_missing",
       "This iPhone runs iOS 16.4; the folder has images for 16.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = phone(c.udid, c.version);
    c.change(config);
    attach(config);
    json reply = teleport(10.0, 20.0);
    EXPECT_EQ(reply["device_delivered"], false);
    ASSERT_TRUE(reply["device_error"].is_string());
    EXPECT_FALSE(reply["device_error"].get<std::string>().empty());
    EXPECT_EQ(reply["device_readiness"]["state"], c.state);
    EXPECT_THAT(reply["device_readiness"]["message"].get<std::string>(), ::testing::HasSubstr(c.message_part));
    EXPECT_EQ(api::status_json(engine.get_status())["device_readiness"], reply["device_readiness"]);
    fake.detach(c.udid);
  }
}

}  // namespace
}  // namespace velorin
