// The companion-app manager over a mock of the device services: finding Sideloadly and
// the .ipa, the launch and its state-file write, the expiry reading from provisioning
// profiles and its status, and the pairing file with both sources of the pair record.
#include "velorin/core/companion/sideload_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>

#include "support/log_capture.h"
#include "support/mock_device_services.h"
#include "support/run_loop.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velorin/base/config.h"
#include "velorin/base/file_io.h"
#include "velorin/ios/plist_node.h"
#include "velorin/base/state_file.h"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::NiceMock;
using velorin::tests::LogCapture;
using velorin::tests::MockDeviceServices;
using velorin::tests::MockLockdownSession;
using velorin::tests::run_task;
using velorin::tests::ScopedEnv;
using velorin::tests::TempDir;

// The wall time of the tests. The expected texts contain sums based on it, such as 1750000000 + 7
// * 86400 = 1750604800, so they change with it.
constexpr double kNow = 1'750'000'000.0;

// Creates the folders on the way and replaces a file that is already there. Binary mode keeps line
// ends and zero bytes as given, which binary property lists need.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An ISO-8601 UTC date for a Unix time.
std::string iso_date(double unix_time) {
  // The date format has whole seconds only, so a fraction is dropped here.
  std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm tm{};
#if defined(_WIN32)
  // The two functions do the same work but take their arguments in opposite order.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // The text is 20 characters and a closing zero, so 32 bytes leave room to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A signed profile as a device stores it: a binary envelope around the XML payload.
std::string profile(const std::string& name, const std::string& app_id_name, const std::string& app_id,
                    const std::string& expiration_element) {
  // The texts go in unescaped and must be valid inside XML. The expiration is passed as a whole
  // element, so that a case can put a string or an integer where a date belongs.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>AppIDName</key><string>)" + app_id_name + R"(</string>
<key>Entitlements</key><dict><key>application-identifier</key><string>)" + app_id + R"(</string></dict>
<key>ExpirationDate</key>)" + expiration_element + R"(
<key>Name</key><string>)" + name + R"(</string>
</dict></plist>)";
  // The lengths are given because the closing bytes include a zero, at which a plain C string
  // would end. Neither part contains XML, so the reader has to find the payload between them.
  return std::string("\x30\x82\x0f\x21\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0", 16) + xml +
         std::string("\xa0\x82\x0b\x54\x30\x82\x04\x44\x00\x01", 10);
}

std::string date_element(double unix_time) { return "<date>" + iso_date(unix_time) + "</date>"; }

// Connects a manager to mock device services that answer from the fixture's fields. The mocks read
// these fields at the time of the call, so a test can change an error, a profile or a pair record
// after it has built the manager and see the effect in the next call.
class SideloadTest : public ::testing::Test {
 protected:
  SideloadTest() : clock(1000.0, kNow), services(std::make_shared<NiceMock<MockDeviceServices>>()) {
    ON_CALL(*services, open_lockdown(_, _))
        .WillByDefault([this](const std::string& udid, const std::optional<std::string>&) {
          ++sessions;
          // Devices can fail at two stages: lockdown_error stops the session from opening, while
          // misagent_error lets it open and fails the reading of the profiles. If both are set,
          // the lockdown error comes first.
          if (!lockdown_error.empty()) throw ios::DeviceError(lockdown_error);
          auto session = std::make_unique<NiceMock<MockLockdownSession>>();
          // The udid is captured by value, because the session is used after the call that
          // received the udid has returned.
          ON_CALL(*session, copy_provisioning_profiles()).WillByDefault([this, udid] {
            if (!misagent_error.empty()) throw ios::DeviceError(misagent_error);
            // A device that no test has filled in gets an empty list here, which means no profiles
            // and not an error.
            return profiles[udid];
          });
          return session;
        });
    ON_CALL(*services, read_pair_record(_)).WillByDefault([this](const std::string&) { return mux_record; });
  }

