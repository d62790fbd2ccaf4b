// The device manager over a mock of the device services: records, names, locked and
// untrusted devices, reads at every listing and the rules of the choice; then the feeds'
// part (positions to several phones, unplugging, restores) over the in-process stand-in.
#include "velorin/core/devices/device_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mock_device_services.h"
#include "support/mock_devices.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "velorin/core/devices/simulated_phones.h"

namespace velorin {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using velorin::tests::LogCapture;
using velorin::tests::MockDeviceServices;
using velorin::tests::MockLockdownSession;
using velorin::tests::MockDevices;
using velorin::tests::run_task;

// What one simulated device answers over lockdown.
struct FakeDevice {
  // A value left empty is answered as absent, not as an empty text; the record then falls back on
  // general words.
  std::optional<std::string> name, product_type, version;
  // Left empty, the state is unknown and appears as null in the record, which is different from
  // false.
  std::optional<bool> developer_mode;
  std::string open_error;           // non-empty: opening the session fails with this text
  ios::DeviceErrorCode open_error_code = ios::DeviceErrorCode::other;  // and this code
  // Makes the query throw even when developer_mode has a value. The session itself has opened by
  // then, so the phone still counts as trusted and just this one field becomes null.
  bool developer_mode_fails = false;
};

// Builds a phone whose session opens, because the error text stays empty. The two last arguments
// may be left out by tests that do not look at developer mode.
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

// Builds a phone whose session cannot be opened. The text must not be empty, since the mock looks
// at the text to decide whether to fail; with an empty one the code would be ignored and the
// session would open.
FakeDevice failing(ios::DeviceErrorCode code, std::string error) {
  FakeDevice d;
  d.open_error = std::move(error);
  d.open_error_code = code;
  return d;
}

// The text is built from the member, not from the parameter, which has been moved from by then.
ios::MuxDevice entry(std::string udid, std::string conn = "USB") {
  ios::MuxDevice d;
  d.udid = std::move(udid);
  d.connection_type = std::move(conn);
  d.text = "MuxDevice(" + d.udid + ")";
  return d;
}

// Runs the real manager over mocked services. A test sets what is plugged in and how each phone
// answers, calls list() and looks at the records or the choice. Both can be changed between two
// listings, because the mock reads them anew each time.
class DeviceManagerTest : public ::testing::Test {
 protected:
  DeviceManagerTest()
      : services(std::make_shared<NiceMock<MockDeviceServices>>()),
        // The listing alone: a chosen phone's feed would open sessions of its own.
        manager(DeviceManager::Options{.services = services, .prepare_chosen = false}, workers) {
    // Reads the member at each call and not once at set-up, so a test that assigns a new listing
    // sees it at the next list().
    ON_CALL(*services, list_devices()).WillByDefault([this] { return listing; });
    ON_CALL(*services, open_lockdown(_, _))
        .WillByDefault([this](const std::string& udid, const std::optional<std::string>& conn) {
          // Noted before anything can throw, so failed attempts are counted as well. A missing
          // connection type is written as "(default)", which lets a test tell it from an explicit
          // one.
          opened.emplace_back(udid, conn.value_or("(default)"));
          // Throws when a listed phone has no entry in the map, so each id in the listing needs
          // one before list() is called.
          const FakeDevice& d = devices.at(udid);
          if (!d.open_error.empty()) throw ios::DeviceError(d.open_error_code, d.open_error);
          auto session = std::make_unique<NiceMock<MockLockdownSession>>();
          // Captures a copy of the phone, since the reference would otherwise tie the session to
          // the map entry, which tests overwrite between listings.
          ON_CALL(*session, get_value(_)).WillByDefault([d](const std::string& key) -> std::optional<std::string> {
            if (key == "DeviceName") return d.name;
            if (key == "ProductType") return d.product_type;
            if (key == "ProductVersion") return d.version;
            return std::nullopt;
          });
          ON_CALL(*session, developer_mode_status()).WillByDefault([d]() -> std::optional<bool> {
            // No code is passed, in contrast to the failures at opening; the text alone says what
            // went wrong.
            if (d.developer_mode_fails) throw ios::DeviceError("GetProhibited (-13)");
            return d.developer_mode;
          });
          return session;
        });
  }

