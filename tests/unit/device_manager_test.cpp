// The device manager over a mock of the device services: records, names, locked and
// untrusted devices, the info cache and the active-device rules.
#include "velorin/core/devices/device_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/log_capture.h"
#include "support/mock_device_services.h"
#include "support/run_loop.h"

namespace velorin {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using velorin::tests::LogCapture;
using velorin::tests::MockDeviceServices;
using velorin::tests::MockLockdownSession;
using velorin::tests::run_task;

// What one simulated device answers over lockdown.
struct FakeDevice {
  std::optional<std::string> name, product_type, version;
  std::optional<bool> developer_mode;
  std::string open_error;           // non-empty: opening the session fails with this text
  ios::DeviceErrorCode open_error_code = ios::DeviceErrorCode::other;  // and this code
  bool developer_mode_fails = false;
};

FakeDevice trusted(std::optional<std::string> name, std::optional<std::string> product_type,
                   std::optional<std::string> version, std::optional<bool> developer_mode = std::nullopt,
                   bool developer_mode_fails = false) {
  FakeDevice d;
  d.name = std::move(name);
  d.product_type = std::move(product_type);
  d.version = std::move(version);
  d.developer_mode = developer_mode;
  d.developer_mode_fails = developer_mode_fails;
  return d;
}

FakeDevice failing(ios::DeviceErrorCode code, std::string error) {
  FakeDevice d;
  d.open_error = std::move(error);
  d.open_error_code = code;
  return d;
}

ios::MuxDevice entry(std::string udid, std::string conn = "USB") {
  ios::MuxDevice d;
  d.udid = std::move(udid);
  d.connection_type = std::move(conn);
  d.text = "MuxDevice(" + d.udid + ")";
  return d;
}

class DeviceManagerTest : public ::testing::Test {
 protected:
  DeviceManagerTest() : services(std::make_shared<NiceMock<MockDeviceServices>>()), manager(services, workers) {
    ON_CALL(*services, list_devices()).WillByDefault([this] { return listing; });
    ON_CALL(*services, open_lockdown(_, _))
        .WillByDefault([this](const std::string& udid, const std::optional<std::string>& conn) {
          opened.emplace_back(udid, conn.value_or("(default)"));
          const FakeDevice& d = devices.at(udid);
          if (!d.open_error.empty()) throw ios::DeviceError(d.open_error_code, d.open_error);
          auto session = std::make_unique<NiceMock<MockLockdownSession>>();
          ON_CALL(*session, get_value(_)).WillByDefault([d](const std::string& key) -> std::optional<std::string> {
            if (key == "DeviceName") return d.name;
            if (key == "ProductType") return d.product_type;
            if (key == "ProductVersion") return d.version;
            return std::nullopt;
          });
          ON_CALL(*session, developer_mode_status()).WillByDefault([d]() -> std::optional<bool> {
            if (d.developer_mode_fails) throw ios::DeviceError("GetProhibited (-13)");
            return d.developer_mode;
          });
          return session;
        });
  }

  std::vector<DeviceRecord> list() { return run_task(io, manager.list_devices()); }

  asio::io_context io;
  std::shared_ptr<NiceMock<MockDeviceServices>> services;
  asio::thread_pool workers{1};
  DeviceManager manager;
  std::vector<ios::MuxDevice> listing;
  std::map<std::string, FakeDevice> devices;
  std::vector<std::pair<std::string, std::string>> opened;
};

struct InfoCase {
  std::string label;
  FakeDevice device;
  std::string udid;
  std::string expected;  // the whole record as JSON text
  friend void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.label; }
};

class DeviceRecordTest : public DeviceManagerTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(DeviceRecordTest, RecordHasTheDocumentedKeysAndValues) {
  const InfoCase& c = GetParam();
  devices[c.udid] = c.device;
  listing = {entry(c.udid)};
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(), json::parse(c.expected).dump());
}