  // The paths all lead into the temporary folder, so the tests neither find nor change the
  // machine's own files. The manager gets a plain pointer to the clock; that works because a
  // manager is a local of the test body and is gone before the fixture.
  SideloadManager::Options options() {
    SideloadManager::Options o;
    o.devices = services;
    o.clock = &clock;
    o.launcher = launcher;
    o.resource_dir = dir / "app" / "resources";
    o.state_file = dir / "state.json";
    o.lockdown_dir = dir / "lockdown";
    // The order counts: when both folders hold Sideloadly, the first one wins.
    o.program_files_dirs = std::vector<fs::path>{dir / "Program Files", dir / "Program Files (x86)"};
    return o;
  }

  // Reading the expiry is an asynchronous task; run_task drives it on io and hands back its
  // result, so the tests can be written as plain calls.
  json read_expiry(SideloadManager& m, const std::string& udid) { return run_task(io, m.read_installed_expiry(udid)); }
  asio::thread_pool workers{1};

  // Notes what would be started instead of starting it. A refusal is thrown before anything is
  // noted, so started holds only launches that succeeded.
  struct RecordingLauncher : ProgramLauncher {
    void start(const fs::path& program, const std::vector<std::string>& args) override {
      if (refuse) throw std::system_error(refuse, std::generic_category());
      started.emplace_back(program, args);
    }
    // An errno value such as EACCES; zero lets the launch through.
    int refuse = 0;
    std::vector<std::pair<fs::path, std::vector<std::string>>> started;
  };

  TempDir dir;
  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<NiceMock<MockDeviceServices>> services;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::map<std::string, std::vector<std::string>> profiles;
  std::string lockdown_error, misagent_error;
  // Without a value the multiplexer has no pair record for the device, which sends the manager on
  // to the lockdown folder.
  std::optional<std::string> mux_record;
  int sessions = 0;
};

// ---- Expiry from provisioning profiles ----

struct ExpiryCase {
  // Also serves as the name of the test, where GoogleTest allows only letters, digits and
  // underscores.
  std::string label;
  std::vector<std::string> profiles;
  std::string expected;  // the expiry record as JSON text
  // GoogleTest finds this function by itself and prints the label in its messages in place of the
  // raw profiles with their binary bytes.
  friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.label; }
};

class ExpiryTest : public SideloadTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(ExpiryTest, ReadsTheLatestExpiryOfTheCompanionApp) {
  profiles["U1"] = GetParam().profiles;
  SideloadManager m(workers, options());
  // Comparing the text also checks the order of the keys and tells the whole number 604800 from
  // the fraction 604800.0. Parsing the expected text first removes the line breaks it has in the
  // source.
  EXPECT_EQ(read_expiry(m, "U1").dump(), json::parse(GetParam().expected).dump());
}