  // Runs the listing to its end on the test's own thread, so its effects are complete on return.
  std::vector<DeviceRecord> list() { return run_task(io, manager.list_devices()); }
  // The listing's own keys, without the choice, readiness and delivery.
  static json listed_keys(const DeviceRecord& record) {
    json out = json::object();
    // Copied in this order, which the comparison of the dumped text relies on. A key that is
    // missing from the record makes at() throw and fails the test, instead of appearing as null.
    for (const char* key : {"id", "platform", "connection_type", "name", "model", "ios_version", "version",
                            "trusted", "developer_mode"})
      out[key] = record.at(key);
    return out;
  }

  // The order of these members matters: the manager is built from the services and the worker pool
  // and so comes after both, and it is destroyed before them.
  asio::io_context io;
  std::shared_ptr<NiceMock<MockDeviceServices>> services;
  asio::thread_pool workers{1};
  DeviceManager manager;
  std::vector<ios::MuxDevice> listing;
  // Keyed by the phone's id, or by the entry's text when it has no id.
  std::map<std::string, FakeDevice> devices;
  // One pair for each session asked for, the id and the connection type, so tests can check how
  // often and by which route a phone was read.
  std::vector<std::pair<std::string, std::string>> opened;
};

struct InfoCase {
  std::string label;
  FakeDevice device;
  std::string udid;
  std::string expected;  // the whole record as JSON text
  // GoogleTest finds this when it prints a parameter and shows the label; without it a failure
  // would print the raw bytes of the struct.
  friend void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.label; }
};

// The cases with an error check that the code picks the words. The code locked gives "Locked
// iPhone", while not_trusted and not_paired both give "iPhone waiting for Trust". Other codes give
// the general name with the start of the id, even when the text mentions a passcode or pairing.
class DeviceRecordTest : public DeviceManagerTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(DeviceRecordTest, RecordHasTheDocumentedKeysAndValues) {
  const InfoCase& c = GetParam();
  devices[c.udid] = c.device;
  listing = {entry(c.udid)};
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(listed_keys(records[0]).dump(), json::parse(c.expected).dump());
}

const std::string kUdid = "00008130-001A2B3C4D5E6F70";

// The name is followed by the model in brackets, unless the two are equal: "iPhone 15" stays as it
// is. Known product types are translated, such as iPhone16,2 to iPhone 15 Pro Max, while iPad13,1
// is kept raw. Without a name the record says "iPhone", without a product type "Apple device", and
// without a version the text is "iOS" alone and ios_version is empty.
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
                     "name":"Locked iPhone","model":"Apple device","ios_version":"",
                     "version":"Locked","trusted":false,"developer_mode":null})j"},
        InfoCase{"waiting_for_trust",
                 failing(ios::DeviceErrorCode::not_trusted,
                         "lockdown session with X failed: PairingDialogResponsePending (-19)"),
                 "B1",
                 R"j({"id":"B1","platform":"iOS","connection_type":"USB",
                     "name":"iPhone waiting for Trust","model":"Apple device","ios_version":"",
                     "version":"Not trusted","trusted":false,"developer_mode":null})j"},
        InfoCase{"passcode_word",
                 failing(ios::DeviceErrorCode::locked, "Passcode required"),
                 "B2",
                 R"j({"id":"B2","platform":"iOS","connection_type":"USB",
                     "name":"Locked iPhone","model":"Apple device","ios_version":"",
                     "version":"Locked","trusted":false,"developer_mode":null})j"},
        InfoCase{"forgotten_by_the_phone",
                 failing(ios::DeviceErrorCode::not_paired, "lockdown session with X failed: InvalidHostID (-21)"),
                 kUdid,
                 R"j({"id":"00008130-001A2B3C4D5E6F70","platform":"iOS","connection_type":"USB",
                     "name":"iPhone waiting for Trust","model":"Apple device","ios_version":"",
                     "version":"Not trusted","trusted":false,"developer_mode":null})j"},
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
  // Has to exist before the listing, since it collects the lines logged during its lifetime.
  LogCapture capture;
  devices["B1"] = failing(ios::DeviceErrorCode::locked, "PasswordProtected (-17)");
  listing = {entry("B1")};
  // The records are not needed; a phone that fails does not make the listing throw, and the log
  // line is what is checked.
  list();
  EXPECT_THAT(capture.lines(), ::testing::Contains("INFO velorin.device_manager: Lockdown info for B1 unavailable: "
                                                   "PasswordProtected (-17)"));
}

