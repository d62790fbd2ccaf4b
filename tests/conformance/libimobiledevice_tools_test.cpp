// libimobiledevice's own tools against the fake iPhone: what they print and what the
// fake device saw must match what a real device would give them.

#include "conformance/third_party_clients.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using fake_iphone::ConnectionType;
using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::LocationEvent;
using fake_iphone::TrustState;
using testing::HasSubstr;
using velorin::tests::ProcessResult;

// These tests run libimobiledevice's command line tools as child processes against an in-process
// fake of the phone and its multiplexer. A test describes a device in a config, attaches it, and
// starts one or more tools through run(), which points them at the fixture's fake. It then
// compares the tools' output and exit codes with the fake's own view: the journal of location
// events, the counters of sessions and services, the pair records and the mounted image. Several
// tests change the device between two runs, or let the first run change it, so the order of the
// runs is part of what they check.
constexpr auto kJournalWait = std::chrono::seconds(10);
// Serves both as the expected name in journal events and counters and as the key under which a
// device can be told to refuse the service.
const char kSimulateLocation[] = "com.apple.dt.simulatelocation";

// All but the udid keeps the fake's defaults, and some expectations rest on them: tests that set
// no name expect the tools to print "iPhone".
DeviceConfig device(const std::string& udid) {
  DeviceConfig config;
  config.udid = udid;
  return config;
}

class LibimobiledeviceTools : public testing::Test {
 protected:
  // A tool that is not installed fails the test rather than skipping it, and the caller gets a
  // default result. The resolved path goes in front of the arguments because it is the program to
  // run.
  ProcessResult run(const std::string& tool, std::vector<std::string> args) {
    auto path = velorin::tests::libimobiledevice_tool(tool);
    if (!path) {
      ADD_FAILURE() << tool << " is not in PATH (Debian's libimobiledevice-utils; ./test installs it)";
      return {};
    }
    args.insert(args.begin(), *path);
    return velorin::tests::run_process(args, {{"USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address()}},
                                         velorin::tests::kClientTimeout);
  }

  // Built anew for each test, with a developer image on its devices by default. Without an image
  // the simulated location service cannot start, so tests about that state switch it off in the
  // device's own config.
  FakeIphone fake{{.developer_image_mounted = true}};
};

TEST_F(LibimobiledeviceTools, IdeviceIdListsDevicesByConnectionType) {
  fake.attach(device("00008110-000A1B2C3D4E5F01"));
  fake.attach(device("00008110-000A1B2C3D4E5F02"));
  DeviceConfig wireless = device("00008110-000A1B2C3D4E5F03");
  // Only the connection type sets this device apart, so it alone decides which of the lists below
  // shows it.
  wireless.connection = ConnectionType::network;
  fake.attach(wireless);

  ProcessResult usb = run("idevice_id", {"-l"});
  EXPECT_EQ(usb.exit_code, 0) << usb.describe();
  // The whole output is compared, so a network device among the USB ones, or another order than
  // that of attachment, fails the test.
  EXPECT_EQ(usb.out, "00008110-000A1B2C3D4E5F01\n00008110-000A1B2C3D4E5F02\n");

  ProcessResult network = run("idevice_id", {"-n"});
  EXPECT_EQ(network.out, "00008110-000A1B2C3D4E5F03\n") << network.describe();

  // With no option the tool lists both kinds and adds the connection type to each line.
  ProcessResult both = run("idevice_id", {});
  EXPECT_EQ(both.out,
            "00008110-000A1B2C3D4E5F01 (USB)\n00008110-000A1B2C3D4E5F02 (USB)\n00008110-000A1B2C3D4E5F03 (Network)\n")
      << both.describe();
}

TEST_F(LibimobiledeviceTools, IdeviceIdReadsTheNameOfADeviceThatDoesNotTrustTheHost) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  config.name = "Kitchen iPad";
  config.trust = TrustState::untrusted;
  fake.attach(config);

  ProcessResult result = run("idevice_id", {"00008110-000A1B2C3D4E5F01"});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.out, "Kitchen iPad\n");
  // The name came from a plain lockdown query: an untrusted host cannot start a session, and the
  // tool must not need one here.
  EXPECT_EQ(fake.counters().sessions_started(), 0);
}