// The latest of several dates stands in the middle of its list, so taking the first or the last
// profile would fail: 3, 7 and 5 days give 7 * 86400 = 604800 seconds. A refresh is due with 84600
// seconds left but not with 604800. For a past date the remaining time stops at 0 and does not go
// negative. A profile whose expiry is not a date element does not count as an installation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpiryTest,
    ::testing::Values(
        ExpiryCase{"two_matching_profiles_give_the_later_date",
                   {profile("Velorin", "Velorin", "ABCDE12345.app.velorin.ios", date_element(kNow + 3 * 86400)),
                    profile("Velorin", "Velorin", "ABCDE12345.app.velorin.ios", date_element(kNow + 7 * 86400)),
                    profile("Velorin", "Velorin", "ABCDE12345.app.velorin.ios", date_element(kNow + 5 * 86400))},
                   R"({"known":true,"installed":true,"expires_at":1750604800.0,"remaining_seconds":604800,
                       "expired":false,"needs_refresh":false})"},
        ExpiryCase{"application_identifier_matches_in_any_case",
                   {profile("Other App", "Other", "ABCDE12345.com.example.VeLoRiN", date_element(kNow + 100))},
                   R"({"known":true,"installed":true,"expires_at":1750000100.0,"remaining_seconds":100,
                       "expired":false,"needs_refresh":true})"},
        ExpiryCase{"former_name_matches",
                   {profile("Quillmar PC", "x", "y", date_element(kNow - 10))},
                   R"({"known":true,"installed":true,"expires_at":1749999990.0,"remaining_seconds":0,
                       "expired":true,"needs_refresh":true})"},
        ExpiryCase{"about_a_day_left",
                   {profile("Velorin", "", "", date_element(kNow + 23 * 3600 + 1800))},
                   R"({"known":true,"installed":true,"expires_at":1750084600.0,"remaining_seconds":84600,
                       "expired":false,"needs_refresh":true})"},
        ExpiryCase{"no_payload_or_no_date_or_other_app_is_not_installed",
                   {std::string("\x30\x82 no xml here </plist>"), profile("Velorin", "a", "b", "<string>2030</string>"),
                    profile("Velorin", "a", "b", "<integer>1900000000</integer>"),
                    profile("Some Game", "Game", "ABCDE.com.example.game", date_element(kNow + 500))},
                   R"({"known":true,"installed":false})"},
        ExpiryCase{"device_without_profiles", {}, R"({"known":true,"installed":false})"}),
    [](const auto& info) { return info.param.label; });

TEST_F(SideloadTest, PayloadIsTheFirstXmlDocumentInTheSignedFile) {
  EXPECT_FALSE(SideloadManager::extract_profile_payload("no xml at all"));
  // The only closing tag stands before the start of the XML, and the self-closed element after it
  // has none, so there is no document to cut out.
  EXPECT_FALSE(SideloadManager::extract_profile_payload("</plist> then <?xml version=\"1.0\"?><plist/>"));
  // Here both ends are found, but the dict is never closed and the text does not parse. That too
  // gives an empty result and not an exception.
  EXPECT_FALSE(SideloadManager::extract_profile_payload("<?xml version=\"1.0\"?><plist><dict><key>A</key></plist>"));
  auto payload = SideloadManager::extract_profile_payload(profile("Velorin", "a", "b", date_element(kNow)));
  ASSERT_TRUE(payload);
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(payload.get(), "Name")), "Velorin");
}

// A phone that cannot be read for a moment must not wipe out what is known about it. The failed
// reading is returned to its caller with the error, while the status keeps the last good one.
TEST_F(SideloadTest, FailedReadingKeepsThePreviousOne) {
  profiles["U1"] = {profile("Velorin", "", "", date_element(kNow + 2 * 86400))};
  SideloadManager m(workers, options());
  json first = read_expiry(m, "U1");

  LogCapture capture;
  misagent_error = "could not start com.apple.misagent on U1: InvalidService (-27)";
  json failed = read_expiry(m, "U1");
  EXPECT_EQ(failed.dump(), json({{"known", false}, {"error", misagent_error}}).dump());
  EXPECT_THAT(capture.lines(), ::testing::Contains("INFO velorin.sideload: Could not read provisioning profiles: " +
                                                   misagent_error));
  EXPECT_EQ(m.get_status("U1")["expiry"]["expires_at"], first["expires_at"]);

  lockdown_error = "lockdown session with U2 failed: PasswordProtected (-17)";
  // U2 never had a good reading, so there is nothing to keep and its status is plainly unknown.
  // The error text is not part of the status.
  EXPECT_EQ(read_expiry(m, "U2")["known"], false);
  EXPECT_EQ(m.get_status("U2")["expiry"].dump(), R"({"known":false})");
}

// ---- Status ----

