// The fake iPhone's device configuration (as velorin-fake-iphone reads it) and the
// counting behind its drop-after-N-sets fault.

#include "fakes/fake_iphone/device.h"
#include "fakes/fake_iphone/device_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fake_iphone::ConnectionType;
using fake_iphone::Device;
using fake_iphone::DeviceConfig;
using fake_iphone::Faults;
using fake_iphone::TrustState;
using nlohmann::json;

// Covers the conversions as well as plain copies: words become enum values, millisecond counts
// become durations, and nested JSON is kept as it is. A new setting belongs here and, if it has a
// restricted form, in the rejection table below.
TEST(FakeDeviceConfig, ReadsEveryDeviceSettingFromJson) {
  DeviceConfig config = fake_iphone::device_config_from_json(json::parse(R"({
      "udid": "00008110-000A1B2C3D4E5F01", "name": "Work phone", "product_type": "iPhone16,2",
      "product_version": "17.4", "build_version": "21E999", "trust": "untrusted",
      "trust_after_pairing_dialog": true, "developer_mode": null, "connection": "Network",
      "network_address": "fe80::1c2d:3eff:fe4f:5a6b",
      "faults": {"refused_services": ["com.apple.misagent"], "drop_after_sets": 3, "drop_times": -1,
                 "set_delay_ms": 2000, "start_service_delay_ms": 50},
      "extra_values": {"DeviceColor": "2"}, "service_settings": {"tunnel": {"mtu": 1280}}})"));
  EXPECT_EQ(config.udid, "00008110-000A1B2C3D4E5F01");
  EXPECT_EQ(config.name, "Work phone");
  EXPECT_EQ(config.product_type, "iPhone16,2");
  EXPECT_EQ(config.product_version, "17.4");
  // The table further down expects 21E219 for iOS 17.4, so 21E999 coming back shows that a
  // configured build wins over the derived one.
  EXPECT_EQ(fake_iphone::build_version_of(config), "21E999");
  EXPECT_EQ(config.trust, TrustState::untrusted);
  EXPECT_TRUE(config.trust_after_pairing_dialog);
  // An explicit null means no value at all, which is different from false.
  EXPECT_EQ(config.developer_mode, std::nullopt);
  EXPECT_EQ(config.connection, ConnectionType::network);
  EXPECT_EQ(config.network_address, "fe80::1c2d:3eff:fe4f:5a6b");
  // The list form names a service without an error, so the reader fills in InvalidService.
  EXPECT_EQ(config.faults.refused_services.at("com.apple.misagent"), "InvalidService");
  EXPECT_EQ(config.faults.drop_after_sets, 3);
  EXPECT_EQ(config.faults.drop_times, -1);
  EXPECT_EQ(config.faults.set_delay, std::chrono::milliseconds(2000));
  EXPECT_EQ(config.faults.start_service_delay, std::chrono::milliseconds(50));
  EXPECT_EQ(config.extra_values["DeviceColor"], "2");
  EXPECT_EQ(config.service_settings["tunnel"]["mtu"], 1280);
}

// The complaint is matched as a part of the message, so wording around it may change freely. An
// exception of another type is not caught here and fails the test.
TEST(FakeDeviceConfig, RejectsBadSettingsWithAReadableText) {
  struct Case {
    const char* json;
    const char* complaint;
  };
  // Apart from the first row, each one has a udid and a single bad setting, so the complaint can
  // only come from that setting.
  const Case cases[] = {
      {R"({"name": "No UDID"})", "a device needs a udid"},
      {R"({"udid": "U", "trust": "maybe"})", "trust must be"},
      {R"({"udid": "U", "connection": "Bluetooth"})", "connection must be"},
      {R"({"udid": "U", "network_address": "192.168.1.20"})", "network_address must be an IPv6 address"},
      {R"({"udid": "U", "developer_mode": "yes"})", "developer_mode must be"},
      {R"({"udid": "U", "faults": {"drop_after_sets": 0}})", "drop_after_sets must be"},
      {R"({"udid": "U", "faults": {"set_delay_ms": -5}})", "set_delay_ms must be"},
      {R"({"udid": "U", "faults": {"explode": true}})", "unknown fault \"explode\""},
      {R"({"udid": "U", "colour": "red"})", "unknown device setting \"colour\""},
      {R"({"udid": "U", "provisioning_profiles": ["/nonexistent/p.mobileprovision"]})",
       "cannot read provisioning profile"},
  };
  for (const auto& c : cases) {
    try {
      fake_iphone::device_config_from_json(json::parse(c.json));
      // Reached only when the call above did not throw.
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), testing::HasSubstr(c.complaint)) << c.json;
    }
  }
}

