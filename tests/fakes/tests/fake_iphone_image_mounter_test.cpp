// The developer disk image on the fake: a device starts without it (no location
// service), the image mounter service takes an upload and mounts it when its signature
// (before iOS 17) or its ticket and trust cache (iOS 17 and later) are right, refuses
// in the device's own words otherwise, and a reboot takes it away and changes the nonce.

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "fakes/fake_iphone/signing_server.h"
#include "fakes/tests/fake_iphone_clients.h"
#include "support/temp_dir.h"

#include <libimobiledevice/mobile_image_mounter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::Plist;
using fake_iphone::TrustState;
using testing::HasSubstr;
using namespace fake_iphone_test;

const char kSimulateLocation[] = "com.apple.dt.simulatelocation";
const char kImageMounter[] = "com.apple.mobile.mobile_image_mounter";

// Binary mode and a byte-by-byte copy keep the contents exact, which the digests and signatures
// below depend on. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Plist command(const char* name) {
  Plist request = Plist::dict();
  request.set_string("Command", name);
  return request;
}

// Each test gets its own fake, signing server and image bundles. The helpers come in two layers:
// start() goes through libimobiledevice to launch a service, while mounter(), ask(), upload() and
// mount() talk to the image mounter over a raw socket, so tests can send what a library client
// would not and read the refusal texts.
class ImageMounter : public testing::Test {
 protected:
  std::string attach(const std::string& version, bool developer_mode = true) {
    DeviceConfig config;
    // The counter gives every device of a test its own udid (300, 301, ...), so table rows that
    // attach one each do not share state.
    config.udid = "00008120-0000000000000" + std::to_string(300 + next_++);
    config.product_type = "iPhone15,3";  // chip 0x8120, board 0x0E
    config.product_version = version;
    config.developer_mode = developer_mode;
    fake.attach(config);
    return config.udid;
  }

  // Writes `port` only on success; otherwise the lockdown error tells whether the handshake or the
  // service was refused. The lockdown client is gone when this returns, yet the port remains
  // usable, as mounter() connects to it afterwards.
  lockdownd_error_t start(const std::string& udid, const char* service, uint16_t* port) {
    DeviceHandle device(udid);
    // Declared before the lockdown client so that it is destroyed after it, as the client works
    // over this device handle.
    LockdownHandle lockdown;
    lockdownd_error_t error = lockdownd_client_new_with_handshake(device.get(), lockdown.out(), "fake-iphone-test");
    if (error != LOCKDOWN_E_SUCCESS) return error;
    lockdownd_service_descriptor_t descriptor = nullptr;
    error = lockdownd_start_service(lockdown.get(), service, &descriptor);
    if (error == LOCKDOWN_E_SUCCESS) *port = descriptor->port;
    lockdownd_service_descriptor_free(descriptor);
    return error;
  }

  // False also covers a failed handshake, so on its own it does not prove that the service is
  // missing.
  bool location_service_starts(const std::string& udid) {
    uint16_t port = 0;
    return start(udid, kSimulateLocation, &port) == LOCKDOWN_E_SUCCESS;
  }

