// Our image mounter against the fake iPhone and its signing server: the signed image
// before iOS 17 and the personalized image from 17, each refusal once, the image picked
// per iOS version, and tickets bound to the device's identifiers and its current nonce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "fakes/fake_iphone/signing_server.h"
#include "support/fake_phones.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/ios/developer_image_folder.h"
#include "velorin/ios/device_services.h"
#include "velorin/ios/image_mounter.h"
#include "velorin/ios/image_signing_request.h"

namespace velorin {
namespace {

using ios::DeviceErrorCode;
namespace fs = std::filesystem;

// The tests attach kOld with iOS 16 versions, which take a signed image, and kNew with 17.5, which
// takes the personalized one.
constexpr const char* kOld = "00008101-000A1B2C3D4E5F60";
constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";

class ImageMounterTest : public ::testing::Test {
 protected:
  // This body runs after every member is built, so images_source was given the folder while it was
  // still empty; the tests rely on it seeing images added later. The signed images are 15.0 and
  // 16.7 with nothing between, which leaves a 16.4 phone without a match.
  ImageMounterTest() {
    fake_iphone::make_developer_image_bundle(images.path(), "16.7");
    fake_iphone::make_developer_image_bundle(images.path(), "15.0");
    fake_iphone::make_personalized_image_bundle(images / "Personalized");
  }

  static fake_iphone::DeviceConfig phone(const std::string& udid, const std::string& version) {
    return tests::phone_of_version(udid, version);
  }

  // Mounts what fits the device; the code of the refusal, or nullopt when it mounted.
  std::optional<DeviceErrorCode> mount(const std::string& udid, const std::string& version) {
    // Opening the session is inside the try as well, so a phone that refuses the session also
    // yields a code here instead of ending the test.
    try {
      auto session = services->open_lockdown(udid);
      // The returned bool is dropped: nullopt means there was no refusal, whether the image was
      // mounted now or was there already.
      images_source.mount(*session, udid, version);
      return std::nullopt;
    } catch (const ios::DeviceError& e) {
      last_error = e.what();
      return e.code();
    }
  }

  void set_location(const std::string& udid) {
    // Lets a DeviceError through, unlike mount(), so tests can check with it whether the location
    // service is available.
    services->open_location_simulation(udid)->set(48.85, 2.29);
  }

