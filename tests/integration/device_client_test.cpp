// The device client under the device layer, whichever the build uses, against the fake
// iPhone: the multiplexer's list, its reports of plugging and unplugging, pair records, a lockdown session with its values and
// services, simulate-location, misagent, pairing a phone that is not yet trusted, a locked
// phone, a phone on the network, and the start of the iOS 17 route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_iphone/control.h"
#include "fakes/fake_iphone/ios17/ios17_support.h"
#include "support/eventually.h"
#include "support/fake_iphone_fixture.h"
#include "velorin/ios/lockdown/lockdown_client.h"
#include "velorin/ios/plist_node.h"

namespace velorin {
namespace {

using fake_iphone::ConnectionType;
using fake_iphone::LocationEvent;
using fake_iphone::TrustState;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Calls the device services directly, with no backend above them, and checks the results against
// the fake phone's own records. A typical test attaches a phone config, opens a lockdown session
// or location simulation, and then compares returned values with the fake's journal, counters or
// pair record. Failures are judged by the DeviceError code as well as its text, since callers can
// tell the cases apart by the code. Trust and lock changes are made on the fake between two
// attempts.
constexpr const char* kOld = "00008101-000A1B2C3D4E5F60";
constexpr const char* kNew = "00008120-001A2B3C4D5E6F70";
constexpr const char* kSimulateLocation = "com.apple.dt.simulatelocation";

class DeviceClientTest : public tests::FakeIphoneTest {
 protected:
  // The failure opening a session with the phone gives.
  ios::DeviceError open_failure(const std::string& udid) {
    // The session is dropped at once if it opens. ADD_FAILURE does not stop the test, so a
    // placeholder error follows it to give the caller something to compare.
    try {
      services->open_lockdown(udid);
    } catch (const ios::DeviceError& e) {
      return e;
    }
    ADD_FAILURE() << "a session with " << udid << " opened";
    return ios::DeviceError("none");
  }

  // Gives nullopt both for a record that does not parse and for a missing key. The node belongs to
  // root, so its bytes are copied out before root is released.
  std::optional<std::string> record_value(const std::string& record, const char* key) {
    ios::PlistNode root = ios::parse_plist(record);
    if (!root) return std::nullopt;
    plist_t node = plist_dict_get_item(root.get(), key);
    return node ? ios::plist_bytes(node) : std::nullopt;
  }
};

TEST_F(DeviceClientTest, ListsEveryAttachmentInTheMultiplexersOrder) {
  fake.attach(phone(kOld, "Old phone"));
  auto network = phone(kNew, "Desk phone");
  network.connection = ConnectionType::network;
  fake.attach(network);
  std::vector<ios::MuxDevice> devices = services->list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].udid, kOld);
  EXPECT_EQ(devices[0].connection_type, "USB");
  EXPECT_EQ(devices[1].udid, kNew);
  EXPECT_EQ(devices[1].connection_type, "Network");
  // Handles tell attachments apart, so two phones listed together must not share one.
  EXPECT_NE(devices[0].handle, devices[1].handle);
  EXPECT_THAT(devices[1].text, HasSubstr("udid=" + std::string(kNew)));

  fake.detach(kOld);
  EXPECT_EQ(services->list_devices().size(), 1u);
}

// The watch reports the phone already attached, then each unplugging and plugging in done
// through the fake's control, and stops at once (no waiting for a report or a time-out),
// reporting nothing after.
TEST_F(DeviceClientTest, WatchReportsPluggingAndUnpluggingAndStopsAtOnce) {
  fake_iphone::Control control{fake};
  fake.attach(phone(kOld));
  // Atomic because the watch may call back from another thread while the test reads the count.
  std::atomic<int> reports{0};
  auto watch = services->watch_devices([&] { ++reports; });
  ASSERT_TRUE(watch);
  // The report for the phone already attached has to arrive first; otherwise it could be taken for
  // the answer to the detach below.
  ASSERT_TRUE(tests::eventually([&] { return reports >= 1; }, 5s));

  for (const std::string& command : {std::string("detach ") + kOld, std::string("attach ") + kOld}) {
    // Read before the command runs, so that a report arriving at once still counts as new.
    const int before = reports;
    EXPECT_THAT(control.run(command), ::testing::StartsWith("ok:"));
    EXPECT_TRUE(tests::eventually([&] { return reports > before; }, 5s)) << command;
  }

  const auto stop_started = std::chrono::steady_clock::now();
  // Destroying the watch is what stops it.
  watch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1s);
  // Taken after the watch has gone. The detach that follows would raise the count if a callback
  // were still live, and the 200 ms give it time to show.
  const int at_stop = reports;
  EXPECT_THAT(control.run(std::string("detach ") + kOld), ::testing::StartsWith("ok:"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports, at_stop);
}