TEST_F(DeviceManagerTest, ValueReadFailureCountsAsUntrusted) {
  devices["C1"] = trusted("C", "iPhone15,2", "17.0");
  listing = {entry("C1")};
  // Takes precedence over the fixture's default for this id, so the entry made above does not
  // shape the answers. WillOnce also demands exactly one session: a retry after the failed read
  // would fail the test.
  EXPECT_CALL(*services, open_lockdown("C1", _)).WillOnce([](auto&, auto&) {
    auto session = std::make_unique<NiceMock<MockLockdownSession>>();
    // The session opens and then fails at the first value, a different path from a session that
    // cannot be opened.
    ON_CALL(*session, get_value(_)).WillByDefault([](const std::string&) -> std::optional<std::string> {
      throw ios::DeviceError("reading DeviceName failed: SessionInactive (-23)");
    });
    return session;
  });
  auto records = list();
  // A phone that cannot be read is still listed, marked untrusted and named after its id.
  EXPECT_EQ(records[0]["trusted"], false);
  EXPECT_EQ(records[0]["name"], "iPhone (C1\u2026)");
}

TEST_F(DeviceManagerTest, NoMultiplexerGivesAnEmptyListAndTheChosenPhoneWaits) {
  devices["A"] = trusted("One", "iPhone15,2", "17.0");
  listing = {entry("A")};
  // Plugged in alone, A is chosen by this listing. The rest of the test needs that starting point.
  list();
  ASSERT_EQ(manager.active_device_id(), "A");

  LogCapture capture;
  bool multiplexer_down = true;
  // Replaces the fixture's default. The flag is captured by reference, so changing it below
  // changes what the next listing meets without setting the mock again.
  ON_CALL(*services, list_devices()).WillByDefault([&]() -> std::vector<ios::MuxDevice> {
    if (multiplexer_down) throw ios::DeviceError("cannot reach usbmuxd: No such file or directory");
    return listing;
  });
  // The failure is turned into an empty list and not passed on to the caller. The cached list is
  // emptied as well, so phones from the earlier listing do not linger.
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(manager.cached_devices().empty());
  EXPECT_EQ(manager.active_device_id(), "A");  // still chosen, for when it is back
  // The id is remembered but there is no record to go with it. Callers must be ready for a chosen
  // phone that is absent.
  EXPECT_EQ(manager.get_active_device(), std::nullopt);
  EXPECT_THAT(capture.lines(), ::testing::Contains("DEBUG velorin.device_manager: usbmux listing failed: cannot reach "
                                                   "usbmuxd: No such file or directory"));
  // The page can tell an unreachable multiplexer from one without phones.
  EXPECT_EQ(manager.view().multiplexer_error, "cannot reach usbmuxd: No such file or directory");
  // The error describes the latest listing, so one that succeeds has to clear it.
  multiplexer_down = false;
  list();
  EXPECT_EQ(manager.view().multiplexer_error, std::nullopt);
}