TEST_F(LibimobiledeviceTools, IdeviceinfoReadsTheDeviceInATlsSession) {
  DeviceConfig config = device("00008120-001A2B3C4D5E6F70");
  config.name = "Work phone";
  config.product_type = "iPhone16,2";
  config.product_version = "17.4";
  fake.attach(config);

  ProcessResult result = run("ideviceinfo", {"-u", config.udid});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_THAT(result.out, HasSubstr("DeviceName: Work phone\n"));
  EXPECT_THAT(result.out, HasSubstr("ProductType: iPhone16,2\n"));
  EXPECT_THAT(result.out, HasSubstr("ProductVersion: 17.4\n"));
  // The config sets no build, so this value is supplied by the fake.
  EXPECT_THAT(result.out, HasSubstr("BuildVersion: 21E219\n"));
  EXPECT_THAT(result.out, HasSubstr("UniqueDeviceID: 00008120-001A2B3C4D5E6F70\n"));
  // Exactly one session, counted for this udid, shows that the values were read inside a session
  // and that the tool opened no second one.
  EXPECT_EQ(fake.counters().sessions_started(config.udid), 1);
}

TEST_F(LibimobiledeviceTools, IdeviceinfoReadsDeveloperModeAsTheDeviceReportsIt) {
  struct Case {
    const char* udid;
    // Three states, not two: nullopt stands for a device that does not report the key at all, for
    // which the tool prints nothing, not "false".
    std::optional<bool> developer_mode;
    const char* printed;
  };
  const Case cases[] = {
      {"00008110-000000000000DE01", true, "true\n"},
      {"00008110-000000000000DE02", false, "false\n"},
      {"00008110-000000000000DE03", std::nullopt, ""},
  };
  // The devices stay attached from one round to the next, so each case has a udid of its own and
  // the tool is told which one to ask.
  for (const auto& c : cases) {
    DeviceConfig config = device(c.udid);
    config.developer_mode = c.developer_mode;
    fake.attach(config);
    // The key lives in a domain of its own, so -q has to name that domain along with -k for the
    // key.
    ProcessResult result =
        run("ideviceinfo", {"-u", c.udid, "-q", "com.apple.security.mac.amfi", "-k", "DeveloperModeStatus"});
    EXPECT_EQ(result.out, c.printed) << c.udid << ": " << result.describe();
  }
}

TEST_F(LibimobiledeviceTools, IdevicesetlocationSetsAndResetsTheLocation) {
  const std::string udid = "00008110-000A1B2C3D4E5F01";
  fake.attach(device(udid));

  // The "--" ends the options; without it the leading minus of -33.8688 would be read as an
  // option.
  ProcessResult set = run("idevicesetlocation", {"-u", udid, "--", "-33.8688", "151.2093"});
  EXPECT_EQ(set.exit_code, 0) << set.describe();
  // The set must be in the journal before the reset starts, or the positions checked below would
  // not be certain.
  ASSERT_TRUE(fake.journal().wait_for_count(1, kJournalWait));
  ProcessResult reset = run("idevicesetlocation", {"-u", udid, "reset"});
  EXPECT_EQ(reset.exit_code, 0) << reset.describe();
  ASSERT_TRUE(fake.journal().wait_for_count(2, kJournalWait));

  auto events = fake.journal().events();
  // Stops the test before the indexing below if the journal holds anything but the two events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].udid, udid);
  EXPECT_EQ(events[0].kind, LocationEvent::Kind::set);
  // This tool passes on the text as typed, with no padding: "-33.8688" stays as it is, where
  // go-ios would send six decimals.
  EXPECT_EQ(events[0].latitude_text, "-33.8688");
  EXPECT_EQ(events[0].longitude_text, "151.2093");
  EXPECT_DOUBLE_EQ(events[0].latitude, -33.8688);
  EXPECT_DOUBLE_EQ(events[0].longitude, 151.2093);
  EXPECT_EQ(events[0].service, kSimulateLocation);
  EXPECT_EQ(events[0].connection, ConnectionType::usb);
  EXPECT_EQ(events[1].kind, LocationEvent::Kind::clear);
  // Each run of the tool starts the service for itself, so one set and one reset make two starts.
  EXPECT_EQ(fake.counters().services_started(kSimulateLocation, udid), 2);
}

