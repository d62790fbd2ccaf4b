// Phones without their developer disk image, through the commands a user gives: the
// first position mounts the image and goes on, a reboot mounts it again, and when it
// cannot, the teleport says why and the phone's card shows the fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/signing_server.h"
#include "support/eventually.h"
#include "support/fake_phones.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

namespace velorin {
namespace {

// Sends teleports through the whole backend to fake phones that need a developer disk image and
// checks both the reply and the phone's state. The fixture makes image bundles, a fake phone host
// and a signing server, then starts a backend that points at them. Tests attach and choose a
// phone, teleport, and look at the mounted image, the location journal or the readiness record.
// One old and one new udid stand for the two kinds of image.
constexpr const char* kOld = "00008101-000A1B2C3D4E5F60";
constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";

class DeveloperImageTransportTest : public ::testing::Test {
 protected:
  // The backend is made in the constructor body, after every member is initialised, so the
  // multiplexer's address is already in the environment when the device services are created.
  DeveloperImageTransportTest() {
    // Only version 16.7 gets a bundle of this kind, which the 16.4.1 case below relies on.
    fake_iphone::make_developer_image_bundle(images.path(), "16.7");
    fake_iphone::make_personalized_image_bundle(images.path());
    Backend::Options options;
    options.devices = ios::make_device_services();
    options.poll_interval_s = 0.1;
    options.read_companion_expiry = false;
    options.developer_images.folder = images.path();
    options.developer_images.signing_url = signing.url();
    options.developer_images.download_template = "";
    options.developer_images.ticket_folder = tickets.path();
    t = std::make_unique<tests::TestBackend>(options);
  }

  static fake_iphone::DeviceConfig phone(const std::string& udid, const std::string& version) {
    return tests::phone_of_version(udid, version);
  }
  // Plugs the phone in and chooses it.
  void attach(const fake_iphone::DeviceConfig& config) {
    fake.attach(config);
    // Choosing is retried until the backend accepts it, since the phone becomes known only after
    // the backend has listed it. A failed ASSERT here leaves this helper, not the test that called
    // it.
    ASSERT_TRUE(tests::eventually([&] {
      return t->call("POST", "/api/devices/select", {{"device_id", config.udid}})["status"] == 200;
    }));
  }
  json teleport(double lat, double lon) { return t->call("POST", "/api/teleport", {{"lat", lat}, {"lon", lon}})["data"]; }
  // Waits until the device has received at least n events.
  bool wait_for_events(const std::string& udid, size_t n) {
    return fake.journal().wait_until(
        [&](const std::vector<fake_iphone::LocationEvent>& all) {
          // The journal holds the events of all phones, so only those of this udid are counted.
          return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.udid == udid; })) >= n;
        },
        std::chrono::seconds(10));
  }

  tests::TempDir images;
  fake_iphone::FakeIphone fake{fake_iphone::FakeIphoneOptions{}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake_iphone::SigningServer signing;
  // Has to stay after the fake, whose address it uses, and before the backend.
  tests::ScopedEnv usbmuxd_address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  tests::TempDir tickets;
  // Last member, so it is destroyed first, while the fake phones, the signing server and the
  // folders still exist.
  std::unique_ptr<tests::TestBackend> t;
};

TEST_F(DeveloperImageTransportTest, FirstSetMountsTheImageAndARebootMountsItAgain) {
  // The same steps run for both kinds of phone, and the trace names the version in a failure.
  for (const auto& [udid, version] : {std::pair{kOld, "16.7.2"}, std::pair{kNew, "17.5"}}) {
    SCOPED_TRACE(version);
    attach(phone(udid, version));
    json reply = teleport(48.8583701, 2.2944813);
    EXPECT_EQ(reply["device_delivered"], true) << reply["device_error"];
    EXPECT_EQ(reply["device_error"], nullptr);
    EXPECT_EQ(reply["device_readiness"]["state"], "delivering");
    EXPECT_TRUE(fake.mounted_image(udid).has_value());
    ASSERT_TRUE(wait_for_events(udid, 1));

    fake.reboot(udid);  // the image is gone; the open connection too
    ASSERT_FALSE(fake.mounted_image(udid).has_value());
    // Back after the reboot, the phone takes the next position, its image mounted again.
    ASSERT_TRUE(tests::eventually([&] { return teleport(48.8584, 2.2945)["device_delivered"] == true; }));
    EXPECT_TRUE(fake.mounted_image(udid).has_value());
    // One event comes from before the reboot and at least one from after it; the journal is not
    // emptied by a reboot.
    ASSERT_TRUE(wait_for_events(udid, 2));
    EXPECT_DOUBLE_EQ(fake.journal().events_for(udid).back().latitude, 48.8584);
    // Unplugged before the next round, so that the second phone is the only one attached.
    fake.detach(udid);
  }
}

TEST_F(DeveloperImageTransportTest, UndeliveredTeleportSaysWhyAndThePhonesCardShowsTheFix) {
  // Each case changes one thing in an otherwise normal phone. The state must match exactly, while
  // message_part has to appear in both the teleport's error and the card's message.
  struct Case {
    const char* name;
    const char* udid;
    const char* version;
    std::function<void(fake_iphone::DeviceConfig&)> change;
    const char* state;
    const char* message_part;
  } cases[] = {
      {"locked", kOld, "16.7.2", [](auto& c) { c.trust = fake_iphone::TrustState::locked; }, "locked",
       "Unlock your iPhone"},
      {"not trusted", "00008101-000A1B2C3D4E5F62", "16.7.2", [](auto& c) { c.trust = fake_iphone::TrustState::untrusted; }, "not_trusted",
       "Tap Trust on your iPhone"},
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
    // Stops here on a null error, because reading it as a string below would throw.
    ASSERT_TRUE(reply["device_error"].is_string());
    EXPECT_THAT(reply["device_error"].get<std::string>(), ::testing::HasSubstr(c.message_part));
    // The card tells the same, in plain words; the device layer's text is only a detail.
    ASSERT_TRUE(tests::eventually([&] { return t->backend->status_record()["device_readiness"]["state"] == c.state; }));
    // Read afresh once the state has arrived; the teleport's reply can come before the card
    // changes.
    json readiness = t->backend->status_record()["device_readiness"];
    EXPECT_THAT(readiness["message"].get<std::string>(), ::testing::HasSubstr(c.message_part));
    // Device layer texts carry codes such as "PasswordProtected (-17)"; an opening bracket and
    // minus sign would show that such a text had reached the user.
    EXPECT_THAT(readiness["message"].get<std::string>(), ::testing::Not(::testing::HasSubstr("(-")));
    fake.detach(c.udid);
  }
}

}  // namespace
}  // namespace velorin
