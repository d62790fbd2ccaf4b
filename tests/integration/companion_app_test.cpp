// The companion-app manager with our device client against the fake iPhone: the expiry
// from signed provisioning profiles copied through misagent, and the pairing file from
// the multiplexer's pair record.
#include <gtest/gtest.h>

#include "support/fake_iphone_fixture.h"
#include "support/log_capture.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "velorin/core/companion/sideload_manager.h"
#include "velorin/ios/plist_node.h"

namespace velorin {
namespace {

using namespace std::chrono;
// Runs the companion-app manager against a fake phone and checks what it reads from it. Each test
// sets up a phone config, attaches it, and then drives one of the manager's tasks to its end on
// the fixture's io_context. Expiry tests compare the task's JSON, and in places the manager's
// stored status, with profiles made here; pairing tests compare the file built with the record the
// fake multiplexer holds, and check the log.
constexpr const char* kUdid = "00008120-001A2B3C4D5E6F70";

// The creation date is set seven days before the expiry, so a profile expiring in two days was
// made five days ago.
std::string signed_profile(const std::string& name, const std::string& bundle_id, system_clock::time_point expires) {
  fake_iphone::ProvisioningProfileFields fields;
  fields.name = name;
  fields.app_id_name = name;
  fields.bundle_id = bundle_id;
  fields.creation_date = expires - hours(24 * 7);
  fields.expiration_date = expires;
  return fake_iphone::make_provisioning_profile(fields);
}

class CompanionAppTest : public tests::FakeIphoneTest {
 protected:
  // Called while the manager member is being initialised, so it may use only members declared
  // before it, here dir and clock, besides the base class's services. All three paths lie in the
  // temporary folder.
  SideloadManager::Options options() {
    SideloadManager::Options o;
    o.devices = services;
    o.clock = &clock;
    o.resource_dir = dir / "resources";
    o.state_file = dir / "state.json";
    o.lockdown_dir = dir / "lockdown";
    o.program_files_dirs = std::vector<std::filesystem::path>{};
    return o;
  }

  tests::TempDir dir;
  // The wall time starts at the real time cut to whole seconds and is the base for the expiry
  // arithmetic in the tests.
  ManualClock clock{1000.0, static_cast<double>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count())};
  asio::io_context io;
  asio::thread_pool workers{1};
  // Declared last because it keeps a pointer to the clock and is built on the workers; members are
  // destroyed in reverse order, so both outlive it.
  SideloadManager manager{workers, options()};
};

TEST_F(CompanionAppTest, TwoMatchingProfilesGiveTheLaterExpiry) {
  // Taken from the manual clock rather than the system clock, so the remaining time comes out as
  // exactly 6 * 86400 = 518400 seconds.
  auto now = system_clock::time_point(seconds(static_cast<long long>(clock.wall())));
  auto config = phone(kUdid, "Work phone", "iPhone16,2", "16.7.2");
  config.provisioning_profiles = {
      signed_profile("Velorin", "app.velorin.ios", now + hours(24 * 2)),
      signed_profile("Velorin", "app.velorin.ios", now + hours(24 * 6)),
      signed_profile("Some Game", "com.example.game", now + hours(24 * 30)),
  };
  fake.attach(config);

  json expiry = tests::run_task(io, manager.read_installed_expiry(kUdid));
  EXPECT_EQ(expiry["known"], true);
  EXPECT_EQ(expiry["installed"], true);
  // Of the profiles for 2, 6 and 30 days, the last belongs to another app and is passed over; the
  // later of the two that match wins.
  EXPECT_DOUBLE_EQ(expiry["expires_at"].get<double>(), clock.wall() + 6 * 86400);
  EXPECT_EQ(expiry["remaining_seconds"], 6 * 86400);
  EXPECT_EQ(expiry["needs_refresh"], false);
  EXPECT_EQ(manager.get_status(kUdid)["expiry"]["remaining_display"], "6d 0h");
  // One misagent start serves the whole reading, however many profiles there are.
  EXPECT_EQ(fake.counters().services_started("com.apple.misagent", kUdid), 1);
}

TEST_F(CompanionAppTest, DeviceWithoutTheCompanionApp) {
  auto config = phone(kUdid);
  config.provisioning_profiles = {signed_profile("Some Game", "com.example.game", system_clock::now() + hours(48))};
  fake.attach(config);
  EXPECT_EQ(tests::run_task(io, manager.read_installed_expiry(kUdid)).dump(), R"({"known":true,"installed":false})");
}

TEST_F(CompanionAppTest, LockedDeviceGivesNoReading) {
  auto config = phone(kUdid);
  config.trust = fake_iphone::TrustState::locked;
  fake.attach(config);
  json expiry = tests::run_task(io, manager.read_installed_expiry(kUdid));
  EXPECT_EQ(expiry["known"], false);
  EXPECT_NE(expiry["error"].get<std::string>().find("PasswordProtected"), std::string::npos);
  // The status keeps only that the expiry is unknown; the error text is in the task's own reply.
  EXPECT_EQ(manager.get_status(kUdid)["expiry"].dump(), R"({"known":false})");
}

TEST_F(CompanionAppTest, PairingFileIsTheMultiplexersRecordWithTheUdid) {
  fake.attach(phone(kUdid));
  auto held = fake.pair_record(kUdid);
  ASSERT_TRUE(held);
  ios::PlistNode original = ios::parse_plist(*held);
  ASSERT_TRUE(original);

  tests::LogCapture log;
  ios::PlistNode file = ios::parse_plist(tests::run_task(io, manager.build_pairing_file(kUdid)));
  ASSERT_TRUE(file);
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(file.get(), "UDID")), kUdid);
  // Every key of the record passes through unchanged.
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(original.get(), &iter);
  size_t keys = 0;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // libplist hands over the key as a copy the caller frees, while the value still belongs to the
    // dictionary. A null key marks the end.
    plist_dict_next_item(original.get(), iter, &key, &value);
    if (!key) break;
    ++keys;
    // UDID is left out here because its value was checked against the phone above.
    if (std::string(key) != "UDID") {
      plist_t copy = plist_dict_get_item(file.get(), key);
      EXPECT_TRUE(copy && plist_compare_node_value(copy, value)) << key;
    }
    std::free(key);
  }
  std::free(iter);
  // At least as many, not equal: the file may hold a UDID entry that the record lacks.
  EXPECT_GE(plist_dict_get_size(file.get()), keys);
  EXPECT_TRUE(plist_dict_get_item(file.get(), "HostCertificate"));
  // Nothing of the record reaches the log.
  auto host_id = ios::plist_scalar_text(plist_dict_get_item(original.get(), "HostID"));
  ASSERT_TRUE(host_id);
  EXPECT_FALSE(log.contains(*host_id));
  EXPECT_FALSE(log.contains("PRIVATE KEY"));
}

TEST_F(CompanionAppTest, UnpairedDeviceWithoutAFolderRecord) {
  auto config = phone(kUdid);
  config.trust = fake_iphone::TrustState::untrusted;
  fake.attach(config);
  tests::LogCapture log;
  try {
    tests::run_task(io, manager.build_pairing_file(kUdid));
    ADD_FAILURE() << "an unpaired device gave a pairing file";
  } catch (const PairingFileError& e) {
    EXPECT_STREQ(e.what(), "This iPhone isn't paired with this PC yet. Unlock it, tap Trust, and try again.");
  }
  EXPECT_TRUE(log.contains("pair record via usbmuxd failed: "));
}

}  // namespace
}  // namespace velorin