TEST_F(LibimobiledeviceTools, NetworkDevicesAreReachedOverTcp) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F09");
  config.name = "Desk phone";
  config.connection = ConnectionType::network;
  fake.attach(config);

  // The -n option makes the tool look for the udid among network devices; this one is not attached
  // over USB.
  ProcessResult info = run("ideviceinfo", {"-n", "-u", config.udid, "-k", "DeviceName"});
  EXPECT_EQ(info.out, "Desk phone\n") << info.describe();
  ProcessResult set = run("idevicesetlocation", {"-n", "-u", config.udid, "--", "1.5", "2.5"});
  EXPECT_EQ(set.exit_code, 0) << set.describe();
  ASSERT_TRUE(fake.journal().wait_for_count(1, kJournalWait));
  // The journal keeps the connection an event came over, which proves that the location, and not
  // just the name, took the network path.
  EXPECT_EQ(fake.journal().events()[0].connection, ConnectionType::network);
}

TEST_F(LibimobiledeviceTools, IdeviceprovisionListsTheInstalledProfiles) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  fake_iphone::ProvisioningProfileFields first;
  first.name = "Companion Development";
  first.uuid = "1f0c3a52-7b8e-4c1d-9a6f-2d4e5b6c7d8e";
  first.provisioned_devices = {config.udid};
  // The copy keeps the list of provisioned devices, so only name and uuid need to differ for the
  // tool to show two profiles.
  fake_iphone::ProvisioningProfileFields second = first;
  second.name = "Companion Development 2";
  second.uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  config.provisioning_profiles = {fake_iphone::make_provisioning_profile(first),
                                  fake_iphone::make_provisioning_profile(second)};
  fake.attach(config);

  ProcessResult result = run("ideviceprovision", {"-u", config.udid, "list"});
  EXPECT_EQ(result.exit_code, 0) << result.describe();
  // The exact text fixes the count in the heading, the order of the profiles as given in the
  // config, and the uuid before the name.
  EXPECT_EQ(result.out,
            "Device has 2 provisioning profiles installed:\n"
            "1f0c3a52-7b8e-4c1d-9a6f-2d4e5b6c7d8e - Companion Development\n"
            "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d - Companion Development 2\n");
}

TEST_F(LibimobiledeviceTools, ALockedDeviceIsPasswordProtected) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  config.trust = TrustState::locked;
  fake.attach(config);

  ProcessResult info = run("ideviceinfo", {"-u", config.udid});
  EXPECT_NE(info.exit_code, 0);
  EXPECT_THAT(info.err, HasSubstr("Password protected")) << info.describe();
  ProcessResult set = run("idevicesetlocation", {"-u", config.udid, "--", "1", "2"});
  EXPECT_NE(set.exit_code, 0) << set.describe();
  // The failed set must leave no trace: no location event and, as checked next, no session from
  // either tool.
  EXPECT_EQ(fake.journal().size(), 0u);
  EXPECT_EQ(fake.counters().sessions_started(), 0);
}

TEST_F(LibimobiledeviceTools, AnUntrustedDevicePairsOnceTheUserAcceptsTheDialog) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  config.trust = TrustState::untrusted;
  // Makes the pairing take two attempts: the first is answered with a pending dialog, and the next
  // finds that the user has accepted it.
  config.trust_after_pairing_dialog = true;
  fake.attach(config);

  ProcessResult asking = run("ideviceinfo", {"-u", config.udid, "-k", "DeviceName"});
  EXPECT_NE(asking.exit_code, 0);
  EXPECT_THAT(asking.err, HasSubstr("Pairing dialog response pending")) << asking.describe();
  // A pending dialog is not a pairing, so no record may be stored yet. The later check for a
  // record then shows that the second run made it.
  EXPECT_FALSE(fake.pair_record(config.udid));

  // ideviceinfo pairs with certificates of its own making, saves them at usbmuxd
  // and starts its TLS session with them.
  ProcessResult paired = run("ideviceinfo", {"-u", config.udid, "-k", "DeviceName"});
  EXPECT_EQ(paired.out, "iPhone\n") << paired.describe();
  EXPECT_TRUE(fake.pair_record(config.udid));
  // The test never calls set_trust here; the state changed because the tool's own pairing request
  // was accepted.
  EXPECT_EQ(fake.config(config.udid).trust, TrustState::trusted);
  // One session over both runs: the first ended at the dialog and started none.
  EXPECT_EQ(fake.counters().sessions_started(config.udid), 1);
}