TEST_F(DeviceClientTest, PairRecordIsTheOneTheMultiplexerKeeps) {
  fake.attach(phone(kOld));
  std::optional<std::string> record = services->read_pair_record(kOld);
  ASSERT_TRUE(record);
  EXPECT_EQ(record, fake.pair_record(kOld));
  EXPECT_TRUE(record_value(*record, "HostID"));
  // A udid the multiplexer has no record for gives nullopt, not an exception.
  EXPECT_EQ(services->read_pair_record("00008101-0000000000000000"), std::nullopt);
}

TEST_F(DeviceClientTest, SessionReadsValuesAndStartsServices) {
  auto config = phone(kOld, "Old phone", "iPhone13,2", "16.7.2");
  // The fake refuses this one service, while misagent on the same phone still starts.
  config.faults.refused_services[kSimulateLocation] = "ServiceProhibited";
  fake.attach(config);
  // Opened through the client class itself, without the services object the other tests use.
  auto session = ios::LockdownClient::open(kOld);
  EXPECT_EQ(session->get_value("DeviceName"), "Old phone");
  EXPECT_EQ(session->get_value("ProductVersion"), "16.7.2");
  EXPECT_EQ(session->get_value("ProductType"), "iPhone13,2");
  EXPECT_EQ(session->developer_mode_status(), true);
  EXPECT_GT(session->start_named_service("com.apple.misagent").port, 0);
  try {
    session->start_simulate_location();
    ADD_FAILURE() << "a refused service started";
  } catch (const ios::DeviceError& e) {
    // The refusal has its own code; the phone's error name and number are kept in the text.
    EXPECT_EQ(e.code(), ios::DeviceErrorCode::service_refused);
    EXPECT_THAT(e.what(), HasSubstr("ServiceProhibited (-34)"));
  }
  // The session is still good after a refusal.
  EXPECT_EQ(session->get_value("DeviceName"), "Old phone");
  // Three values, the Developer Mode query, one started service, one refusal and a last value all
  // ran in a single session.
  EXPECT_EQ(fake.counters().sessions_started(kOld), 1);
}

TEST_F(DeviceClientTest, SimulateLocationSetsAndClears) {
  fake.attach(phone(kOld, "Old phone", "iPhone13,2", "16.7.2"));
  // The session is a temporary that ends with this statement, so the channel has to work without
  // the caller holding the session.
  auto channel = services->open_lockdown(kOld)->start_simulate_location();
  channel->set(48.8583701, 2.2944813);
  channel->clear();
  // The fake records events on its own side, so the test waits for both before it reads the
  // journal.
  ASSERT_TRUE(wait_for_events_of(kOld, 2));
  auto events = fake.journal().events_for(kOld);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LocationEvent::Kind::set);
  // Compared as text, not as numbers: 48.8583701 must reach the phone with all its digits, neither
  // rounded nor padded.
  EXPECT_EQ(events[0].latitude_text, "48.8583701");
  EXPECT_EQ(events[0].longitude_text, "2.2944813");
  EXPECT_EQ(events[0].service, kSimulateLocation);
  EXPECT_EQ(events[1].kind, LocationEvent::Kind::clear);
}

TEST_F(DeviceClientTest, MisagentCopiesEveryProfileAsStored) {
  auto config = phone(kOld);
  fake_iphone::ProvisioningProfileFields first;
  first.name = "Companion Development";
  first.uuid = "1f0c3a52-7b8e-4c1d-9a6f-2d4e5b6c7d8e";
  // Starts as a copy of the first, so the two differ only in name and uuid.
  fake_iphone::ProvisioningProfileFields second = first;
  second.name = "Companion Development 2";
  second.uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  config.provisioning_profiles = {fake_iphone::make_provisioning_profile(first),
                                  fake_iphone::make_provisioning_profile(second)};
  fake.attach(config);
  // Compares whole lists, so the number of profiles, their order and every byte have to match.
  EXPECT_EQ(services->open_lockdown(kOld)->copy_provisioning_profiles(), config.provisioning_profiles);
}

