// go-ios (the npm package's binary) against the fake iPhone, on an iOS 16 device.

#include "conformance/third_party_clients.h"
#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/image_bundles.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using fake_iphone::DeviceConfig;
using fake_iphone::FakeIphone;
using fake_iphone::LocationEvent;
using fake_iphone::TrustState;
using testing::HasSubstr;
using velorin::tests::ProcessResult;

// These tests run the go-ios command line as a child process against an in-process fake of the
// phone and its multiplexer, then check what the client printed, what the fake recorded, or both.
// A test first attaches its configured devices to the fixture's fake, then starts the client
// through ios(), whose environment points at that fake. Location changes arrive in the fake's
// journal and TLS sessions in its counters. Because the client is a separate process, effects on
// the device are waited for, up to the limit below, rather than assumed at its exit.
constexpr auto kJournalWait = std::chrono::seconds(10);

// Tests that need another name, trust state or image state change the returned config before they
// attach it.
DeviceConfig ios16_device(const std::string& udid) {
  DeviceConfig config;
  config.udid = udid;
  config.product_type = "iPhone14,5";
  config.product_version = "16.7.2";
  return config;
}

class GoIos : public testing::Test {
 protected:
  // Runs `ios ARGS` against the fake, with a home of its own and no go-ios agent
  // or tunnel service to find.
  ProcessResult ios(std::vector<std::string> args) {
    auto binary = velorin::tests::go_ios_binary();
    // A missing binary fails the test instead of skipping it. The caller still gets a default
    // result, so its own assertions run as well.
    if (!binary) {
      ADD_FAILURE() << "go-ios not found in node_modules (npm ci, run by ./test, installs it)";
      return {};
    }
    // One bound but never listening port serves as both agent and tunnel port, so connections to
    // either are refused while the fixture lives.
    std::string refused = std::to_string(refused_.port());
    args.insert(args.begin(), *binary);
    args.push_back("--tunnel-info-port=" + refused);
    return velorin::tests::run_process(args,
                                         {{"USBMUXD_SOCKET_ADDRESS", fake.go_ios_address()},
                                          {"HOME", home_.path().string()},
                                          {"GO_IOS_AGENT_HOST", "127.0.0.1"},
                                          {"GO_IOS_AGENT_PORT", refused},
                                          {"ENABLE_GO_IOS_AGENT", std::nullopt},
                                          {"GO_IOS_UDID", std::nullopt},
                                          {"udid", std::nullopt}},
                                         velorin::tests::kClientTimeout);
  }

  // A fixture is built for each test, so devices, journal and counters never carry over. Devices
  // have a developer image unless their own config says otherwise, as the image test's does.
  FakeIphone fake{{.developer_image_mounted = true}};
  velorin::tests::RefusedPort refused_;
  velorin::tests::TempDir home_;
};

TEST_F(GoIos, ListShowsTheAttachedDevices) {
  fake.attach(ios16_device("00008110-000A1B2C3D4E5F01"));
  fake.attach(ios16_device("00008110-000A1B2C3D4E5F02"));

  ProcessResult result = ios({"list"});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  // With exceptions off, malformed output gives a discarded value, so the comparison fails and
  // prints the process result instead of throwing.
  auto listed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_EQ(listed, nlohmann::json::parse(R"({"deviceList": ["00008110-000A1B2C3D4E5F01",
                                                              "00008110-000A1B2C3D4E5F02"]})"))
      << result.describe();
}

TEST_F(GoIos, InfoReadsTheDeviceInATlsSession) {
  DeviceConfig config = ios16_device("00008110-000A1B2C3D4E5F01");
  config.name = "Work phone";
  fake.attach(config);

  ProcessResult result = ios({"info", "--udid=" + config.udid});
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  auto info = nlohmann::json::parse(result.out, nullptr, false);
  // value() throws on anything but an object, so stop here if the output did not parse to one.
  ASSERT_TRUE(info.is_object()) << result.describe();
  EXPECT_EQ(info.value("DeviceName", ""), "Work phone");
  EXPECT_EQ(info.value("ProductType", ""), "iPhone14,5");
  EXPECT_EQ(info.value("ProductVersion", ""), "16.7.2");
  EXPECT_EQ(info.value("UniqueDeviceID", ""), config.udid);
  // A lower bound only: how many sessions one info run opens is left to go-ios.
  EXPECT_GE(fake.counters().sessions_started(config.udid), 1);
}

