// Our device client and the device manager against the fake iPhone: listing, names,
// locked and untrusted devices, reads at every listing, the choice, cable and network.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_iphone_fixture.h"
#include "support/run_loop.h"
#include "velorin/core/devices/device_manager.h"

namespace velorin {
namespace {

using fake_iphone::ConnectionType;
using fake_iphone::TrustState;

// kOther sorts before kWork as text, yet a test that attaches kWork first expects it at
// records[0], so the order checked is that of attachment, not of the ids.
constexpr const char* kWork = "00008130-001A2B3C4D5E6F70";
constexpr const char* kOther = "00008110-000A1B2C3D4E5F60";

class DeviceListingTest : public tests::FakeIphoneTest {
 protected:
  // Runs the manager's asynchronous listing to its end on io and returns the records, so a test
  // reads as plain sequential code. After changing the fake, tests call it again before asking the
  // manager for its active device.
  std::vector<DeviceRecord> list() { return tests::run_task(io, manager.list_devices()); }
  asio::io_context io;
  // Declared before manager, which is built with it: members are destroyed in reverse order, so
  // the pool outlives the manager.
  asio::thread_pool workers{1};
  // The listing alone: a chosen phone's feed would open sessions of its own.
  DeviceManager manager{DeviceManager::Options{.services = services, .prepare_chosen = false}, workers};
};

TEST_F(DeviceListingTest, TrustedWorkPhone) {
  fake.attach(phone(kWork, "Work phone", "iPhone16,2", "17.4"));
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  // Copies just the compared keys, so other keys of the record, such as "chosen" and "readiness",
  // don't disturb the comparison. They are taken in the order of the expected text, so the two
  // dumps agree whether or not json keeps insertion order.
  json listed = json::object();
  for (const char* key : {"id", "platform", "connection_type", "name", "model", "ios_version", "version", "trusted",
                          "developer_mode"})
    listed[key] = records[0][key];
  EXPECT_EQ(listed.dump(),
            json::parse(R"j({"id":"00008130-001A2B3C4D5E6F70","platform":"iOS","connection_type":"USB",
                            "name":"Work phone (iPhone 15 Pro Max)","model":"iPhone 15 Pro Max",
                            "ios_version":"17.4","version":"iOS 17.4","trusted":true,"developer_mode":true})j")
                .dump());
  EXPECT_EQ(records[0]["chosen"], true);  // alone: chosen
  EXPECT_EQ(manager.active_device_id(), kWork);
}

TEST_F(DeviceListingTest, DeveloperModeAsTheDeviceReportsIt) {
  auto off = phone(kWork);
  off.developer_mode = false;
  auto unreported = phone(kOther);
  unreported.developer_mode = std::nullopt;
  fake.attach(off);
  fake.attach(unreported);
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["developer_mode"], false);
  // Null keeps "the phone didn't say" apart from false, which means off; the missing answer
  // doesn't cost the phone its trusted state either.
  EXPECT_TRUE(records[1]["developer_mode"].is_null());
  EXPECT_EQ(records[1]["trusted"], true);
}

TEST_F(DeviceListingTest, LockedDeviceAsksToUnlockAndTrust) {
  auto locked = phone(kWork, "Work phone", "iPhone16,2", "17.4");
  locked.trust = TrustState::locked;
  fake.attach(locked);
  // Opens the session directly to check the error itself, before the listing below shows how the
  // manager words the same state.
  try {
    services->open_lockdown(kWork);
    ADD_FAILURE() << "a locked device opened a session";
  } catch (const ios::DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("PasswordProtected"), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), ios::DeviceErrorCode::locked);
  }
  // at() throws on an empty listing, which fails the test instead of reading past the end.
  auto record = list().at(0);
  EXPECT_EQ(record["name"], "Locked iPhone");
  EXPECT_EQ(record["version"], "Locked");
  EXPECT_EQ(record["model"], "Apple device");
  EXPECT_EQ(record["trusted"], false);
  EXPECT_EQ(record["readiness"]["message"], "Unlock your iPhone.");
}

TEST_F(DeviceListingTest, UntrustedDeviceTurnsTrustedAtTheNextListing) {
  auto untrusted = phone(kWork, "Work phone", "iPhone16,2", "17.4");
  untrusted.trust = TrustState::untrusted;
  fake.attach(untrusted);
  auto record = list().at(0);
  EXPECT_EQ(record["name"], "iPhone waiting for Trust");
  EXPECT_EQ(record["trusted"], false);
  EXPECT_EQ(record["readiness"]["message"], "Tap Trust on your iPhone, then enter its passcode.");
  EXPECT_EQ(list().at(0)["trusted"], false);  // asked again at every listing

  fake.set_trust(kWork, TrustState::trusted);  // the user taps Trust
  record = list().at(0);
  EXPECT_EQ(record["name"], "Work phone (iPhone 15 Pro Max)");
  EXPECT_EQ(record["trusted"], true);
  // Read again at each listing: a renamed or updated phone shows as it is now.
  fake.configure(kWork, [](fake_iphone::DeviceConfig& c) {
    // The product type stays iPhone16,2, so the new name keeps the suffix "(iPhone 15 Pro Max)".
    c.name = "Renamed";
    c.product_version = "17.5";
  });
  record = list().at(0);
  EXPECT_EQ(record["name"], "Renamed (iPhone 15 Pro Max)");
  EXPECT_EQ(record["version"], "iOS 17.5");
}