TEST_F(DeviceClientTest, UntrustedPhonePairsWithOurRecordOnceTheDialogIsAccepted) {
  auto config = phone(kOld, "Old phone");
  config.trust = TrustState::untrusted;
  // With this set, the first attempt fails while the dialog is pending, and the next one finds it
  // accepted.
  config.trust_after_pairing_dialog = true;
  fake.attach(config);

  ios::DeviceError asking = open_failure(kOld);
  EXPECT_EQ(asking.code(), ios::DeviceErrorCode::not_trusted);
  EXPECT_THAT(asking.what(), HasSubstr("PairingDialogResponsePending (-19)"));
  // A pairing that is still waiting for the user must leave no record behind.
  EXPECT_FALSE(fake.pair_record(kOld));

  // The next session asks again; the phone accepts and the record is saved at usbmuxd.
  auto session = services->open_lockdown(kOld);
  EXPECT_EQ(session->get_value("DeviceName"), "Old phone");
  std::optional<std::string> saved = fake.pair_record(kOld);
  ASSERT_TRUE(saved);
  for (const char* key : {"HostID", "SystemBUID", "HostCertificate", "HostPrivateKey", "RootCertificate",
                          "RootPrivateKey", "DeviceCertificate"}) {
    EXPECT_TRUE(record_value(*saved, key)) << key;
  }
  // The phone's side has changed too: the fake now counts this computer as trusted.
  EXPECT_EQ(fake.config(kOld).trust, TrustState::trusted);
  // Closed first, so that the next open cannot lean on this session.
  session.reset();

  // Later sessions run on the saved record, with TLS from its host certificate.
  EXPECT_EQ(services->open_lockdown(kOld)->get_value("DeviceName"), "Old phone");
  // The session that paired and the one after it make two; the attempt that met the dialog started
  // none.
  EXPECT_EQ(fake.counters().sessions_started(kOld), 2);
}

TEST_F(DeviceClientTest, PhoneThatForgotThisComputerHasItsRecordReplacedOnceTheUserTrustsAgain) {
  fake.attach(phone(kOld, "Old phone"));
  // Kept for the comparison at the end, since the multiplexer's copy is deleted on the way.
  const std::optional<std::string> old_record = fake.pair_record(kOld);
  ASSERT_TRUE(old_record);
  EXPECT_TRUE(services->open_lockdown(kOld)->get_value("DeviceName"));

  // The user resets the phone's trust: the record the multiplexer holds is stale for good.
  fake.set_trust(kOld, TrustState::untrusted);
  // Set after the phone was attached, so the earlier session ran on the original record and only
  // the new pairing goes through the dialog.
  fake.configure(kOld, [](fake_iphone::DeviceConfig& c) { c.trust_after_pairing_dialog = true; });
  ios::DeviceError asking = open_failure(kOld);
  EXPECT_EQ(asking.code(), ios::DeviceErrorCode::not_trusted) << asking.what();
  // One error tells both halves: the old record was refused, and a new pairing is waiting for the
  // user.
  EXPECT_THAT(asking.what(), HasSubstr("no longer accepts this computer's pairing (InvalidHostID (-21))"));
  EXPECT_THAT(asking.what(), HasSubstr("PairingDialogResponsePending (-19)"));
  EXPECT_FALSE(fake.pair_record(kOld)) << "the stale record is deleted at the multiplexer";

  // The dialog is accepted: the next session pairs anew and runs on the new record.
  EXPECT_EQ(services->open_lockdown(kOld)->get_value("DeviceName"), "Old phone");
  const std::optional<std::string> new_record = fake.pair_record(kOld);
  ASSERT_TRUE(new_record);
  // A different HostID shows a new pairing rather than the old record put back. Two missing values
  // would compare equal and fail here as well.
  EXPECT_NE(record_value(*new_record, "HostID"), record_value(*old_record, "HostID"));
  // A second session proves that the new record can be used again, not just in the session that
  // made it.
  EXPECT_TRUE(services->open_lockdown(kOld)->get_value("DeviceName"));
}

TEST_F(DeviceClientTest, PhoneThatIsNeverTrustedKeepsAskingAndOpensOnceTrusted) {
  auto config = phone(kOld, "Old phone");
  config.trust = TrustState::untrusted;
  fake.attach(config);
  // Without trust_after_pairing_dialog a repeated attempt changes nothing, so both give
  // not_trusted instead of a different error the second time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(open_failure(kOld).code(), ios::DeviceErrorCode::not_trusted) << attempt;
  }
  // Trust is given on the phone's side; the next open must succeed with no other step by the
  // caller.
  fake.set_trust(kOld, TrustState::trusted);
  EXPECT_EQ(services->open_lockdown(kOld)->get_value("DeviceName"), "Old phone");
}