TEST_F(SideloadTest, StatusWorksOutTheRemainingTimeAfresh) {
  // 23 hours and 30 minutes ahead, or 84600 seconds. The display cuts the half hour off and shows
  // 0d 23h.
  profiles["U1"] = {profile("Velorin", "", "", date_element(kNow + 23 * 3600 + 1800))};
  SideloadManager m(workers, options());
  read_expiry(m, "U1");

  json expiry = m.get_status("U1")["expiry"];
  EXPECT_EQ(expiry["remaining_display"], "0d 23h");
  EXPECT_EQ(expiry["needs_refresh"], true);

  // 86400 seconds pass while 84600 were left, so the expiry is 1800 seconds ago. The remaining
  // seconds and the display are worked out from the present time without asking the device again;
  // the expired flag is still the one from the reading.
  clock.advance(24 * 3600);  // past the expiry since the reading
  expiry = m.get_status("U1")["expiry"];
  EXPECT_EQ(expiry.dump(), R"({"known":true,"installed":true,"expires_at":1750084600.0,"remaining_seconds":0,)"
                           R"("expired":false,"needs_refresh":true,"remaining_display":"Expired"})");
}

TEST_F(SideloadTest, RemainingDisplayInWholeDaysAndHours) {
  struct Case {
    double ahead;
    std::string display;
  };
  // Days and hours are rounded down: 7199 seconds after 30 days is one second short of two hours
  // and shows 1h. With 59 seconds left the display is 0d 0h and not yet Expired.
  for (const Case& c : {Case{86400 + 3600 + 1, "1d 1h"}, Case{59, "0d 0h"}, Case{30 * 86400 + 7199, "30d 1h"}}) {
    profiles["U1"] = {profile("Velorin", "", "", date_element(kNow + c.ahead))};
    SideloadManager m(workers, options());
    read_expiry(m, "U1");
    EXPECT_EQ(m.get_status("U1")["expiry"]["remaining_display"], c.display) << c.ahead;
  }
}