  tests::TempDir images;
  // The order of these members matters: ios17 is built on fake, the environment variable takes its
  // address from fake, and services is made once that variable is set. They are destroyed in
  // reverse, so fake outlives them.
  fake_iphone::FakeIphone fake{fake_iphone::FakeIphoneOptions{}};
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake_iphone::SigningServer signing;
  tests::ScopedEnv usbmuxd_address{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()};
  std::shared_ptr<ios::DeviceServices> services = ios::make_device_services();
  tests::TempDir tickets;
  DeveloperImages images_source{
      {.folder = images.path(), .signing_url = signing.url(), .download_template = "", .ticket_folder = tickets.path()}};
  // Written on a refusal and not cleared by a later success, so its text belongs to the latest
  // refusal.
  std::string last_error;
};

TEST_F(ImageMounterTest, SignedImageMakesTheLocationServiceAppear) {
  fake.attach(phone(kOld, "16.7.2"));
  EXPECT_THROW(set_location(kOld), ios::DeviceError);  // no image: the service is refused

  EXPECT_EQ(mount(kOld, "16.7.2"), std::nullopt) << last_error;
  EXPECT_TRUE(fake.mounted_image(kOld).has_value());
  EXPECT_NO_THROW(set_location(kOld));
  // Waits for the fake to record the location, which shows that it reached the phone and not
  // merely that the call returned.
  ASSERT_TRUE(fake.journal().wait_for_count(1, std::chrono::seconds(5)));

  // A second mount finds it there and leaves it alone.
  auto session = services->open_lockdown(kOld);
  // Calls the source directly because the mount() helper hides this result: false means that
  // nothing was mounted this time.
  EXPECT_FALSE(images_source.mount(*session, kOld, "16.7.2"));
}

TEST_F(ImageMounterTest, PersonalizedImageIsSignedForThisDeviceAndMounted) {
  fake.attach(phone(kNew, "17.5"));
  EXPECT_EQ(mount(kNew, "17.5"), std::nullopt) << last_error;
  EXPECT_EQ(signing.issued().size(), 1u);
  EXPECT_TRUE(fake.mounted_image(kNew).has_value());
  EXPECT_NO_THROW(set_location(kNew));
  ASSERT_TRUE(fake.journal().wait_for_count(1, std::chrono::seconds(5)));
}

// The first three blocks detach their phone at the end, so that a later block can attach the same
// udid with another version or state.
TEST_F(ImageMounterTest, EachRefusalComesWithItsCode) {
  {  // a signature made for another image
    fake.attach(phone(kOld, "16.7.2"));
    // Replaces the signature inside the 16.7 bundle for the rest of this test; no later block
    // needs that image.
    std::ofstream(images / "16.7" / "DeveloperDiskImage.dmg.signature", std::ios::binary | std::ios::trunc)
        << std::string(128, 'x');
    EXPECT_EQ(mount(kOld, "16.7.2"), DeviceErrorCode::image_refused) << last_error;
    EXPECT_FALSE(fake.mounted_image(kOld).has_value());
    fake.detach(kOld);
  }
  {  // no image for the version: a plain sentence
    fake.attach(phone(kOld, "16.4.1"));
    // 16.4.1 is looked up as 16.4. The message gives the lowest and highest image, 15.0 and 16.7,
    // although 16.4 lies between them and has none.
    EXPECT_EQ(mount(kOld, "16.4.1"), DeviceErrorCode::no_image_fits);
    EXPECT_EQ(last_error, "This iPhone runs iOS 16.4; the folder has images for 15.0\u201316.7");
    fake.detach(kOld);
  }
  {  // the signing server refuses
    fake.attach(phone(kNew, "17.5"));
    signing.set_refusing(true);
    EXPECT_EQ(mount(kNew, "17.5"), DeviceErrorCode::signing_refused);
    EXPECT_THAT(last_error, ::testing::HasSubstr("isn't eligible"));
    // Switched back so that the next refusal can only come from Developer Mode.
    signing.set_refusing(false);
    fake.detach(kNew);
  }
  {  // Developer Mode off
    constexpr const char* kOff = "00008120-001A2B3C4D5E6F71";
    auto config = phone(kOff, "17.5");
    config.developer_mode = false;
    fake.attach(config);
    EXPECT_EQ(mount(kOff, "17.5"), DeviceErrorCode::developer_mode_off) << last_error;
    EXPECT_FALSE(fake.mounted_image(kOff).has_value());
  }
}

TEST_F(ImageMounterTest, MountingOverAMountedImageOrOnALockedDeviceIsRefused) {
  fake.attach(phone(kOld, "16.7.2"));
  ASSERT_EQ(mount(kOld, "16.7.2"), std::nullopt) << last_error;
  const ios::DeveloperDiskImage image =
      std::get<ios::DeveloperDiskImage>(ios::choose_developer_image(images_source.contents(), "16.7.2"));
  std::ifstream in(image.signature, std::ios::binary);
  const std::string signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto session = services->open_lockdown(kOld);
  // Talks to the mounter service directly, because images_source.mount() would find the image
  // there and return without trying.
  ios::ImageMounterClient mounter(session->start_plist_service(ios::image_mounter_service));
  // Outside the try: the upload has to succeed even with an image mounted, and the refusal is
  // expected from mount alone.
  mounter.upload(ios::developer_image_type, image.image, signature);
  try {
    mounter.mount(ios::developer_image_type, signature);
    ADD_FAILURE() << "mounted twice";
  } catch (const ios::DeviceError& e) {
    EXPECT_EQ(e.code(), DeviceErrorCode::image_already_mounted) << e.what();
  }

  // Without this the second refusal could again be image_already_mounted instead of locked.
  fake.unmount_developer_image(kOld);
  ios::ImageMounterClient again(session->start_plist_service(ios::image_mounter_service));
  again.upload(ios::developer_image_type, image.image, signature);
  // Locked only after the session, the service and the upload are done, so the mount request is
  // the one step that meets the lock.
  fake.set_trust(kOld, fake_iphone::TrustState::locked);
  try {
    again.mount(ios::developer_image_type, signature);
    ADD_FAILURE() << "mounted on a locked device";
  } catch (const ios::DeviceError& e) {
    EXPECT_EQ(e.code(), DeviceErrorCode::locked) << e.what();
  }
}

TEST_F(ImageMounterTest, TicketHoldsOnlyForTheIdentifiersAndNonceItWasIssuedFor) {
  fake.attach(phone(kNew, "17.5"));
  const auto bundle = *images_source.contents().personalized;
  std::ifstream manifest_in(bundle.build_manifest, std::ios::binary);
  const std::string manifest_text((std::istreambuf_iterator<char>(manifest_in)), std::istreambuf_iterator<char>());
  ios::PlistNode manifest = ios::parse_plist(manifest_text);
  std::ifstream cache_in(bundle.trust_cache, std::ios::binary);
  const std::string trust_cache((std::istreambuf_iterator<char>(cache_in)), std::istreambuf_iterator<char>());

  // Asks the phone for its identifiers and nonce and has a ticket issued for them. With other_ecid
  // the ECID is raised by one while the nonce stays genuine, so a refusal can only be due to the
  // identifier.
  auto ticket_for = [&](bool other_ecid) {
    auto session = services->open_lockdown(kNew);
    ios::ImageMounterClient mounter(session->start_plist_service(ios::image_mounter_service));
    ios::PersonalizationIdentifiers ids = mounter.personalization_identifiers();
    if (other_ecid) ids.ecid = ids.ecid.value_or(0) + 1;
    ios::PlistNode request = ios::build_signing_request(manifest.get(), ids, mounter.personalization_nonce());
    return ios::request_image_ticket(signing.url(), request.get());
  };
  // Uploads and mounts with exactly the ticket it is given, bypassing images_source, which would
  // obtain its own. A refusal at either step gives its code.
  auto mount_with = [&](const std::string& ticket) -> std::optional<DeviceErrorCode> {
    auto session = services->open_lockdown(kNew);
    ios::ImageMounterClient mounter(session->start_plist_service(ios::image_mounter_service));
    try {
      mounter.upload(ios::personalized_image_type, bundle.image, ticket);
      mounter.mount(ios::personalized_image_type, ticket, trust_cache);
      return std::nullopt;
    } catch (const ios::DeviceError& e) {
      last_error = e.what();
      return e.code();
    }
  };

  EXPECT_EQ(mount_with(ticket_for(true)), DeviceErrorCode::image_refused) << "another device's ticket";
  // Correct in every respect when issued, and held back unused until the reboot has changed the
  // nonce.
  const std::string replayed = ticket_for(false);
  fake.reboot(kNew);  // a new nonce
  // The phone has a nonce again, so the refusal below comes from a mismatch and not from a missing
  // value.
  ASSERT_TRUE(fake.personalization_nonce(kNew).size() > 0);
  EXPECT_EQ(mount_with(replayed), DeviceErrorCode::image_refused) << "a ticket for the old nonce";
  EXPECT_FALSE(fake.mounted_image(kNew).has_value());
  // The same steps with a fresh ticket succeed, which shows that the two refusals above were due
  // to the tickets.
  EXPECT_EQ(mount_with(ticket_for(false)), std::nullopt) << last_error;
}

TEST(DeveloperImageFolderTest, PicksTheImageOfTheDevicesVersion) {
  tests::TempDir root;
  // The build number in "16.4 (20E238)" is not part of the version: the image is offered as 16.4.
  // The file contents are mere placeholders, so the scan can't depend on them.
  for (const char* version : {"15.0", "16.4 (20E238)", "16.7"}) {
    fs::create_directories(root / version);
    std::ofstream(root / version / "DeveloperDiskImage.dmg") << "image";
    std::ofstream(root / version / "DeveloperDiskImage.dmg.signature") << "sig";
  }
  fs::create_directories(root / "16.5");  // no image inside: not offered
  const auto folder = ios::scan_developer_image_folder(root.path());
  // Three of the four folders count, as 16.5 holds no files.
  ASSERT_EQ(folder.signed_images.size(), 3u);
  EXPECT_FALSE(folder.personalized);

  // Major and minor must match exactly and the patch number is ignored: 15.0.2 takes 15.0, while
  // 16.5 takes neither 16.4 nor 16.7. 17.0 fails too, as the folder has no personalized image.
  struct Case {
    const char* version;
    const char* picked;  // nullptr: none fits
  } cases[] = {{"16.4.1", "16.4"}, {"16.7", "16.7"}, {"15.0.2", "15.0"}, {"16.5", nullptr}, {"17.0", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    if (c.picked) {
      EXPECT_EQ(std::get<ios::DeveloperDiskImage>(ios::choose_developer_image(folder, c.version)).version, c.picked);
    } else {
      EXPECT_THROW(ios::choose_developer_image(folder, c.version), ios::DeviceError);
    }
  }
}

}  // namespace
}  // namespace velorin