TEST_F(DeviceManagerTest, EntryWithoutSerialOrTypeUsesItsTextAndUSB) {
  // Neither the id nor the connection type is filled in, so the manager has to supply both.
  ios::MuxDevice bare;
  bare.text = "MuxDevice(handle=7)";
  devices["MuxDevice(handle=7)"] = failing(ios::DeviceErrorCode::device_gone, "NoDevice (-3)");
  listing = {bare};
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "MuxDevice(handle=7)");
  EXPECT_EQ(records[0]["connection_type"], "USB");
  // The general name takes the first eight characters of the id: "MuxDevice(handle=7)" is cut to
  // "MuxDevic", and the ellipsis follows.
  EXPECT_EQ(records[0]["name"], "iPhone (MuxDevic\u2026)");
  ASSERT_EQ(opened.size(), 1u);
  // The assumed type is used to open the session too, not just shown in the record.
  EXPECT_EQ(opened[0].second, "USB");
}

// Every listing reads each phone again: a rename, an update, a lock or a Trust shows at
// the next one. A name once known stays while the phone is locked.
TEST_F(DeviceManagerTest, EachListingReadsThePhonesAgain) {
  devices["T"] = trusted("Work", "iPhone14,5", "16.7.2");
  listing = {entry("T")};
  EXPECT_EQ(list()[0]["name"], "Work (iPhone 13)");
  // The entry is replaced while the phone stays plugged in. A manager that kept the first answers
  // would still show the old name and version.
  devices["T"] = trusted("Renamed", "iPhone14,5", "17.0");
  auto records = list();
  EXPECT_EQ(records[0]["name"], "Renamed (iPhone 13)");
  EXPECT_EQ(records[0]["version"], "iOS 17.0");
  // From here on the session cannot be opened, so whatever the record still knows comes from the
  // earlier listings.
  devices["T"] = failing(ios::DeviceErrorCode::locked, "PasswordProtected (-17)");
  records = list();
  // The name is the latest one read, with its model, and not "Locked iPhone", which is for a phone
  // whose name was not learned before. The version is not kept in the same way and gives way to
  // the word "Locked".
  EXPECT_EQ(records[0]["name"], "Renamed (iPhone 13)");
  EXPECT_EQ(records[0]["version"], "Locked");
  EXPECT_EQ(records[0]["trusted"], false);
  EXPECT_EQ(records[0]["readiness"]["state"], "locked");
  EXPECT_EQ(records[0]["readiness"]["message"], "Unlock your iPhone.");
  // The message is for the user and the detail holds the error's own text, so the two must not be
  // swapped.
  EXPECT_EQ(records[0]["readiness"]["detail"], "PasswordProtected (-17)");
  // Three listings and three sessions: each phone is read once per listing, and the failed attempt
  // is counted but not repeated.
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(), [](const auto& o) { return o.first == "T"; }), 3);
}