TEST_F(SideloadTest, StatusWithoutDeviceOrFiles) {
  json o = config::defaults();
  // The slash at the end has to be gone in the status, since the expected address there has none.
  o["services"]["sidestore_source"] = "http://127.0.0.1:9/ios/source.json/";
  // The configuration set here reaches the manager without being passed to it, so it would also
  // reach later tests. The defaults are put back at the end, and the checks between are EXPECTs
  // because a failed ASSERT would leave the test before that.
  config::set_config_for_testing(o);
  SideloadManager m(workers, options());
  json status = m.get_status(std::nullopt);
  EXPECT_EQ(status.dump(), R"({"sideloadly_installed":false,"sideloadly_path":null,"ipa_available":false,)"
                           R"("ipa_path":null,"ipa_size_mb":0,"expiry":{"known":false},"last_install_launch":0,)"
                           R"("sidestore_source_url":"http://127.0.0.1:9/ios/source.json"})");
  config::set_config_for_testing(config::defaults());
}

TEST_F(SideloadTest, StatusSeesFilesAddedWhileRunning) {
  // The manager is built before the files exist, so the status has to look again on each call and
  // cannot rely on what it found at the start.
  SideloadManager m(workers, options());
  EXPECT_EQ(m.get_status(std::nullopt)["ipa_available"], false);
  // 1572864 bytes are 1.5 * 1048576, so a megabyte counts as 1024 * 1024 bytes here.
  write(dir / "app" / "resources" / "ipa" / "Velorin.ipa", std::string(1572864, 'x'));
  // The state file calls the time last_sideload_launch, while the status gives it out as
  // last_install_launch.
  write(dir / "state.json", R"({"last_position": [1, 2], "last_sideload_launch": 1749999000.5})");
  json status = m.get_status(std::nullopt);
  EXPECT_EQ(status["ipa_available"], true);
  EXPECT_EQ(status["ipa_path"], (dir / "app" / "resources" / "ipa" / "Velorin.ipa").string());
  EXPECT_EQ(status["ipa_size_mb"].dump(), "1.5");
  EXPECT_EQ(status["last_install_launch"].dump(), "1749999000.5");

  // A state file that cannot be parsed counts as no launch at all; the status still works and
  // shows 0.
  write(dir / "state.json", "not json");
  EXPECT_EQ(m.get_status(std::nullopt)["last_install_launch"].dump(), "0");
}

// ---- Finding Sideloadly and the .ipa ----


TEST_F(SideloadTest, SideloadlyPerUserFolderComesFirst) {
  fs::path per_user = dir / "local" / "Sideloadly" / "sideloadly.exe";
  fs::path program_files = dir / "Program Files" / "Sideloadly" / "sideloadly.exe";
  fs::path program_files_x86 = dir / "Program Files (x86)" / "Sideloadly" / "sideloadly.exe";
  // Only the last place in the search order is filled at first, which shows that the search gets
  // that far.
  write(program_files_x86, "exe");
  {
    // The variable is cleared so that a Sideloadly installed for the user running the tests is not
    // found. The block restores it at its end, and the manager is built inside so that it sees the
    // change.
    ScopedEnv env("LOCALAPPDATA", std::nullopt);
    SideloadManager m(workers, options());
    EXPECT_EQ(m.sideloadly_exe(), program_files_x86);
  }
  // From here on the three copies exist side by side, and what is found depends only on the order:
  // the user's own folder, Program Files, then Program Files (x86).
  write(per_user, "exe");
  write(program_files, "exe");
  {
    ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
    SideloadManager m(workers, options());
    EXPECT_EQ(m.sideloadly_exe(), per_user);
  }
  {
    ScopedEnv env("LOCALAPPDATA", std::nullopt);  // unset: the per-user path is never found
    SideloadManager m(workers, options());
    EXPECT_EQ(m.sideloadly_exe(), program_files);
  }
}

// The files are added from the last place searched to the first, so each new one has to win over
// those already there.
TEST_F(SideloadTest, IpaIsLookedForInTheResourcesThenTwoFoldersUp) {
  fs::path in_resources = dir / "app" / "resources" / "ipa" / "Velorin.ipa";
  fs::path in_parent = dir / "app" / "Velorin.ipa";
  fs::path in_grandparent = dir / "Velorin.ipa";
  SideloadManager m(workers, options());
  write(in_grandparent, "ipa");
  // The manager has already looked for its files when it was built, so the test asks it to look
  // again after each change.
  m.refresh_paths();
  EXPECT_EQ(m.ipa_path(), in_grandparent);
  write(in_parent, "ipa");
  m.refresh_paths();
  EXPECT_EQ(m.ipa_path(), in_parent);
  write(in_resources, "ipa");
  m.refresh_paths();
  EXPECT_EQ(m.ipa_path(), in_resources);
  fs::create_directories(dir / "app" / "resources" / "ipa" / "Velorin.ipa.d");
  // The file has to go first, since a folder cannot be created under a name that a file still
  // holds.
  fs::remove(in_resources);
  fs::create_directories(in_resources);  // a folder is not the .ipa
  m.refresh_paths();
  EXPECT_EQ(m.ipa_path(), in_parent);
}

// ---- Launch ----

TEST_F(SideloadTest, LaunchNeedsSideloadlyThenTheIpa) {
  ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
  SideloadManager m(workers, options());
  // Both are missing here, and only Sideloadly is named, so it is checked first. The next call
  // finds the program written in between without a refresh by the test.
  EXPECT_EQ(m.launch_sideloadly().dump(), R"({"success":false,"error":"Sideloadly is not installed on this PC."})");
  write(dir / "local" / "Sideloadly" / "sideloadly.exe", "exe");
  EXPECT_EQ(m.launch_sideloadly().dump(),
            R"({"success":false,"error":"Velorin.ipa was not found in the app folder."})");
  // A launch that fails on a missing file starts nothing and leaves no time behind.
  EXPECT_TRUE(launcher->started.empty());
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

TEST_F(SideloadTest, LaunchStartsSideloadlyWithTheIpaAndRecordsTheTime) {
  ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
  fs::path exe = dir / "local" / "Sideloadly" / "sideloadly.exe";
  fs::path ipa = dir / "app" / "resources" / "ipa" / "Velorin.ipa";
  write(exe, "exe");
  write(ipa, "ipa");
  // The state file belongs to other parts of the program too. The position stored here must still
  // be there after the launch time is added.
  write(dir / "state.json", R"({"last_position": [48.1, 11.5]})");
  SideloadManager m(workers, options());
  // A quarter of a second is exact in binary, so the time can be compared as text and shows that
  // fractions are kept.
  clock.set_wall(kNow + 0.25);
  EXPECT_EQ(m.launch_sideloadly().dump(),
            R"({"success":true,"message":"Sideloadly opened with Velorin.ipa. Enter your Apple ID and press Start."})");
  ASSERT_EQ(launcher->started.size(), 1u);
  EXPECT_EQ(launcher->started[0].first, exe);
  // The path of the .ipa is the only argument, passed whole and not split at spaces.
  EXPECT_EQ(launcher->started[0].second, std::vector<std::string>{ipa.string()});
  EXPECT_EQ(state_file::read(dir / "state.json")->dump(),
            R"({"last_position":[48.1,11.5],"last_sideload_launch":1750000000.25})");
  EXPECT_EQ(m.get_status(std::nullopt)["last_install_launch"].dump(), "1750000000.25");
}

TEST_F(SideloadTest, LaunchRefusedByTheSystemReportsItsReasonAndWritesNothing) {
  ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
  write(dir / "local" / "Sideloadly" / "sideloadly.exe", "exe");
  write(dir / "app" / "resources" / "ipa" / "Velorin.ipa", "ipa");
  // The launcher throws this as a system_error, and its message, Permission denied, becomes the
  // error the user sees. The time is recorded only after a successful start, so no state file
  // appears.
  launcher->refuse = EACCES;
  SideloadManager m(workers, options());
  EXPECT_EQ(m.launch_sideloadly().dump(), R"({"success":false,"error":"Permission denied"})");
  EXPECT_FALSE(fs::exists(dir / "state.json"));
}

TEST_F(SideloadTest, LaunchSucceedsWhenTheStateFileCannotBeWritten) {
  ScopedEnv env("LOCALAPPDATA", (dir / "local").string());
  write(dir / "local" / "Sideloadly" / "sideloadly.exe", "exe");
  write(dir / "app" / "resources" / "ipa" / "Velorin.ipa", "ipa");
  write(dir / "state.json", "[1, 2]");  // not an object: the write is refused
  LogCapture capture;
  SideloadManager m(workers, options());
  // Sideloadly is already open by the time the state is saved. A failed save therefore costs only
  // the recorded time and is logged at debug level, not reported as a failed launch.
  EXPECT_EQ(m.launch_sideloadly()["success"], true);
  EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::StartsWith("DEBUG velorin.sideload: Could not save state: ")));
  // The refused write must leave the file as it was, even though its content is of no use to the
  // manager.
  EXPECT_EQ(*read_file(dir / "state.json"), "[1, 2]");
}