const std::string kUdid = "00008130-001A2B3C4D5E6F70";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceRecordTest,
    ::testing::Values(
        InfoCase{"trusted_work_phone",
                 trusted("Work phone", "iPhone16,2", "17.4", true),
                 kUdid,
                 R"j({"id":"00008130-001A2B3C4D5E6F70","platform":"iOS","connection_type":"USB",
                     "name":"Work phone (iPhone 15 Pro Max)","model":"iPhone 15 Pro Max","ios_version":"17.4",
                     "version":"iOS 17.4","trusted":true,"developer_mode":true})j"},
        InfoCase{"name_equal_to_model",
                 trusted("iPhone 15", "iPhone15,4", "17.1", false),
                 "A1",
                 R"j({"id":"A1","platform":"iOS","connection_type":"USB","name":"iPhone 15","model":"iPhone 15",
                     "ios_version":"17.1","version":"iOS 17.1","trusted":true,"developer_mode":false})j"},
        InfoCase{"ipad_keeps_raw_product_type",
                 trusted("Studio", "iPad13,1", "16.7.2", std::nullopt),
                 "A2",
                 R"j({"id":"A2","platform":"iOS","connection_type":"USB","name":"Studio (iPad13,1)",
                     "model":"iPad13,1","ios_version":"16.7.2","version":"iOS 16.7.2","trusted":true,
                     "developer_mode":null})j"},
        InfoCase{"no_name_no_version",
                 trusted(std::nullopt, "iPhone17,1", std::nullopt, std::nullopt),
                 "A3",
                 R"j({"id":"A3","platform":"iOS","connection_type":"USB","name":"iPhone (iPhone 16 Pro)",
                     "model":"iPhone 16 Pro","ios_version":"","version":"iOS","trusted":true,"developer_mode":null})j"},
        InfoCase{"no_product_type",
                 trusted("Old", std::nullopt, "15.8", true),
                 "A4",
                 R"j({"id":"A4","platform":"iOS","connection_type":"USB","name":"Old (Apple device)",
                     "model":"Apple device","ios_version":"15.8","version":"iOS 15.8","trusted":true,
                     "developer_mode":true})j"},
        InfoCase{"developer_mode_query_fails",
                 trusted("Work phone", "iPhone18,4", "26.0", true, true),
                 "A5",
                 R"j({"id":"A5","platform":"iOS","connection_type":"USB","name":"Work phone (iPhone Air)",
                     "model":"iPhone Air","ios_version":"26.0","version":"iOS 26.0","trusted":true,
                     "developer_mode":null})j"},
        InfoCase{"passcode_locked",
                 failing(ios::DeviceErrorCode::locked, "lockdown session with X failed: PasswordProtected (-17)"),
                 kUdid,
                 R"j({"id":"00008130-001A2B3C4D5E6F70","platform":"iOS","connection_type":"USB",
                     "name":"iPhone \u2014 unlock it and tap Trust","model":"Apple device","ios_version":"",
                     "version":"Locked","trusted":false,"developer_mode":null})j"},
        InfoCase{"waiting_for_trust",
                 failing(ios::DeviceErrorCode::not_trusted,
                         "lockdown session with X failed: PairingDialogResponsePending (-19)"),
                 "B1",
                 R"j({"id":"B1","platform":"iOS","connection_type":"USB",
                     "name":"iPhone \u2014 unlock it and tap Trust","model":"Apple device","ios_version":"",
                     "version":"Locked","trusted":false,"developer_mode":null})j"},
        InfoCase{"passcode_word",
                 failing(ios::DeviceErrorCode::locked, "Passcode required"),
                 "B2",
                 R"j({"id":"B2","platform":"iOS","connection_type":"USB",
                     "name":"iPhone \u2014 unlock it and tap Trust","model":"Apple device","ios_version":"",
                     "version":"Locked","trusted":false,"developer_mode":null})j"},
        InfoCase{"other_lockdown_failure",
                 failing(ios::DeviceErrorCode::not_paired, "lockdown session with X failed: InvalidHostID (-21)"),
                 kUdid,
                 R"j({"id":"00008130-001A2B3C4D5E6F70","platform":"iOS","connection_type":"USB",
                     "name":"iPhone (00008130\u2026)","model":"Apple device","ios_version":"","version":"iOS",
                     "trusted":false,"developer_mode":null})j"},
        InfoCase{"code_not_text_decides",
                 failing(ios::DeviceErrorCode::other, "PasswordProtected, Passcode or Pairing in an odd text"),
                 "B3",
                 R"j({"id":"B3","platform":"iOS","connection_type":"USB","name":"iPhone (B3\u2026)",
                     "model":"Apple device","ios_version":"","version":"iOS","trusted":false,
                     "developer_mode":null})j"},
        InfoCase{"short_udid_kept_whole",
                 failing(ios::DeviceErrorCode::device_gone, "device is not attached: NoDevice (-3)"),
                 "abc",
                 R"j({"id":"abc","platform":"iOS","connection_type":"USB","name":"iPhone (abc\u2026)",
                     "model":"Apple device","ios_version":"","version":"iOS","trusted":false,
                     "developer_mode":null})j"}),
    [](const auto& info) { return info.param.label; });