// Chosen, never assumed: one phone alone is chosen; with two nothing is, until the user
// chooses; a chosen phone that is unplugged stays chosen and nobody takes its place.
TEST_F(DeviceManagerTest, PhonesAreChosenNeverAssumed) {
  devices["A"] = trusted("A", "iPhone15,2", "17.0");
  devices["B"] = trusted("B", "iPhone15,3", "17.0");
  // An id that has not been listed is refused, even though the mock would know how to answer for
  // it.
  EXPECT_FALSE(manager.select_device("A"));  // nothing listed yet

  listing = {entry("A"), entry("B")};
  list();
  // A and B arrived together, so there is no single phone to take and the choice stays empty.
  EXPECT_EQ(manager.active_device_id(), std::nullopt);
  EXPECT_TRUE(manager.chosen_device_ids().empty());

  // The order given is kept, and the first phone of the choice is the active one: B, although A
  // comes first in the listing.
  EXPECT_TRUE(manager.select_devices({"B", "A"}));
  EXPECT_EQ(manager.chosen_device_ids(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(manager.active_device_id(), "B");
  EXPECT_EQ(manager.get_active_device().value()["id"], "B");
  // One unknown id refuses the whole request. A is not chosen on its own, and the choice from
  // before stays with its order.
  EXPECT_FALSE(manager.select_devices({"A", "C"}));
  EXPECT_EQ(manager.chosen_device_ids(), (std::vector<std::string>{"B", "A"}));

  EXPECT_TRUE(manager.select_device("B"));
  listing = {entry("A")};  // B unplugged: it stays chosen, A is not chosen in its place
  auto records = list();
  EXPECT_EQ(manager.chosen_device_ids(), (std::vector<std::string>{"B"}));
  // A is now the single phone in the listing and is still not marked as chosen, because the choice
  // is not empty.
  EXPECT_EQ(records[0]["chosen"], false);
  EXPECT_EQ(manager.get_active_device(), std::nullopt);
  // While B is away the user adds A: B keeps its place; a phone never chosen must be listed.
  EXPECT_TRUE(manager.select_devices({"B", "A"}));
  EXPECT_EQ(manager.chosen_device_ids(), (std::vector<std::string>{"B", "A"}));
  // B is accepted while absent because it is already chosen; C is neither chosen nor listed, so
  // the request fails as a whole.
  EXPECT_FALSE(manager.select_devices({"B", "C"}));
  // A choice made up of nothing but an absent phone is valid too, as long as that phone was chosen
  // before.
  EXPECT_TRUE(manager.select_devices({"B"}));

  // An empty listing in between must not wipe the choice, or the next one would take A as a phone
  // plugged in alone.
  listing = {};
  list();
  listing = {entry("A")};  // a chosen phone is gone, so the one plugged in alone is not taken
  list();
  EXPECT_EQ(manager.chosen_device_ids(), (std::vector<std::string>{"B"}));

  // An empty list is a valid request that clears the choice; it is not refused as missing.
  EXPECT_TRUE(manager.select_devices({}));
  EXPECT_TRUE(manager.chosen_device_ids().empty());
}

TEST_F(DeviceManagerTest, APhonePluggedInAloneIsChosen) {
  devices["A"] = trusted("A", "iPhone15,2", "17.0");
  listing = {entry("A")};
  auto records = list();
  EXPECT_EQ(manager.active_device_id(), "A");
  // The record already carries the mark in the same listing that made the choice, so the page need
  // not wait for another round.
  EXPECT_EQ(records[0]["chosen"], true);
}

// Over the cable and Wi-Fi at once: one phone, reached by the cable.
TEST_F(DeviceManagerTest, APhoneListedTwiceAppearsOnceByTheCable) {
  devices["D"] = trusted("Dual", "iPhone17,3", "18.2");
  // The Wi-Fi entry is put first on purpose. Keeping whichever entry comes first would give
  // "Network" and fail below.
  listing = {entry("D", "Network"), entry("D", "USB")};
  auto records = list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["connection_type"], "USB");
  // The entries are merged before the phones are read, so there is one session and it goes over
  // the cable.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, "USB");
}

// The feeds' part, over the in-process device stand-in.
class ChosenPhonesTest : public ::testing::Test {
 protected:
  // Three phones are plugged in from the start, so no phone is chosen by itself and each test
  // makes its own choice.
  ChosenPhonesTest() {
    for (const char* udid : {"A", "B", "C"}) devices->add_device({udid, "17.5"});
  }
  std::vector<DeviceRecord> list() { return run_task(io, manager.list_devices()); }
  // Keeps the order in which the events happened, so back() is the latest thing the phone was
  // told. The result is a copy and has to be fetched again to see newer events.
  std::vector<MockDevices::Event> events_for(const std::string& udid) const {
    std::vector<MockDevices::Event> out;
    for (const auto& e : devices->events()) {
      if (e.udid == udid) out.push_back(e);
    }
    return out;
  }
  // Offers a position and waits up to wait_s for what became of it on the chosen phones. The tests
  // give latitude and sequence number the same value, so the latitude of an event tells which
  // offer it came from.
  const std::vector<PhoneDelivery> offer(double lat, std::uint64_t seq, double wait_s = 10.0) {
    manager.offer({lat, 2.0}, seq);
    return manager.wait_for_delivery(seq, wait_s);
  }

  // Declared first, so it exists before the objects below are built and is removed after they are
  // gone.
  tests::ScopedDataDir data;
  asio::io_context io;
  asio::thread_pool workers{2};
  std::shared_ptr<MockDevices> devices = std::make_shared<MockDevices>();
  // Shared with the manager so that a test can look at which phones are still owed a restore.
  std::shared_ptr<SimulatedPhones> simulated = std::make_shared<SimulatedPhones>();
  DeviceManager manager{DeviceManager::Options{.services = devices,
                                               .simulated = simulated,
                                               .feed_timing = {0.05, 0.2}},
                        workers};
};

TEST_F(ChosenPhonesTest, EveryChosenPhoneGetsEachPositionAndAHangingOneHoldsUpNoOther) {
  // Phones have to be listed before they can be chosen.
  list();
  ASSERT_TRUE(manager.select_devices({"A", "B", "C"}));
  // C accepts no more answers from here on; it is still listed and chosen, unlike a phone that is
  // unplugged.
  devices->hang("C");
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    // The wait is cut to half a second because C will not answer, which keeps the five rounds to
    // about two and a half seconds at most.
    auto deliveries = offer(static_cast<double>(seq), seq, 0.5);
    ASSERT_EQ(deliveries.size(), 3u);
    // The deliveries follow the order of the choice: A, B, then C. C is "pending" and not
    // "failed", since its outcome is still open when the time runs out.
    EXPECT_EQ(deliveries[0].outcome, "delivered");
    EXPECT_EQ(deliveries[1].outcome, "delivered");
    EXPECT_EQ(deliveries[2].outcome, "pending");
  }
  // Five offers and five events: no position was dropped or sent twice to the phones that answer.
  EXPECT_EQ(events_for("A").size(), 5u);
  EXPECT_EQ(events_for("B").size(), 5u);
  devices->let_go("C");
  // The hanging phone catches up with the newest position, not the queue.
  ASSERT_TRUE(tests::eventually([&] { return events_for("C").size() == 2; }));
  // Five positions were offered and two arrived, the last one being the fifth, so three in between
  // were passed over.
  EXPECT_EQ(events_for("C").back().lat, 5);
}