TEST_F(LibimobiledeviceTools, AnUntrustedDeviceWorksOnceTrusted) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  config.trust = TrustState::untrusted;
  fake.attach(config);

  ProcessResult before = run("idevicesetlocation", {"-u", config.udid, "--", "1", "2"});
  EXPECT_NE(before.exit_code, 0) << before.describe();
  // Stands for the user granting trust between the runs. No pairing dialog is configured here, so
  // the change has to come from the test itself.
  fake.set_trust(config.udid, TrustState::trusted);
  ProcessResult after = run("idevicesetlocation", {"-u", config.udid, "--", "1", "2"});
  EXPECT_EQ(after.exit_code, 0) << after.describe();
  // The same command failed before, so this event belongs to the second run.
  EXPECT_TRUE(fake.journal().wait_for_count(1, kJournalWait));
}

// A phone whose user reset its trust forgets this computer for good: usbmuxd's record
// stays stale even after the user taps Trust again, so ideviceinfo (which reuses the
// record it finds) fails, until idevicepair sends a new Pair request.
TEST_F(LibimobiledeviceTools, APhoneThatForgotThisComputerTakesOnlyANewPairing) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  fake.attach(config);
  // Shows that the stored record works to begin with; otherwise the failure below could have
  // another cause than the reset.
  EXPECT_EQ(run("ideviceinfo", {"-u", config.udid, "-k", "DeviceName"}).out, "iPhone\n");

  // Both calls are needed. The first makes the phone forget the existing record, and the second
  // restores trust without making that record valid again, so what fails next is the old record
  // and not a lack of trust.
  fake.set_trust(config.udid, TrustState::untrusted);
  fake.set_trust(config.udid, TrustState::trusted);
  ProcessResult stale = run("ideviceinfo", {"-u", config.udid, "-k", "DeviceName"});
  EXPECT_NE(stale.exit_code, 0);
  EXPECT_THAT(stale.err, HasSubstr("Invalid HostID")) << stale.describe();

  ProcessResult paired = run("idevicepair", {"-u", config.udid, "pair"});
  EXPECT_EQ(paired.exit_code, 0) << paired.describe();
  EXPECT_THAT(paired.out, HasSubstr("SUCCESS")) << paired.describe();
  // Plain ideviceinfo works again without any change to its arguments, because it now finds the
  // new record.
  ProcessResult again = run("ideviceinfo", {"-u", config.udid, "-k", "DeviceName"});
  EXPECT_EQ(again.out, "iPhone\n") << again.describe();
}

TEST_F(LibimobiledeviceTools, TheSimulateLocationServiceIsMissingWhereRealDevicesLackIt) {
  // Four devices, each with a single reason for the service not to start: an iOS version from 17
  // on, developer mode off, a refusal by name, and no developer image. Everything else is left at
  // its default, so a failure points to one cause.
  DeviceConfig ios17 = device("00008120-000000000000A017");
  ios17.product_version = "17.4";
  DeviceConfig developer_mode_off = device("00008110-000000000000A016");
  developer_mode_off.developer_mode = false;
  DeviceConfig refused = device("00008110-000000000000A015");
  refused.faults.refused_services[kSimulateLocation] = "ServiceProhibited";
  DeviceConfig no_image = device("00008110-000000000000A014");
  no_image.developer_image_mounted = false;
  // The tool reports all four causes with the same message, so one expectation fits every round.
  for (const auto& config : {ios17, developer_mode_off, refused, no_image}) {
    fake.attach(config);
    ProcessResult result = run("idevicesetlocation", {"-u", config.udid, "--", "1", "2"});
    EXPECT_NE(result.exit_code, 0) << config.udid;
    EXPECT_THAT(result.out, HasSubstr("Could not start the simulatelocation service")) << result.describe();
  }
  // Checked once, after all four attempts: no location was recorded, and the service was not
  // counted as started.
  EXPECT_EQ(fake.journal().size(), 0u);
  EXPECT_EQ(fake.counters().services_started(kSimulateLocation), 0);
}