TEST_F(GoIos, SetlocationAndResetlocationReachTheDevice) {
  const std::string udid = "00008110-000A1B2C3D4E5F01";
  fake.attach(ios16_device(udid));

  ProcessResult set = ios({"setlocation", "--udid=" + udid, "--lat=48.8566", "--lon=2.3522"});
  EXPECT_EQ(set.exit_code, 0) << set.describe();
  // Waiting for the set before starting the reset fixes the order of the two events checked below.
  ASSERT_TRUE(fake.journal().wait_for_count(1, kJournalWait));
  ProcessResult reset = ios({"resetlocation", "--udid=" + udid});
  EXPECT_EQ(reset.exit_code, 0) << reset.describe();
  ASSERT_TRUE(fake.journal().wait_for_count(2, kJournalWait));

  auto events = fake.journal().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LocationEvent::Kind::set);
  // go-ios sends six decimals, so 48.8566 arrives as "48.856600"; the parsed number is still the
  // one given.
  EXPECT_EQ(events[0].latitude_text, "48.856600");
  EXPECT_EQ(events[0].longitude_text, "2.352200");
  EXPECT_DOUBLE_EQ(events[0].latitude, 48.8566);
  EXPECT_DOUBLE_EQ(events[0].longitude, 2.3522);
  EXPECT_EQ(events[0].service, "com.apple.dt.simulatelocation");
  EXPECT_EQ(events[1].kind, LocationEvent::Kind::clear);
  EXPECT_EQ(events[1].udid, udid);
}

TEST_F(GoIos, ALockedDeviceFailsWithPasswordProtected) {
  DeviceConfig config = ios16_device("00008110-000A1B2C3D4E5F01");
  config.trust = TrustState::locked;
  fake.attach(config);

  ProcessResult result = ios({"info", "--udid=" + config.udid});
  EXPECT_THAT(result.err, HasSubstr("PasswordProtected")) << result.describe();
  EXPECT_EQ(fake.counters().sessions_started(), 0);
}

// Writes two lowercase digits per byte, high half first: 0xAF gives 10 and 15, so "af". The
// unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// `ios image list` and `ios image mount` (a .dmg with its .signature beside it).
TEST_F(GoIos, ImageListAndMountAgreeWithTheFake) {
  DeviceConfig config = ios16_device("00008110-000A1B2C3D4E5F01");
  config.developer_image_mounted = false;
  fake.attach(config);
  velorin::tests::TempDir folder;
  auto files = fake_iphone::make_developer_image_bundle(folder.path(), "16.7");

  ProcessResult before = ios({"image", "list", "--udid=" + config.udid});
  EXPECT_EQ(before.exit_code, 0) << before.describe();
  // Both streams are searched, so the check does not depend on which one go-ios writes to.
  EXPECT_THAT(before.out + before.err, HasSubstr("none")) << before.describe();

  ProcessResult mount = ios({"image", "mount", "--path=" + files.image.string(), "--udid=" + config.udid});
  EXPECT_THAT(mount.out + mount.err, HasSubstr("success mounting image")) << mount.describe();
  // go-ios sends MountImage and leaves without reading the answer.
  ASSERT_TRUE(velorin::tests::eventually([&] { return fake.mounted_image(config.udid).has_value(); }, kJournalWait))
      << mount.describe();
  auto mounted = fake.mounted_image(config.udid);
  std::ifstream signature_file(files.signature, std::ios::binary);
  std::string signature((std::istreambuf_iterator<char>(signature_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mounted->signature, signature);

  ProcessResult after = ios({"image", "list", "--udid=" + config.udid});
  // The list shows a mounted image by its signature in hex, so the raw bytes must be converted
  // before the search.
  EXPECT_THAT(after.out + after.err, HasSubstr(hex(signature))) << after.describe();
}

}  // namespace