TEST_F(DeviceListingTest, DeviceThatPairsWhenTheUserAcceptsTheDialog) {
  auto untrusted = phone(kWork, "Work phone", "iPhone16,2", "17.4");
  untrusted.trust = TrustState::untrusted;
  // With this set the test never calls set_trust: the listings alone must take the phone from
  // untrusted to paired.
  untrusted.trust_after_pairing_dialog = true;
  fake.attach(untrusted);
  EXPECT_EQ(list().at(0)["version"], "Not trusted");  // the dialog is showing
  EXPECT_EQ(list().at(0)["version"], "iOS 17.4");  // our pairing went through
  EXPECT_TRUE(fake.pair_record(kWork).has_value());
}

TEST_F(DeviceListingTest, AChosenPhoneUnpluggedGivesItsPlaceToNoOther) {
  fake.attach(phone(kWork, "Work phone", "iPhone16,2", "17.4"));
  fake.attach(phone(kOther, "Spare", "iPhone14,5", "16.7.2"));
  auto records = list();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(manager.active_device_id(), std::nullopt);  // two phones: the user chooses
  // The choice is kept by id. It survives the detach below, where kWork is alone in the listing
  // but still not chosen, and it applies again once kOther is back, without a second
  // select_device.
  ASSERT_TRUE(manager.select_device(kOther));
  EXPECT_EQ(manager.get_active_device().value()["name"], "Spare (iPhone 13)");

  fake.detach(kOther);
  records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["chosen"], false);
  EXPECT_EQ(manager.chosen_device_ids(), std::vector<std::string>{kOther});

  fake.attach(phone(kOther, "Spare", "iPhone14,5", "16.7.2"));
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(manager.get_active_device().value()["id"], kOther);
}

TEST_F(DeviceListingTest, OneDeviceOverCableAndNetworkIsListedOnceByTheCable) {
  auto usb = phone(kWork, "Work phone", "iPhone16,2", "17.4");
  // Copied before either is attached, so the two entries share one udid and differ in nothing but
  // the connection.
  auto network = usb;
  network.connection = ConnectionType::network;
  fake.attach(usb);
  fake.attach(network);
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], kWork);
  EXPECT_EQ(records[0]["connection_type"], "USB");
  EXPECT_EQ(records[0]["name"], "Work phone (iPhone 15 Pro Max)");

  // Off the cable, it is still reached over the network.
  fake.detach(kWork, ConnectionType::usb);
  records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["connection_type"], "Network");
  EXPECT_EQ(records[0]["trusted"], true);
}

TEST_F(DeviceListingTest, NoMultiplexerGivesAnEmptyList) {
  fake.attach(phone(kWork));
  // Shows that the phone was listed while the multiplexer ran, so the empty list below can only
  // come from stopping it.
  ASSERT_EQ(list().size(), 1u);
  fake.stop();
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(manager.get_active_device(), std::nullopt);
}

TEST_F(DeviceListingTest, TwoWorkersUseTwoDevicesAtOnce) {
  fake.attach(phone(kWork));
  fake.attach(phone(kOther));
  // Each thread opens its own session and location service, sends 40 points and then one clear,
  // which makes 41 events per phone.
  auto drive = [this](const std::string& udid, double base) {
    auto session = services->open_lockdown(udid);
    auto simulation = session->start_simulate_location();
    // With bases 10 and 20 the latitudes run from 10.000 to 10.039 and from 20.000 to 20.039. The
    // ranges don't overlap, so a point that reached the wrong phone would show.
    for (int i = 0; i < 40; ++i) simulation->set(base + i * 0.001, 2.0);
    simulation->clear();
  };
  std::thread a(drive, kWork, 10.0);
  std::thread b(drive, kOther, 20.0);
  a.join();
  b.join();
  // The joins end the sending side only, so the test waits until the fake has recorded all 2 × 41
  // = 82 events before it looks at them.
  ASSERT_TRUE(fake.journal().wait_until(
      [](const auto& events) { return events.size() >= 82; }, std::chrono::seconds(10)));
  for (const auto& [udid, base] : {std::pair<std::string, double>{kWork, 10.0}, {kOther, 20.0}}) {
    // The two phones' events may interleave in the journal, so the order is checked per phone:
    // point i at index i, and the clear last, at index 40.
    auto events = fake.journal().events_for(udid);
    ASSERT_EQ(events.size(), 41u) << udid;
    for (int i = 0; i < 40; ++i) EXPECT_DOUBLE_EQ(events[i].latitude, base + i * 0.001);
    EXPECT_EQ(events[40].kind, fake_iphone::LocationEvent::Kind::clear);
  }
}

}  // namespace
}  // namespace velorin