// ---- Pairing file ----

std::string pair_record_xml(const std::map<std::string, std::string>& strings, bool with_certificates = true) {
  // The strings come from a map and so are written in key order; they go in unescaped. Without the
  // certificates the record parses but is incomplete, which the failure tests use.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
  for (const auto& [k, v] : strings) xml += "<key>" + k + "</key><string>" + v + "</string>";
  if (with_certificates) {
    xml += "<key>HostCertificate</key><data>SE9TVC1DRVJULVNFQ1JFVA==</data>";      // HOST-CERT-SECRET
    xml += "<key>DeviceCertificate</key><data>REVWSUNFLUNFUlQtU0VDUkVU</data>";    // DEVICE-CERT-SECRET
    xml += "<key>HostPrivateKey</key><data>SE9TVC1LRVktU0VDUkVU</data>";            // HOST-KEY-SECRET
    xml += "<key>EscrowBag</key><data>AAECAw==</data>";
  }
  xml += "</dict></plist>";
  return xml;
}

TEST_F(SideloadTest, PairingFileFromTheMultiplexerWithTheUdidReplaced) {
  // The record carries an old UDID on purpose. The finished file must name the device that was
  // asked for.
  mux_record = pair_record_xml({{"UDID", "stale-udid"}, {"SystemBUID", "B-U-I-D"}, {"HostID", "H-1"}});
  SideloadManager m(workers, options());
  LogCapture capture;
  std::string file = run_task(io, m.build_pairing_file("00008110-000A1B2C3D4E5F60"));

  ios::PlistNode parsed = ios::parse_plist(file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(parsed.get(), "UDID")), "00008110-000A1B2C3D4E5F60");
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(parsed.get(), "HostID")), "H-1");
  EXPECT_EQ(ios::plist_bytes(plist_dict_get_item(parsed.get(), "HostPrivateKey")), "HOST-KEY-SECRET");
  // The length is given because the first byte is zero and would otherwise end the string.
  EXPECT_EQ(ios::plist_bytes(plist_dict_get_item(parsed.get(), "EscrowBag")), std::string("\0\1\2\3", 4));
  // Three strings and four data entries make seven, so the UDID was replaced and not added a
  // second time.
  EXPECT_EQ(plist_dict_get_size(parsed.get()), 7u);
  // An Apple XML property list with sorted keys and data as base64.
  EXPECT_EQ(file.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  std::vector<size_t> at;
  for (const char* key : {"DeviceCertificate", "EscrowBag", "HostCertificate", "HostID", "HostPrivateKey",
                          "SystemBUID", "UDID"}) {
    at.push_back(file.find(std::string("<key>") + key + "</key>"));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_NE(file.find("SE9TVC1DRVJULVNFQ1JFVA=="), std::string::npos);
  // Nothing of the record reaches the log.
  for (const auto& line : capture.lines()) {
    // Looks for the values in plain form and also for the beginnings of their base64 text, since a
    // logged XML record would contain only the latter.
    for (const char* secret : {"SECRET", "SE9TVC", "REVWSUNF", "B-U-I-D"}) EXPECT_EQ(line.find(secret), std::string::npos);
  }
}

TEST_F(SideloadTest, PairingFileFromTheLockdownFolderWhenTheMultiplexerHasNone) {
  const std::string udid = "00008110-000A1B2C3D4E5F60";
  // This record has no UDID at all, so the one expected below must have been added by the manager.
  ios::PlistNode record = ios::parse_plist(pair_record_xml({{"HostID", "H-2"}}));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(record.get(), &bin, &len);
  // Binary data may contain zero bytes, so the string is built with its length. It copies the
  // data, which lets the buffer be released right after.
  write(dir / "lockdown" / (udid + ".plist"), std::string(bin, len));  // binary form
  // The plist library allocated the buffer, so it is given back with free and not with delete.
  std::free(bin);

  LogCapture capture;
  // With the session refused, the multiplexer's record cannot be used. The manager logs the reason
  // and goes on to the folder instead of failing.
  lockdown_error = "lockdown session with " + udid + " failed: InvalidHostID (-21)";
  SideloadManager m(workers, options());
  ios::PlistNode parsed = ios::parse_plist(run_task(io, m.build_pairing_file(udid)));
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(parsed.get(), "HostID")), "H-2");
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(parsed.get(), "UDID")), udid);
  EXPECT_THAT(capture.lines(),
              ::testing::Contains("INFO velorin.sideload: pair record via usbmuxd failed: " + lockdown_error));

  lockdown_error.clear();  // session fine, but the multiplexer keeps an empty record
  mux_record = pair_record_xml({}, false);
  // An empty record is passed over like a missing one, so the complete record in the folder is
  // used again.
  parsed = ios::parse_plist(run_task(io, m.build_pairing_file(udid)));
  EXPECT_EQ(ios::plist_scalar_text(plist_dict_get_item(parsed.get(), "HostID")), "H-2");
}