TEST_F(DeviceManagerTest, LockdownFailureIsLoggedWithItsReason) {
  LogCapture capture;
  devices["B1"] = failing(ios::DeviceErrorCode::locked, "PasswordProtected (-17)");
  listing = {entry("B1")};
  list();
  EXPECT_THAT(capture.lines(), ::testing::Contains("INFO velorin.device_manager: Lockdown info for B1 unavailable: "
                                                   "PasswordProtected (-17)"));
}

TEST_F(DeviceManagerTest, ValueReadFailureCountsAsUntrusted) {
  devices["C1"] = trusted("C", "iPhone15,2", "17.0");
  listing = {entry("C1")};
  EXPECT_CALL(*services, open_lockdown("C1", _)).WillOnce([](auto&, auto&) {
    auto session = std::make_unique<NiceMock<MockLockdownSession>>();
    ON_CALL(*session, get_value(_)).WillByDefault([](const std::string&) -> std::optional<std::string> {
      throw ios::DeviceError("reading DeviceName failed: SessionInactive (-23)");
    });
    return session;
  });
  auto records = list();
  EXPECT_EQ(records[0]["trusted"], false);
  EXPECT_EQ(records[0]["name"], "iPhone (C1\u2026)");
}

TEST_F(DeviceManagerTest, NoMultiplexerGivesAnEmptyListAndClearsTheActiveDevice) {
  devices["A"] = trusted("One", "iPhone15,2", "17.0");
  listing = {entry("A")};
  list();
  ASSERT_EQ(manager.active_device_id(), "A");

  LogCapture capture;
  EXPECT_CALL(*services, list_devices()).WillOnce([]() -> std::vector<ios::MuxDevice> {
    throw ios::DeviceError("cannot reach usbmuxd: No such file or directory");
  });
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(manager.cached_devices().empty());
  EXPECT_EQ(manager.active_device_id(), std::nullopt);
  EXPECT_EQ(manager.get_active_device(), std::nullopt);
  EXPECT_THAT(capture.lines(), ::testing::Contains("DEBUG velorin.device_manager: usbmux listing failed: cannot reach "
                                                   "usbmuxd: No such file or directory"));
}

TEST_F(DeviceManagerTest, TrustedInfoIsReadOnceUntrustedIsReadAtEveryListing) {
  devices["T"] = trusted("Trusted", "iPhone14,5", "16.7.2");
  devices["U"] = failing(ios::DeviceErrorCode::not_trusted, "PairingDialogResponsePending (-19)");
  listing = {entry("T"), entry("U")};
  list();
  list();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), std::pair<std::string, std::string>{"T", "USB"}), 1);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), std::pair<std::string, std::string>{"U", "USB"}), 2);

  // The user taps Trust: the next listing shows the trusted record, later ones reuse it.
  devices["U"] = trusted("Now trusted", "iPhone16,1", "17.5");
  auto records = list();
  EXPECT_EQ(records[1]["name"], "Now trusted (iPhone 15 Pro)");
  EXPECT_EQ(records[1]["trusted"], true);
  list();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), std::pair<std::string, std::string>{"U", "USB"}), 3);

  // A renamed device keeps its first name for the life of the process.
  devices["T"].name = "Renamed";
  EXPECT_EQ(list()[0]["name"], "Trusted (iPhone 13)");
}