// ideviceimagemounter (libimobiledevice 1.3.0) uploads with ReceiveBytes and mounts
// with the signature file; it exits 0 only when the device answers "Complete".
TEST_F(LibimobiledeviceTools, IdeviceimagemounterListsAndMountsADeveloperImageWithItsSignature) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  config.developer_image_mounted = false;  // as after a reboot
  fake.attach(config);
  velorin::tests::TempDir folder;
  auto files = fake_iphone::make_developer_image_bundle(folder.path(), "16.7");

  ProcessResult before = run("ideviceimagemounter", {"-u", config.udid, "-l"});
  EXPECT_EQ(before.exit_code, 0) << before.describe();
  // The number in brackets is the count of signatures, not an index: 0 with nothing mounted, 1 in
  // the list taken after the mount.
  EXPECT_THAT(before.out, HasSubstr("ImageSignature[0]:")) << before.describe();
  EXPECT_THAT(before.out, HasSubstr("Status: Complete"));

  // This tool takes the signature as a separate argument, which is what lets the next test pair an
  // image with the wrong one.
  ProcessResult mount = run("ideviceimagemounter", {"-u", config.udid, files.image.string(), files.signature.string()});
  EXPECT_EQ(mount.exit_code, 0) << mount.describe();
  EXPECT_THAT(mount.out, HasSubstr("Mounting...\nDone.\n")) << mount.describe();
  auto mounted = fake.mounted_image(config.udid);
  // Guards the access below, which needs a mounted image to be present.
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->image_type, "Developer");

  ProcessResult after = run("ideviceimagemounter", {"-u", config.udid, "-l"});
  EXPECT_THAT(after.out, HasSubstr("ImageSignature[1]:")) << after.describe();
  // Checks the effect and not just the listing: a location can be set only now that the image is
  // there.
  ProcessResult set = run("idevicesetlocation", {"-u", config.udid, "--", "1.5", "2.5"});
  EXPECT_EQ(set.exit_code, 0) << set.describe();
  EXPECT_TRUE(fake.journal().wait_for_count(1, kJournalWait));
}

TEST_F(LibimobiledeviceTools, IdeviceimagemounterIsRefusedAnImageWithAnotherImagesSignature) {
  DeviceConfig config = device("00008110-000A1B2C3D4E5F01");
  config.developer_image_mounted = false;
  fake.attach(config);
  velorin::tests::TempDir folder;
  auto image = fake_iphone::make_developer_image_bundle(folder.path(), "16.7");
  // A second bundle for another version, in the same folder, supplies a genuine signature that
  // belongs to a different image.
  auto other = fake_iphone::make_developer_image_bundle(folder.path(), "16.4");

  // The 16.7 image goes with the 16.4 signature; both files are readable, so only their mismatch
  // can cause the refusal.
  ProcessResult mount = run("ideviceimagemounter", {"-u", config.udid, image.image.string(), other.signature.string()});
  EXPECT_NE(mount.exit_code, 0) << mount.describe();
  EXPECT_THAT(mount.out, HasSubstr("Error: ImageMountFailed")) << mount.describe();
  EXPECT_FALSE(fake.mounted_image(config.udid));
  // The refused mount must leave the device as it was, so the location service still cannot start.
  ProcessResult set = run("idevicesetlocation", {"-u", config.udid, "--", "1.5", "2.5"});
  EXPECT_NE(set.exit_code, 0) << set.describe();
}

}  // namespace