TEST_F(SideloadTest, PairingFileFailuresCarryTheUsersMessage) {
  struct Case {
    std::string label;
    std::string udid;
    std::optional<std::string> folder_file;
    std::string message;
  };
  const std::string not_paired = "This iPhone isn't paired with this PC yet. Unlock it, tap Trust, and try again.";
  const std::string incomplete =
      "The pairing record is incomplete. Unpair (Settings \u2192 General \u2192 Transfer or Reset \u2192 Reset "
      "Location & Privacy) and trust this PC again.";
  // The udid "../outside" joined to the lockdown folder would lead exactly to this file. It is a
  // complete record, so if the udid were used as a path the case would succeed instead of
  // reporting an unpaired phone.
  write(dir / "outside.plist", pair_record_xml({{"HostID", "H-outside"}}));
  for (const Case& c : {
           Case{"no record anywhere", "00008110-AAAA", std::nullopt, not_paired},
           Case{"record without certificates", "00008110-BBBB", pair_record_xml({{"HostID", "H"}}, false), incomplete},
           Case{"a udid that is a path", "../outside", std::nullopt, not_paired},
           Case{"a udid with a separator", "a/b", std::nullopt, not_paired},
       }) {
    // The second case also creates the lockdown folder. The path cases after it need that folder
    // to exist, or the step up from it would lead nowhere and they would prove nothing.
    if (c.folder_file) write(dir / "lockdown" / (c.udid + ".plist"), *c.folder_file);
    SideloadManager m(workers, options());
    try {
      run_task(io, m.build_pairing_file(c.udid));
      // Reached only when nothing was thrown; without it a case that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << c.label << ": no failure";
    } catch (const PairingFileError& e) {
      EXPECT_EQ(e.what(), c.message) << c.label;
    }
  }
}