TEST_F(DeviceManagerTest, ActiveDeviceFollowsTheListing) {
  devices["A"] = trusted("A", "iPhone15,2", "17.0");
  devices["B"] = trusted("B", "iPhone15,3", "17.0");
  EXPECT_EQ(manager.active_device_id(), std::nullopt);
  EXPECT_FALSE(manager.select_device("A"));  // nothing listed yet

  listing = {entry("A"), entry("B")};
  list();
  EXPECT_EQ(manager.active_device_id(), "A");  // the first listed, without any user action
  EXPECT_TRUE(manager.select_device("B"));
  EXPECT_EQ(manager.get_active_device().value()["id"], "B");
  list();
  EXPECT_EQ(manager.active_device_id(), "B");  // kept while listed

  EXPECT_FALSE(manager.select_device("C"));
  EXPECT_EQ(manager.active_device_id(), "B");

  listing = {entry("A")};  // B unplugged
  list();
  EXPECT_EQ(manager.active_device_id(), "A");
  listing = {entry("A"), entry("B")};  // B back, not first
  list();
  EXPECT_EQ(manager.active_device_id(), "A");

  listing = {};
  list();
  EXPECT_EQ(manager.active_device_id(), std::nullopt);
  listing = {entry("B")};  // B back alone
  list();
  EXPECT_EQ(manager.active_device_id(), "B");
}

// The first device the multiplexer names is active, and announced once, before its
// lockdown read: a position can go to it meanwhile; its record comes with the listing.
TEST_F(DeviceManagerTest, FirstDeviceIsActiveBeforeItsInfoIsRead) {
  std::vector<std::optional<std::string>> announced;
  DeviceManager own(services, workers, [&](const std::optional<std::string>& id) { announced.push_back(id); });
  devices["A"] = trusted("A", "iPhone15,2", "17.0");
  devices["B"] = trusted("B", "iPhone15,3", "17.0");
  listing = {entry("A"), entry("B")};
  std::optional<std::string> active_while_reading;
  std::optional<DeviceRecord> record_while_reading;
  ON_CALL(*services, open_lockdown("A", _)).WillByDefault([&](auto&, auto&) -> std::unique_ptr<ios::LockdownSession> {
    active_while_reading = own.active_device_id();
    record_while_reading = own.get_active_device();
    throw ios::DeviceError("PasswordProtected");
  });
  run_task(io, own.list_devices());
  EXPECT_EQ(active_while_reading, "A");
  EXPECT_EQ(record_while_reading, std::nullopt);  // no record until the listing is done
  EXPECT_EQ(own.get_active_device().value()["id"], "A");
  EXPECT_EQ(announced, (std::vector<std::optional<std::string>>{"A"}));
}

TEST_F(DeviceManagerTest, CableAndNetworkGiveTwoRecordsWithOneIdAndOneRead) {
  devices["D"] = trusted("Dual", "iPhone17,3", "18.2");
  listing = {entry("D", "USB"), entry("D", "Network")};
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "D");
  EXPECT_EQ(records[1]["id"], "D");
  EXPECT_EQ(records[0]["connection_type"], "USB");
  EXPECT_EQ(records[1]["connection_type"], "Network");
  EXPECT_EQ(records[1]["name"], "Dual (iPhone 16)");
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_TRUE(manager.select_device("D"));
  EXPECT_EQ(manager.get_active_device().value()["connection_type"], "USB");
}

TEST_F(DeviceManagerTest, EntryWithoutSerialOrTypeUsesItsTextAndUSB) {
  ios::MuxDevice bare;
  bare.text = "MuxDevice(handle=7)";
  devices["MuxDevice(handle=7)"] = failing(ios::DeviceErrorCode::device_gone, "NoDevice (-3)");
  listing = {bare};
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "MuxDevice(handle=7)");
  EXPECT_EQ(records[0]["connection_type"], "USB");
  EXPECT_EQ(records[0]["name"], "iPhone (MuxDevic\u2026)");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, "USB");
}

TEST(AppleModelMap, HasTheThirtyFourIPhones) {
  EXPECT_EQ(APPLE_MODEL_MAP.size(), 34u);
  EXPECT_EQ(APPLE_MODEL_MAP.at("iPhone12,8"), "iPhone SE (2nd gen)");
  EXPECT_EQ(APPLE_MODEL_MAP.at("iPhone17,5"), "iPhone 16e");
  EXPECT_EQ(APPLE_MODEL_MAP.at("iPhone11,6"), "iPhone XS Max");
}

}  // namespace
}  // namespace velorin