// Unplugging the phone that runs a route hands nothing to another; plugged in again, it
// rejoins at the newest position.
TEST_F(ChosenPhonesTest, AnUnpluggedChosenPhoneHandsNothingToAnotherAndRejoins) {
  list();
  ASSERT_TRUE(manager.select_device("A"));
  offer(1, 1);
  devices->remove_device("A");
  // The listing is what tells the manager that the phone has gone.
  list();
  auto deliveries = offer(2, 2);
  // There is still one delivery to report, for the absent phone: it is not dropped from the
  // choice, and the offer fails instead of going elsewhere.
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].outcome, "failed");
  EXPECT_EQ(manager.position_delivery().state, "disconnected");
  // Offered while nobody can take it. It replaces position 2 as the one the phone will get on its
  // return.
  offer(3, 3);
  EXPECT_TRUE(events_for("B").empty());
  EXPECT_TRUE(events_for("C").empty());
  devices->add_device({"A", "17.5"});
  list();
  ASSERT_TRUE(tests::eventually([&] { return events_for("A").size() == 2; }));
  // The events are position 1 and position 3. Position 2 failed while the phone was away and is
  // not sent late, and the test did not offer anything again.
  EXPECT_EQ(events_for("A").back().lat, 3);
}

// A restore clears every phone holding a place this program set: the chosen ones, one no
// longer chosen, and an unplugged one when it is back.
TEST_F(ChosenPhonesTest, RestoreClearsEveryPhoneAndOwesTheUnpluggedOne) {
  list();
  ASSERT_TRUE(manager.select_devices({"A", "B"}));
  offer(1, 1);
  ASSERT_TRUE(manager.select_devices({"A", "C"}));  // B keeps the place it was sent
  // Goes to A and C, so all three phones now hold a place: B the first one, the others the second.
  offer(2, 2);
  devices->remove_device("C");
  list();
  auto restores = manager.restore_all(10.0);
  std::map<std::string, std::string> outcomes;
  // Collected by id, so the check does not depend on the order in which the phones are reported.
  for (const auto& r : restores) outcomes[r.id] = r.outcome;
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{"A", "cleared"}, {"B", "cleared"}, {"C", "owed"}}));
  // The latest event counts, so a position arriving after the clear would fail this.
  EXPECT_TRUE(events_for("A").back().clear);
  EXPECT_TRUE(events_for("B").back().clear);
  // The debt is recorded outside the reply as well, so it is still known when the phone comes
  // back.
  EXPECT_EQ(simulated->owed(), std::vector<std::string>{"C"});
  // Simulation counts as ended although C still owes a restore.
  EXPECT_FALSE(manager.simulating());

  // No second restore is asked for: plugging C in and listing it has to be enough to settle the
  // debt.
  devices->add_device({"C", "17.5"});
  list();
  // The check for an empty list comes first because back() on an empty vector is undefined.
  ASSERT_TRUE(tests::eventually([&] { return !events_for("C").empty() && events_for("C").back().clear; }));
  // Waited for separately, because the phone may have been cleared a moment before the debt is
  // struck off.
  ASSERT_TRUE(tests::eventually([&] { return simulated->owed().empty(); }));
}