// Only the product type and the version are configured; the other columns are what the fake must
// derive from those two. Leaving out build_version is what makes the build a derived value.
TEST(FakeDeviceConfig, DerivesIdentityValuesAsRealDevicesReportThem) {
  struct Case {
    const char* product_type;
    const char* version;
    const char* build;  // a known build, or the start of a made-up one
    const char* device_class;
    unsigned product_id;
    int major;
    const char* hardware_model;
    uint64_t chip_id;
    bool tunnel;  // iOS 17.4 or later: CoreDeviceProxy
  };
  // The tunnel column has its boundary between 17.3.1 (false) and 17.4 (true). Version 26.1 must
  // be true although its minor number is below 4, so the major number has to be compared first.
  const Case cases[] = {
      {"iPhone14,5", "16.7.2", "20H115", "iPhone", 0x12a8, 16, "D17AP", 0x8110, false},
      {"iPhone16,2", "17.4", "21E219", "iPhone", 0x12a8, 17, "D84AP", 0x8130, true},
      {"iPhone15,3", "17.3.1", "21D101", "iPhone", 0x12a8, 17, "D74AP", 0x8120, false},
      {"iPad13,4", "15.2", "19C", "iPad", 0x12ab, 15, "J517AP", 0x8103, false},
      {"iPod9,1", "9.3.5", "13D", "iPod", 0x12aa, 9, "J00AP", 0x8120, false},
      // Today's phones: the iPhone 17 family on iOS 26 and 27.
      {"iPhone18,3", "26.1", "23B85", "iPhone", 0x12a8, 26, "V57AP", 0x8150, true},
      {"iPhone18,1", "27.0", "24A", "iPhone", 0x12a8, 27, "V53AP", 0x8150, true},
      {"iPhone18,4", "27.0.1", "24A101", "iPhone", 0x12a8, 27, "D23AP", 0x8150, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product_type) + " " + c.version);
    DeviceConfig config;
    config.udid = "U";
    config.product_type = c.product_type;
    config.product_version = c.version;
    // A prefix match serves both kinds of row: a full known build such as 20H115, and just the
    // start, such as 19C, where the rest is made up.
    EXPECT_THAT(fake_iphone::build_version_of(config), testing::StartsWith(c.build));
    EXPECT_EQ(fake_iphone::device_class_of(config), c.device_class);
    EXPECT_EQ(fake_iphone::usb_product_id_of(config), c.product_id);
    EXPECT_EQ(fake_iphone::ios_major_version(config), c.major);
    EXPECT_EQ(fake_iphone::hardware_model_of(config), c.hardware_model);
    EXPECT_EQ(fake_iphone::chip_id_of(config), c.chip_id);
    EXPECT_EQ(fake_iphone::ios_version_at_least(config, 17, 4), c.tunnel);
    // The identifier is expected from chip 0x8120 upwards, so the rows with 0x8103 and 0x8110 must
    // lack it. count() gives 0 or 1, hence the unsigned values.
    EXPECT_EQ(fake_iphone::ap_personalization_identifiers(c.chip_id).count("Ap,SikaFuse"), c.chip_id >= 0x8120 ? 1u : 0u);
  }
}

// Which of ten sets in a row keep the connection (true) or drop it (false).
std::vector<bool> run_sets(int after, int times) {
  // A new device for each run, so no sets counted by an earlier run shift the pattern.
  DeviceConfig config;
  config.udid = "U";
  Device device(config);
  Faults faults;
  faults.drop_after_sets = after;
  faults.drop_times = times;
  device.set_faults(faults);
  std::vector<bool> kept;
  // The call both counts a set and says whether the connection survives it, so ten calls stand for
  // ten sets.
  for (int i = 0; i < 10; ++i) kept.push_back(device.count_set_keeps_connection());
  return kept;
}

// The first argument is the interval and the second how many drops are allowed. With (3, 2) sets 3
// and 6 drop and set 9 no longer does; -1 never runs out, and 0 drops nothing even at an interval
// of 1.
TEST(FakeDeviceFaults, DropsAfterEveryNthSetAsOftenAsAsked) {
  // One-letter names let each expected row read as a timeline of ten sets.
  const bool K = true;
  const bool D = false;
  EXPECT_EQ(run_sets(3, 1), (std::vector<bool>{K, K, D, K, K, K, K, K, K, K}));
  EXPECT_EQ(run_sets(3, 2), (std::vector<bool>{K, K, D, K, K, D, K, K, K, K}));
  EXPECT_EQ(run_sets(2, -1), (std::vector<bool>{K, D, K, D, K, D, K, D, K, D}));
  EXPECT_EQ(run_sets(1, 0), (std::vector<bool>(10, K)));
}

}  // namespace