TEST_F(SideloadTest, PairingRecordTheSystemDoesNotLetUsRead) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows' files have no mode bits to take the owner's reading right away";
#else
  // Root can read the file whatever its mode, so the refusal this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
#endif
  const std::string udid = "00008110-CCCC";
  fs::path file = dir / "lockdown" / (udid + ".plist");
  write(file, pair_record_xml({}));
  // The record is there and complete but cannot be opened. That has to give a message of its own,
  // different from the one for a phone that is not paired.
  fs::permissions(file, fs::perms::none);
  SideloadManager m(workers, options());
  try {
    run_task(io, m.build_pairing_file(udid));
    ADD_FAILURE() << "no failure";
  } catch (const PairingFileError& e) {
    EXPECT_STREQ(e.what(),
                 "Windows blocked access to the pairing record. Re-plug the iPhone, tap Trust, and try again.");
  }
}

// A file that exists but cannot be parsed is nothing the user can mend by following a message, so
// it must come out as another kind of exception than PairingFileError.
TEST_F(SideloadTest, UnreadableFolderRecordIsAnInternalFailure) {
  write(dir / "lockdown" / "00008110-DDDD.plist", "neither xml nor binary");
  SideloadManager m(workers, options());
  // The inner catch reports a PairingFileError by name. EXPECT_THROW alone would accept one as
  // well if that type derives from runtime_error.
  EXPECT_THROW(
      {
        try {
          run_task(io, m.build_pairing_file("00008110-DDDD"));
        } catch (const PairingFileError&) {
          ADD_FAILURE() << "a broken file is not a message for the user";
        }
      },
      std::runtime_error);
}

TEST_F(SideloadTest, PairingFileIsWrittenForItsOwnerOnly) {
  fs::path out = dir / "pairingFile.plist";
  write(out, "old");
  // The file exists already and is open to everyone. Asking for a narrow mode when creating a file
  // does not change one that is already there, so this shows that old permissions are not kept.
  fs::permissions(out, fs::perms::all);
  SideloadManager::write_pairing_file(out, "<plist/>");
#if !defined(_WIN32)  // no mode bits there: the user's own folders are private already
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask removes the file type bits from the mode; 0600 leaves reading and writing to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(*read_file(out), "<plist/>");
}

}  // namespace
}  // namespace velorin