  // A raw connection to a freshly started image mounter service.
  int mounter(const std::string& udid) {
    // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result.
    // After a failure the test goes on with whatever descriptor came back. The caller closes it.
    uint16_t port = 0;
    EXPECT_EQ(start(udid, kImageMounter, &port), LOCKDOWN_E_SUCCESS);
    int fd = connect_to_port(udid, port);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // A failed send and a missing answer both give an empty Plist, so the checks on its keys fail
  // instead of the test crashing.
  static Plist ask(int fd, const Plist& request) {
    if (!send_lockdown(fd, request)) return {};
    return read_lockdown(fd);
  }

  // ReceiveBytes, the bytes, and the device's last answer (or its refusal).
  static Plist upload(int fd, const std::string& type, const std::string& image, const std::string& signature) {
    // The size has to be announced first, because the image follows as raw bytes with no frame of
    // its own to mark the end.
    Plist request = command("ReceiveBytes");
    request.set_string("ImageType", type);
    request.set_uint("ImageSize", image.size());
    request.set_data("ImageSignature", signature);
    Plist ack = ask(fd, request);
    // Anything but the acknowledgement is handed back unchanged and no image bytes are sent, so a
    // refusal at this stage reaches the caller with its error text.
    if (ack.get_string("Status").value_or("") != "ReceiveBytesAck") return ack;
    if (!send_bytes(fd, image)) return {};
    return read_lockdown(fd);
  }

  // The image is not sent again: this acts on what upload() delivered on the same connection.
  // Without a trust cache the key is left out altogether, which is how the test for a missing one
  // works.
  static Plist mount(int fd, const std::string& type, const std::string& signature,
                     const std::optional<std::string>& trust_cache = std::nullopt) {
    Plist request = command("MountImage");
    request.set_string("ImageType", type);
    request.set_data("ImageSignature", signature);
    if (trust_cache) request.set_data("ImageTrustCache", *trust_cache);
    return ask(fd, request);
  }

  // What a client asks the signing server for: the device's identifiers, conditions and
  // nonce, and the digests of the bundle's image and trust cache with the flags the
  // manifest's rules set.
  std::string ticket_for(uint64_t ecid, const std::string& nonce) {
    // Chip 0x8120 and board 0x0e match the product type that attach() sets, so change them
    // together. The ECID and nonce are parameters so that a test can ask for a ticket that does
    // not fit the device.
    Plist request = Plist::dict();
    request.set_bool("@ApImg4Ticket", true);
    request.set_uint("ApECID", ecid);
    request.set_uint("ApChipID", 0x8120);
    request.set_uint("ApBoardID", 0x0e);
    request.set_uint("ApSecurityDomain", 1);
    request.set_bool("ApProductionMode", true);
    request.set_bool("ApSecurityMode", true);
    request.set_uint("Ap,SikaFuse", 0);
    request.set_data("ApNonce", nonce);
    for (const auto& [name, file] :
         {std::pair{"PersonalizedDMG", bundle.image}, {"LoadableTrustCache", bundle.trust_cache}}) {
      Plist entry = Plist::dict();
      // The digest covers the file's exact bytes, so a ticket stops fitting as soon as the
      // uploaded image differs by a single byte.
      entry.set_data("Digest", fake_iphone::sha384(read_file(file)));
      entry.set_bool("EPRO", true);
      entry.set_bool("ESEC", true);
      entry.set_bool("Trusted", true);
      request.set(name, std::move(entry));
    }
    HttpReply reply = http_post(port_of(signing.address()), "/TSS/controller?action=2", request.to_xml());
    EXPECT_EQ(reply.status, 200);
    // The server answers with this text directly followed by a plist, so the plist starts right
    // after the prefix.
    const std::string prefix = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=";
    EXPECT_EQ(reply.body.compare(0, prefix.size(), prefix), 0) << reply.body;
    // substr throws when the start lies past the end, so the min keeps a short reply from hiding
    // the failure recorded above. A reply without a ticket ends as an empty string.
    return Plist::parse(reply.body.substr(std::min(prefix.size(), reply.body.size())))
        .get_data("ApImg4Ticket")
        .value_or("");
  }

  // A fitting ticket, but only for now: it is tied to the current nonce, which a reboot replaces.
  std::string ticket_for(const std::string& udid) {
    return ticket_for(fake_iphone::ecid_of(fake.config(udid)), fake.personalization_nonce(udid));
  }

  // The order of these members matters. The fake must exist before use_fake asks for its address,
  // and the folder before the bundles are written into it. Destruction runs backwards, so the
  // environment variable is cleared before the fake goes away.
  FakeIphone fake;  // devices start without their image, as after a reboot
  fake_iphone::SigningServer signing;
  UseFake use_fake{fake};
  velorin::tests::TempDir folder;
  fake_iphone::DeveloperImageFiles developer = fake_iphone::make_developer_image_bundle(folder.path(), "16.7");
  fake_iphone::PersonalizedImageFiles bundle = fake_iphone::make_personalized_image_bundle(folder / "personalized");
  int next_ = 0;
};

// The read callback libimobiledevice calls repeatedly during an upload, with the FILE* passed
// along as user data. A result of 0 marks the end of the file.
ssize_t read_from_file(void* buffer, size_t size, void* file) {
  return static_cast<ssize_t>(std::fread(buffer, 1, size, static_cast<FILE*>(file)));
}

// Looks at the state from both sides of the mount: no signature listed and no location service
// before, the same signature listed and the service running after. The first check matters,
// because without it a fake that starts with the image mounted would pass too.
TEST_F(ImageMounter, ADeveloperImageWithItsSignatureBringsTheLocationService) {
  std::string udid = attach("16.7.2");
  EXPECT_FALSE(location_service_starts(udid));

  // libimobiledevice's own image mounter client, as ideviceimagemounter drives it.
  DeviceHandle device(udid);
  mobile_image_mounter_client_t client = nullptr;
  ASSERT_EQ(mobile_image_mounter_start_service(device.get(), &client, "fake-iphone-test"),
            MOBILE_IMAGE_MOUNTER_E_SUCCESS);
  plist_t looked_up = nullptr;
  ASSERT_EQ(mobile_image_mounter_lookup_image(client, "Developer", &looked_up), MOBILE_IMAGE_MOUNTER_E_SUCCESS);
  Plist before(looked_up);
  EXPECT_EQ(plist_array_get_size(before.item("ImageSignature")), 0u);

  std::string signature = read_file(developer.signature);
  FILE* image = std::fopen(developer.image.c_str(), "rb");
  ASSERT_TRUE(image);
  EXPECT_EQ(mobile_image_mounter_upload_image(client, "Developer", std::filesystem::file_size(developer.image),
                                              signature.data(), static_cast<uint16_t>(signature.size()),
                                              &read_from_file, image),
            MOBILE_IMAGE_MOUNTER_E_SUCCESS);
  // The upload reads through this file while it runs, so it can be closed only once that call has
  // returned.
  std::fclose(image);
  plist_t mounted = nullptr;
  ASSERT_EQ(mobile_image_mounter_mount_image(client, "/private/var/mobile/Media/PublicStaging/staging.dimage",
                                             signature.data(), static_cast<uint16_t>(signature.size()), "Developer",
                                             &mounted),
            MOBILE_IMAGE_MOUNTER_E_SUCCESS);
  EXPECT_EQ(Plist(mounted).get_string("Status").value_or(""), "Complete");
  ASSERT_EQ(mobile_image_mounter_lookup_image(client, "Developer", &looked_up), MOBILE_IMAGE_MOUNTER_E_SUCCESS);
  Plist after(looked_up);
  ASSERT_EQ(plist_array_get_size(after.item("ImageSignature")), 1u);
  // The device must report the very signature it was given; clients can use it to tell which image
  // is mounted.
  EXPECT_EQ(fake_iphone::data_value(plist_array_get_item(after.item("ImageSignature"), 0)), signature);
  mobile_image_mounter_hangup(client);
  mobile_image_mounter_free(client);

  EXPECT_TRUE(fake.config(udid).developer_image_mounted.value_or(false));
  EXPECT_EQ(fake.mounted_image(udid)->image_type, "Developer");
  EXPECT_TRUE(location_service_starts(udid));
}

// Each row has one thing wrong and names the error expected for it.
TEST_F(ImageMounter, ADeveloperImageIsRefusedAsARealPhoneRefusesIt) {
  std::string image = read_file(developer.image);
  std::string signature = read_file(developer.signature);
  struct Case {
    const char* what;
    bool developer_mode;
    // Runs once the mounter connection is open, so the change meets a service that is already
    // running instead of one about to be started.
    std::function<void(const std::string& udid)> before_upload;
    std::string signature;
    const char* error;
    const char* detail;
  };
  const Case cases[] = {
      {"another image's signature",
       true,
       {},
       fake_iphone::developer_image_signature(fake_iphone::kDefaultSigningKey, image + "x"),
       "ImageMountFailed",
       "Failed to verify the signature"},
      {"Developer Mode off", false, {}, signature, "ImageMountFailed", "Developer mode is not enabled"},
      {"an image already mounted", true, [&](const std::string& udid) { fake.mount_developer_image(udid); }, signature,
       "ImageMountFailed", "is already mounted at /Developer"},
      {"the device locked meanwhile", true, [&](const std::string& udid) { fake.set_trust(udid, TrustState::locked); },
       signature, "DeviceLocked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string udid = attach("16.7.2", c.developer_mode);
    int fd = mounter(udid);
    if (c.before_upload) c.before_upload(udid);
    // The upload carries the real signature in every row; a wrong one comes into play only with
    // the mount request below.
    Plist uploaded = upload(fd, "Developer", image, signature);
    // A row may be refused at either step. When the upload already failed, its answer is the one
    // to check, and no mount is attempted.
    Plist answer = uploaded.get_string("Error") ? std::move(uploaded) : mount(fd, "Developer", c.signature);
    close(fd);
    EXPECT_EQ(answer.get_string("Error").value_or(""), c.error);
    // The row for the locked device has an empty detail, which matches any text, so there only the
    // error name counts.
    EXPECT_THAT(answer.get_string("DetailedError").value_or(""), HasSubstr(c.detail));
    // In the excepted row the image was mounted by the set-up step, so the flag is rightly still
    // true after the refusal.
    if (std::string(c.what) != "an image already mounted") {
      EXPECT_FALSE(fake.config(udid).developer_image_mounted.value_or(false));
    }
  }
}

// Follows a client's whole path on one connection: ask for identifiers and nonce, get a ticket for
// them, upload, mount, look the image up and unmount. The ticket ties the steps together, as the
// same bytes go into the upload and the mount and must come back from both queries.
TEST_F(ImageMounter, APersonalizedImageMountsWithATicketForThisPhoneAndItsNonce) {
  std::string udid = attach("17.5");
  int fd = mounter(udid);
  Plist identifiers = ask(fd, command("QueryPersonalizationIdentifiers"));
  // The node found belongs to `identifiers`, so ids gets a copy of its own.
  Plist ids(plist_copy(identifiers.item("PersonalizationIdentifiers")));
  EXPECT_EQ(ids.get_uint("ChipID"), 0x8120u);
  EXPECT_EQ(ids.get_uint("BoardId"), 0x0eu);
  EXPECT_EQ(ids.get_uint("SecurityDomain"), 1u);
  EXPECT_EQ(ids.get_uint("UniqueChipID"), fake_iphone::ecid_of(fake.config(udid)));
  EXPECT_EQ(ids.get_uint("Ap,SikaFuse"), 0u);  // the chip's "Ap,*" identifier, for the signing request
  EXPECT_EQ(ids.get_bool("EffectiveProductionStatusAp"), true);
  EXPECT_EQ(ids.get_bool("EffectiveSecurityModeAp"), true);
  Plist nonce = ask(fd, command("QueryNonce"));
  EXPECT_EQ(nonce.get_data("PersonalizationNonce"), fake.personalization_nonce(udid));
  EXPECT_EQ(ask(fd, command("QueryDeveloperModeStatus")).get_bool("DeveloperModeStatus"), true);

  // Uses the nonce from the device's own answer, as a client has to, instead of asking the fake
  // directly.
  std::string ticket = ticket_for(fake_iphone::ecid_of(fake.config(udid)), *nonce.get_data("PersonalizationNonce"));
  std::string image = read_file(bundle.image);
  EXPECT_EQ(upload(fd, "Personalized", image, ticket).get_string("Status").value_or(""), "Complete");
  Plist mounted = mount(fd, "Personalized", ticket, read_file(bundle.trust_cache));
  EXPECT_EQ(mounted.get_string("Status").value_or(""), "Complete") << mounted.to_xml();

  Plist lookup = command("LookupImage");
  lookup.set_string("ImageType", "Personalized");
  Plist listed = ask(fd, lookup);
  ASSERT_EQ(plist_array_get_size(listed.item("ImageSignature")), 1u);
  EXPECT_EQ(fake_iphone::data_value(plist_array_get_item(listed.item("ImageSignature"), 0)), ticket);
  Plist manifest = command("QueryPersonalizationManifest");
  manifest.set_string("PersonalizedImageType", "DeveloperDiskImage");
  // In this query the key holds the image's SHA-384 digest, while in the answer the same key holds
  // the ticket.
  manifest.set_data("ImageSignature", fake_iphone::sha384(image));
  EXPECT_EQ(ask(fd, manifest).get_data("ImageSignature"), ticket);
  EXPECT_EQ(fake.mounted_image(udid)->image_type, "Personalized");

  Plist unmount = command("UnmountImage");
  unmount.set_string("MountPath", "/System/Developer");
  EXPECT_EQ(ask(fd, unmount).get_string("Status").value_or(""), "Complete");
  // The second unmount must fail, which shows that the first one really removed the mount.
  EXPECT_THAT(ask(fd, unmount).get_string("DetailedError").value_or(""), HasSubstr("no matching entry"));
  close(fd);
  EXPECT_FALSE(fake.config(udid).developer_image_mounted.value_or(false));
  // A single ticket served the upload, the mount and the queries, so the server must not have
  // issued more.
  EXPECT_EQ(signing.counters().tickets, 1);
}

// In each row the upload succeeds and the mount is refused, and the detail text tells the reasons
// apart. One thing is wrong per row, so a refusal for another reason shows as a wrong text.
TEST_F(ImageMounter, APersonalizedImageIsRefusedWithoutTheRightTicketOrTrustCache) {
  std::string image = read_file(bundle.image);
  std::string trust_cache = read_file(bundle.trust_cache);
  struct Case {
    const char* what;
    std::function<std::string(const std::string& udid)> ticket;  // taken before the upload
    std::string uploaded;
    std::optional<std::string> trust_cache;
    const char* detail;
  };
  const Case cases[] = {
      {"a ticket for another phone",
       [&](const std::string& udid) {
         // The nonce is right and only the ECID is off by one, so the refusal must come from the
         // device check.
         return ticket_for(fake_iphone::ecid_of(fake.config(udid)) + 1, fake.personalization_nonce(udid));
       },
       image, trust_cache, "not issued for this device"},
      {"a ticket replayed after a reboot",
       [&](const std::string& udid) {
         // The ticket is taken before the reboot, so it was valid once and fails only because the
         // nonce has changed since.
         std::string ticket = ticket_for(udid);
         fake.reboot(udid);
         return ticket;
       },
       image, trust_cache, "does not match the device's current nonce"},
      {"no trust cache", [&](const std::string& udid) { return ticket_for(udid); }, image, std::nullopt,
       "needs a trust cache"},
      {"a ticket the signing server did not issue",
       [&](const std::string& udid) {
         std::string ticket = ticket_for(udid);
         // Flipping one bit is enough to break the signature over the ticket.
         ticket[10] ^= 1;
         return ticket;
       },
       image, trust_cache, "Failed to verify the personalization manifest"},
      {"another image than the ticket's", [&](const std::string& udid) { return ticket_for(udid); }, image + "!",
       trust_cache, "does not cover the received disk image"},
      {"a ticket without the chip's Ap,SikaFuse or the device's production mode",
       [&](const std::string& udid) {
         std::string ticket = ticket_for(udid);
         // The ticket is opened, changed and signed again with the same key. Its signature is
         // therefore valid, and the refusal has to come from the changed fields, unlike in the row
         // with the flipped bit.
         auto fields = fake_iphone::decode_ticket(ticket, fake_iphone::kDefaultSigningKey);
         fields->ap_identifiers.clear();
         fields->production_mode = false;
         return fake_iphone::encode_ticket(*fields, fake_iphone::kDefaultSigningKey);
       },
       image, trust_cache, "not issued for this device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string udid = attach("17.5");
    // Must come before mounter(): one row reboots the phone here, and that would cut a connection
    // opened earlier.
    std::string ticket = c.ticket(udid);
    int fd = mounter(udid);
    // The device takes the upload even with a wrong ticket or image; the checks under test happen
    // at the mount. Stopping here otherwise keeps an upload problem from looking like a refused
    // mount.
    ASSERT_EQ(upload(fd, "Personalized", c.uploaded, ticket).get_string("Status").value_or(""), "Complete");
    Plist answer = mount(fd, "Personalized", ticket, c.trust_cache);
    close(fd);
    EXPECT_EQ(answer.get_string("Error").value_or(""), "ImageMountFailed");
    EXPECT_THAT(answer.get_string("DetailedError").value_or(""), HasSubstr(c.detail));
    EXPECT_FALSE(fake.config(udid).developer_image_mounted.value_or(false));
  }

  // A developer image of the old kind has no place on iOS 17.
  std::string udid = attach("17.5");
  int fd = mounter(udid);
  std::string old_image = read_file(developer.image);
  std::string signature = read_file(developer.signature);
  // Here too the upload goes through although the phone can never mount this kind of image.
  ASSERT_EQ(upload(fd, "Developer", old_image, signature).get_string("Status").value_or(""), "Complete");
  EXPECT_THAT(mount(fd, "Developer", signature).get_string("DetailedError").value_or(""),
              HasSubstr("cannot be mounted on this device"));
  close(fd);
}

// Watches a reboot from three places: open connections, a usbmuxd listener, and the fake's own
// state.
TEST_F(ImageMounter, ARebootDropsConnectionsUnmountsAndChangesTheNonce) {
  std::string udid = attach("17.5");
  // Mounts directly, without upload or ticket, since only the loss of the image matters here.
  fake.mount_developer_image(udid);
  std::string nonce = fake.personalization_nonce(udid);
  // Kept because the phone comes back under a new id, while the Detached message must name the old
  // one.
  uint32_t before = *fake.device_id(udid);
  int listener = connect_unix(fake.socket_path());
  // The two reads below use up what was sent before the reboot. Without them, the frames read
  // afterwards would not be the detach and attach messages.
  ASSERT_TRUE(send_plist_frame(listener, 1, mux_request("Listen")));
  ASSERT_TRUE(read_frame(listener));  // the result
  ASSERT_TRUE(read_frame(listener));  // the device already attached
  // 62078 is the port lockdown listens on. This connection sits idle, while the next one belongs
  // to a started service; the reboot must end both.
  int lockdown = connect_to_port(udid, 62078);
  int fd = mounter(udid);

  fake.reboot(udid);
  EXPECT_TRUE(closed_by_peer(lockdown, std::chrono::seconds(5)));
  EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(5)));
  close(lockdown);
  close(fd);
  // The order is part of the check: the phone first disappears under its old id and then appears
  // under a new one.
  auto detached = read_frame(listener);
  auto attached = read_frame(listener);
  close(listener);
  ASSERT_TRUE(detached && attached);
  EXPECT_EQ(detached->plist().get_string("MessageType").value_or(""), "Detached");
  EXPECT_EQ(detached->plist().get_uint("DeviceID"), before);
  EXPECT_EQ(attached->plist().get_string("MessageType").value_or(""), "Attached");
  EXPECT_NE(*fake.device_id(udid), before);
  EXPECT_FALSE(fake.config(udid).developer_image_mounted.value_or(false));
  EXPECT_NE(fake.personalization_nonce(udid), nonce);

  // No ticket survives the reboot: the device says so and hangs up; as it does for a
  // query that names no kind of personalized image.
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "the developer disk image" : "no image kind");
    // Each pass needs a new connection, because the device ends the previous one after its
    // refusal.
    fd = mounter(udid);
    Plist manifest = command("QueryPersonalizationManifest");
    if (named) manifest.set_string("PersonalizedImageType", "DeveloperDiskImage");
    // The digest is that of a real image in both passes, so the second differs only in the missing
    // image kind and must get its own error text.
    manifest.set_data("ImageSignature", fake_iphone::sha384(read_file(bundle.image)));
    Plist answer = ask(fd, manifest);
    EXPECT_FALSE(answer.get_data("ImageSignature"));
    EXPECT_EQ(answer.get_string("Error").value_or(""), "InternalError");
    EXPECT_THAT(answer.get_string("DetailedError").value_or(""),
                HasSubstr(named ? "Failed to copy personalization manifest." : "Invalid value for PersonalizedImageType."));
    // The error alone is not enough: a client that tried to reuse this connection would find it
    // closed, so the hang-up is checked as well.
    EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(5)));
    close(fd);
  }
}

}  // namespace