TEST_F(DeviceClientTest, LockedPhoneIsLockedAndOpensOnceUnlocked) {
  auto config = phone(kOld);
  config.trust = TrustState::locked;
  fake.attach(config);
  ios::DeviceError locked = open_failure(kOld);
  // Locked has a code apart from not_trusted, because the user has to unlock the phone, not tap
  // Trust.
  EXPECT_EQ(locked.code(), ios::DeviceErrorCode::locked);
  EXPECT_THAT(locked.what(), HasSubstr("lockdown session with " + std::string(kOld) + " failed: PasswordProtected (-17)"));
  fake.set_trust(kOld, TrustState::trusted);
  EXPECT_TRUE(services->open_lockdown(kOld)->get_value("DeviceName"));
}

TEST_F(DeviceClientTest, PhoneOnTheNetworkIsReachedThroughTheMultiplexer) {
  auto config = phone(kOld, "Desk phone", "iPhone13,2", "16.7.2");
  config.connection = ConnectionType::network;
  fake.attach(config);
  // The second argument asks for an attachment of that type; leaving it out accepts the phone as
  // it is attached.
  auto session = services->open_lockdown(kOld, "Network");
  EXPECT_EQ(session->get_value("DeviceName"), "Desk phone");
  session->start_simulate_location()->set(1.5, 2.5);
  ASSERT_TRUE(wait_for_events_of(kOld, 1));
  // The journal notes how each event came in, which shows that the service connection used the
  // network attachment too, not only the session.
  EXPECT_EQ(fake.journal().events_for(kOld)[0].connection, ConnectionType::network);
}

TEST_F(DeviceClientTest, MissingPhoneOrConnectionIsDeviceGone) {
  fake.attach(phone(kOld));
  // Two ways to miss: a udid that is not attached at all, and a phone attached by USB but asked
  // for on the network. Both give the same code, so a caller need not tell them apart.
  for (const auto& [udid, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"00008101-0000000000000000", std::nullopt}, {kOld, "Network"}}) {
    try {
      services->open_lockdown(udid, type);
      ADD_FAILURE() << udid;
    } catch (const ios::DeviceError& e) {
      EXPECT_EQ(e.code(), ios::DeviceErrorCode::device_gone) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("is not attached"));
    }
  }
}

TEST_F(DeviceClientTest, Ios17RouteStartsTheTunnelThroughLockdown) {
  fake_iphone::ios17::Ios17Support ios17{fake};
  struct Case {
    const char* udid;
    const char* product_type;
    const char* version;
  } cases[] = {{kNew, "iPhone16,2", "17.4"},
               {"00008140-001A2B3C4D5E6F71", "iPhone18,1", "26.1"},
               {"00008140-001A2B3C4D5E6F72", "iPhone18,3", "27.0"}};
  // The journal counts events over all phones, and earlier phones stay attached, so the expected
  // total grows by one for each case.
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    fake.attach(phone(c.udid, "Work phone", c.product_type, c.version));
    auto simulation = services->open_location_simulation(c.udid);
    // All three versions, from 17.4 up, must take the developer tools route.
    EXPECT_EQ(simulation->route(), ios::LocationRoute::developer_tools);
    simulation->set(51.5007, -0.1246);
    ASSERT_TRUE(fake.journal().wait_for_count(++events, 5s));
    // Looked up by udid, so index 0 is this phone's first event even though the journal already
    // holds those of the phones before it.
    EXPECT_DOUBLE_EQ(fake.journal().events_for(c.udid)[0].latitude, 51.5007);
  }
}

TEST_F(DeviceClientTest, Ios17BeforeCoreDeviceProxyIsNotSupported) {
  fake_iphone::ios17::Ios17Support ios17{fake};
  fake.attach(phone(kNew, "Work phone", "iPhone15,2", "17.3.1"));
  try {
    // 17.3.1 lies just under the 17.4 limit. The refusal must come from opening the simulation,
    // before any position is set.
    services->open_location_simulation(kNew);
    ADD_FAILURE() << "a route opened on iOS 17.3.1";
  } catch (const ios::DeviceError& e) {
    EXPECT_EQ(e.code(), ios::DeviceErrorCode::unsupported);
    // The whole text is compared, not a part, as it names the versions concerned and tells the
    // user what to do.
    EXPECT_STREQ(e.what(),
                 "Location simulation on iOS 17.0 to 17.3 is not supported. Update the iPhone to iOS 17.4 or later.");
  }
}

}  // namespace
}  // namespace velorin