TEST_F(ChosenPhonesTest, ALockedPhoneIsToldAndTakesTheNewestPositionOnceUnlocked) {
  // Locked before the first listing, so the phone has not been seen open. It can be chosen all the
  // same.
  devices->set_locked("A", true);
  list();
  ASSERT_TRUE(manager.select_device("A"));
  auto deliveries = offer(1, 1);
  ASSERT_EQ(deliveries.size(), 1u);
  // The outcome is "failed" at once and not "pending", and the reason is the sentence the user is
  // to read, not the error's text.
  EXPECT_EQ(deliveries[0].outcome, "failed");
  EXPECT_EQ(deliveries[0].reason, "Unlock your iPhone.");
  EXPECT_EQ(manager.cached_devices()[0]["readiness"]["state"], "locked");
  // Tells this state apart from faults that pass by themselves: here nothing moves on until the
  // user acts.
  EXPECT_TRUE(manager.waiting_for_the_user());

  devices->set_locked("A", false);
  list();  // the next listing sees it unlocked and the feed tries again
  ASSERT_TRUE(tests::eventually([&] { return events_for("A").size() == 1; }));
  // Exactly one event, with the latitude offered while the phone was locked. The failed attempt
  // left no event, and the position was kept without a new offer.
  EXPECT_EQ(events_for("A")[0].lat, 1);
  // The state is updated separately from the event, so it may lag behind and has to be waited for.
  // The readiness moves from "locked" to "delivering".
  ASSERT_TRUE(tests::eventually([&] { return manager.cached_devices()[0]["readiness"]["state"] == "delivering"; }));
  EXPECT_EQ(manager.cached_devices()[0]["last_delivery"]["outcome"], "delivered");
}

TEST(AppleModelMap, HasTheThirtyFourIPhones) {
  // The count guards against a row lost or added unnoticed, so a new model means changing it.
  EXPECT_EQ(APPLE_MODEL_MAP.size(), 34u);
  // The number in the identifier is not the number in the name: iPhone12,8 is an SE and iPhone17,5
  // a 16e. A missing row makes at() throw, which fails the test.
  EXPECT_EQ(APPLE_MODEL_MAP.at("iPhone12,8"), "iPhone SE (2nd gen)");
  EXPECT_EQ(APPLE_MODEL_MAP.at("iPhone17,5"), "iPhone 16e");
  EXPECT_EQ(APPLE_MODEL_MAP.at("iPhone11,6"), "iPhone XS Max");
}

}  // namespace
}  // namespace velorin
