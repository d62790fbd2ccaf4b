// The device and system commands through the bridge, and the backend's device poller
// that feeds them: listing and selection, the "devices" event, the version notice, app
// settings, the companion app's actions, downloads and allowed links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/mock_devices.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "support/web_test_support.h"
#include "velorin/api/device_commands.h"
#include "velorin/base/config.h"
#include "velorin/base/file_io.h"
#include "velorin/base/paths.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/platform/system_probe.h"

namespace velorin {
namespace {

using tests::eventually;
using tests::TestBackend;
using ::testing::HasSubstr;

// Picks out the scripts that announce the device list, in the order the window received them, so
// index n is the n-th announcement. The rfind with start position 0 matches at the very beginning
// of the text and nowhere else, which makes it a starts-with test: a script that merely mentions
// "devices" further in is not counted.
std::vector<std::string> device_events(const tests::TestWindow& window) {
  std::vector<std::string> out;
  for (const auto& s : window.scripts())
    if (s.rfind("window.qmOnEvent && window.qmOnEvent(\"devices\", ", 0) == 0) out.push_back(s);
  return out;
}

// Stands in for the system's browser. The address is written down under the lock before the answer
// is given, so an attempt that reports failure is recorded too.
class RecordingOpener : public UrlOpener {
 public:
  bool open(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return starts;
  }
  bool starts = true;  // whether the browser can be started
  std::mutex mutex;
  std::vector<std::string> opened;
};

// Installs a recording opener for the length of a scope and takes it out again at the end. The
// setting is process-wide, so the tests declare this before their backend: locals are destroyed in
// reverse order, and the opener stays in place until the backend is gone.
class ScopedOpener {
 public:
  // The member is declared further down but has its initializer run before this body, so the
  // pointer handed over here is already set.
  ScopedOpener() { platform::set_system_url_opener(opener); }
  ~ScopedOpener() { platform::set_system_url_opener(nullptr); }
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST(DeviceCommands, ListIsEmptyBeforeTheFirstPoll) {
  // With start off and no device services nothing has been listed yet. The reply is compared as
  // text, which also pins the order of its keys and the use of null, not an empty string, for a
  // missing active phone.
  TestBackend t({}, /*start=*/false);
  EXPECT_EQ(t.text("GET", "/api/devices"),
            R"({"status": 200, "data": {"devices": [], "active_device_id": null, "chosen_device_ids": [], )"
            R"("multiplexer_error": null}})");
}

TEST(DeviceCommands, PollerAnnouncesListChangesAndTheUserChoosesThePhones) {
  auto devices = std::make_shared<tests::MockDevices>();
  devices->add_device({.udid = "00008101-00000000000000A1"});
  devices->add_device({.udid = "00008101-00000000000000B2"});
  // A poll every 20 ms keeps the waits short, and the 150 ms pause further down then spans about
  // seven rounds.
  TestBackend t({.devices = devices, .poll_interval_s = 0.02});

  // The poller fills the list in the background, so the first listing has to be waited for. Going
  // on without both phones would make the index accesses below meaningless, hence the ASSERT.
  ASSERT_TRUE(eventually([&] { return t.call("GET", "/api/devices")["data"]["devices"].size() == 2; }));
  json listed = t.call("GET", "/api/devices")["data"];
  EXPECT_EQ(listed["active_device_id"], nullptr);  // two phones: none is assumed
  EXPECT_EQ(listed["devices"][0]["chosen"], false);
  EXPECT_EQ(listed["devices"][0]["readiness"]["state"], "available");

  // Several more rounds over the same devices: still one event.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Exactly one event means that a round which finds the same phones in the same state pushes
  // nothing. An event per round would give about eight here.
  auto events = device_events(t.window);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], HasSubstr(R"("active_device_id": null)"));

  // A single device_id is stored as a choice of one: the reply carries it both as the active phone
  // and as a list with one entry.
  EXPECT_EQ(t.text("POST", "/api/devices/select", {{"device_id", "00008101-00000000000000B2"}}),
            R"({"status": 200, "data": {"active_device_id": "00008101-00000000000000B2", )"
            R"("chosen_device_ids": ["00008101-00000000000000B2"]}})");
  // The choice is not private to the device commands; the backend's own status record has to show
  // the same phone.
  EXPECT_EQ(t.backend->status_record()["active_device_id"], "00008101-00000000000000B2");
  // The list form replaces the earlier choice instead of adding to it, and the reply keeps the
  // order in which the ids were sent.
  EXPECT_EQ(t.call("POST", "/api/devices/select",
                   {{"device_ids", {"00008101-00000000000000A1", "00008101-00000000000000B2"}}})["data"]["chosen_device_ids"],
            json({"00008101-00000000000000A1", "00008101-00000000000000B2"}));
  ASSERT_TRUE(eventually([&] { return device_events(t.window).size() == 2; }));  // the choice is pushed too

  // A well-formed id that is not listed and a number in place of an id get the same answer, 404.
  // The wrong type is treated here as an unknown phone, not as a malformed request.
  for (const json& id : {json("00008101-00000000000000C3"), json(7)}) {
    EXPECT_EQ(t.text("POST", "/api/devices/select", {{"device_id", id}}),
              R"({"status": 404, "data": {"detail": "Device not found."}})")
        << id;
  }
  // These bodies name no phone at all or have the wrong shape, and answer 400: an empty or null
  // id, no key, a bare string where a list belongs, and a list holding a number.
  for (const json& bad : {json{{"device_id", ""}}, json{{"device_id", nullptr}}, json::object(),
                          json{{"device_ids", "00008101-00000000000000A1"}}, json{{"device_ids", {1}}}})
    EXPECT_EQ(t.call("POST", "/api/devices/select", bad)["status"], 400) << bad;
  // None of the refused requests may have touched the choice made before them, so both phones are
  // still chosen.
  EXPECT_EQ(t.call("GET", "/api/devices")["data"]["chosen_device_ids"].size(), 2u);

  // Unplugging changes the list and so brings the third event. It still names A first among the
  // chosen phones, although the list itself now holds B alone.
  devices->remove_device("00008101-00000000000000A1");
  ASSERT_TRUE(eventually([&] { return device_events(t.window).size() == 3; }));
  EXPECT_THAT(device_events(t.window)[2], HasSubstr(R"("id": "00008101-00000000000000B2")"));
  // The expected text stops before the closing bracket because B follows A in the choice.
  EXPECT_THAT(device_events(t.window)[2], HasSubstr(R"("chosen_device_ids": ["00008101-00000000000000A1")"));

  // A, chosen and unplugged, stays in the choice while B leaves it; the developer image's
  // actions go to the phone named, which must be plugged in.
  EXPECT_EQ(t.call("POST", "/api/devices/select", {{"device_ids", {"00008101-00000000000000A1"}}})["data"]["chosen_device_ids"],
            json({"00008101-00000000000000A1"}));
  for (const char* path : {"/api/images/mount", "/api/devices/reveal_developer_mode"})
    EXPECT_EQ(t.text("POST", path, {{"device_id", "00008101-00000000000000A1"}}),
              R"({"status": 404, "data": {"detail": "Device not found."}})")
        << path;
}

TEST(DeviceCommands, VersionNoticeComparesVersionNumbers) {
  fake_web::FakeWebServer web;
  // The address of the update record is overridden to point at the fake server, whose raw service
  // then supplies each record below.
  tests::use_fake_web(web, {{"services", {{"update_record", web.base_url() + "/raw/update.json"}}}});
  TestBackend t({}, false);
  // Read after the settings above are in place. It is the address the notice falls back on when no
  // record could be fetched.
  const std::string download = config::service_url("download_page");

  struct Case {
    json record;
    bool update_available, required;
  };
  const Case cases[] = {
      {{{"latest", "2.1"}}, true, false},
      {{{"latest", "2.0"}}, false, false},
      {{{"latest", "2.0.0.9"}}, false, false},
      {{{"latest", "2.0.1"}, {"min_supported", "3.0.0"}}, true, true},
      {{{"latest", nullptr}}, false, false},
      {{{"latest", "v2.1.0"}}, false, false},
      {{{"latest", "2.1.0-beta"}}, false, false},
      {{{"latest", " 3 .0"}}, true, false},
      {{{"min_supported", "1.9"}}, false, false},
  };
  for (const Case& c : cases) {
    // One backend serves all the cases, so each request has to fetch the record again; an answer
    // kept from the case before would fail here.
    web.reply(fake_web::Service::raw, c.record);
    json data = t.call("GET", "/api/app/version")["data"];
    EXPECT_EQ(data["update_available"], c.update_available) << c.record;
    EXPECT_EQ(data["required"], c.required) << c.record;
    // The latest version is passed on as it was written, even when it could not be compared, and
    // is null when the record has none.
    EXPECT_EQ(data["latest"], c.record.contains("latest") ? c.record["latest"] : json(nullptr)) << c.record;
  }

  // A complete record: its own download address takes the place of the configured page, and its
  // notes are handed through.
  web.reply(fake_web::Service::raw, {{"latest", "2.2.0"}, {"notes", "Faster routes"}, {"download_url", "https://velorin.app/d/2.2.0"}});
  EXPECT_EQ(t.text("GET", "/api/app/version"),
            R"({"status": 200, "data": {"current": "2.0.0", "latest": "2.2.0", "update_available": true, )"
            R"("required": false, "download_url": "https://velorin.app/d/2.2.0", "notes": "Faster routes"}})");

  // A failed look-up is no error for the page. The command still answers 200, with no latest
  // version, no notice, empty notes and the configured download page.
  web.fail(fake_web::Service::raw, fake_web::Failure::status_500);
  EXPECT_EQ(t.text("GET", "/api/app/version"),
            R"({"status": 200, "data": {"current": "2.0.0", "latest": null, "update_available": false, )"
            R"("required": false, "download_url": ")" + download + R"(", "notes": ""}})");
  // The web settings are shared by the whole process, so they are put back before the fake server
  // goes out of scope.
  tests::restore_web_defaults();
}

// A user's config.json that cannot be read: the page learns of it at start, web look-ups
// stay paused, and the user either fixes the file and has it read again or dismisses it.
TEST(ConfigCommands, AnUnreadableConfigIsReportedAndPausesLookUpsUntilFixedOrDismissed) {
  TestBackend t({}, false);
  fake_web::FakeWebServer web;
  tests::use_fake_web(web);
  const std::string file = paths::user_config().string();
  write_file_atomically(paths::user_config(), "{\n \"services\": {\n  \"nominatim\": \"" + web.base_url() + "/nominatim\",\n }\n}");

  json status = t.call("POST", "/api/config/reload")["data"];
  EXPECT_THAT(status["problem"].get<std::string>(), ::testing::StartsWith("config.json line 4, column 2: syntax error"));
  EXPECT_EQ(status["file"], file);
  EXPECT_EQ(status["dismissed"], false);
  EXPECT_EQ(status["services_paused"], true);
  // The keys are gathered in iteration order and compared as a list, so this checks their order as
  // well as the absence of others.
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"problem", "file", "dismissed", "services_paused"}));
  // Asking for the status gives the same record as the reload did, so the page may use either.
  EXPECT_EQ(t.call("GET", "/api/config/status")["data"], status);

  // A search is refused with the reason in its text instead of quietly going to a built-in
  // service.
  EXPECT_EQ(t.text("POST", "/api/search", {{"q", "Paris"}}),
            R"({"status": 503, "data": {"detail": "Search is unavailable right now (web services are paused while )"
            R"(config.json cannot be read)."}})");
  // The fake server counts requests of all kinds, so zero shows that the search was stopped before
  // anything was sent.
  EXPECT_EQ(web.requests().size(), 0u);
  // The page gets no tile address either, so the map asks nobody for tiles.
  const auto tiles = [&t] {
    json client = t.call("GET", "/api/config/client")["data"];
    return std::make_tuple(client["map_tiles"], client["map_tiles_attribution"], client["services_paused"]);
  };
  // The attribution is emptied along with the address, and the flag tells the page why.
  EXPECT_EQ(tiles(), std::make_tuple(json(""), json(""), json(true)));

  // Fixed: read again, the user's own service answers.
  write_file_atomically(paths::user_config(), R"({"services": {"nominatim": ")" + web.base_url() + R"(/nominatim"}})");
  // Nothing is restarted: the reload alone clears the problem and lifts the pause. The dismissed
  // flag is still false because the user repaired the file.
  EXPECT_EQ(t.text("POST", "/api/config/reload"),
            R"({"status": 200, "data": {"problem": null, "file": ")" + file +
                R"(", "dismissed": false, "services_paused": false}})");
  EXPECT_EQ(t.call("POST", "/api/search", {{"q", "Paris"}})["status"], 200);
  // The count goes through the address in the user's file, so one request proves that the repaired
  // setting is in use and not just parsed.
  EXPECT_EQ(web.count(fake_web::Service::nominatim_search), 1u);
  const auto built_in_tiles = std::make_tuple(json("https://tile.openstreetmap.org/{z}/{x}/{y}.png"),
                                              json("\u00a9 OpenStreetMap contributors"), json(false));
  EXPECT_EQ(tiles(), built_in_tiles);

  // Broken again and dismissed: the built-in services until the next start.
  write_file_atomically(paths::user_config(), "{");
  // A reload that fails after a good one pauses the services again; the settings read earlier do
  // not stay in force.
  EXPECT_EQ(t.call("POST", "/api/config/reload")["data"]["services_paused"], true);
  status = t.call("POST", "/api/config/dismiss")["data"];
  // The file holds a single brace, so the input ends at column 2. Dismissing keeps the problem's
  // text for the page to show, while the two flags below change.
  EXPECT_EQ(status["problem"], "config.json line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal");
  EXPECT_EQ(status["dismissed"], true);
  EXPECT_EQ(status["services_paused"], false);
  EXPECT_EQ(tiles(), built_in_tiles);
  tests::restore_web_defaults();
}

TEST(DeviceCommands, ClientConfigAndAppSettings) {
  TestBackend t({}, false);
  EXPECT_EQ(t.text("GET", "/api/config/client"),
            R"({"status": 200, "data": {"maptiler_key": "", "support_url": "https://velorin.app/support", )"
            R"("map_tiles": "https://tile.openstreetmap.org/{z}/{x}/{y}.png", )"
            R"("map_tiles_attribution": "\u00a9 OpenStreetMap contributors", "services_paused": false}})");

  // The setting is on until it is changed. A request that leaves the key out, as the one with
  // "unrelated" does, answers with the current value and does not reset it to the default, and the
  // later GET shows that the change was kept.
  EXPECT_EQ(t.call("GET", "/api/app/settings")["data"]["hardware_acceleration"], true);
  EXPECT_EQ(t.call("POST", "/api/app/settings", {{"hardware_acceleration", false}})["data"]["hardware_acceleration"], false);
  EXPECT_EQ(t.call("POST", "/api/app/settings", {{"unrelated", 1}})["data"]["hardware_acceleration"], false);
  EXPECT_EQ(t.call("GET", "/api/app/settings")["data"]["hardware_acceleration"], false);
  // The flag rule: any non-empty text counts as true.
  EXPECT_EQ(t.call("POST", "/api/app/settings", {{"hardware_acceleration", "false"}})["data"]["hardware_acceleration"], true);
}

// Gives each test one phone, a folder for pairing records, a resource folder and a target folder
// of its own, so that nothing is read from or written to the pairing records of the computer
// running the tests.
class CompanionAppCommands : public ::testing::Test {
 protected:
  static constexpr const char* udid = "00008101-000A1B2C3D4E5F60";

  // Adds the phone as a side effect, so it is meant to be called once in a test. A test that
  // passes empty options instead gets a backend without this phone.
  Backend::Options options() {
    devices->add_device({.udid = udid});
    Backend::Options o;
    o.devices = devices;
    o.poll_interval_s = 0.02;
    o.sideload.lockdown_dir = lockdown.path();
    o.sideload.resource_dir = resources.path();
    return o;
  }
  // The file is named after the phone's id, which is how the record is found. The body goes into
  // the dict unescaped, so it must be valid plist XML. The temporary stream closes at the end of
  // the statement, so the file is complete on return.
  void write_record(const std::string& body) {
    std::ofstream(lockdown.path() / (std::string(udid) + ".plist"))
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" << body << "</dict></plist>";
  }

  std::shared_ptr<tests::MockDevices> devices = std::make_shared<tests::MockDevices>();
  tests::TempDir lockdown, resources, out;
};

TEST_F(CompanionAppCommands, WithoutADeviceEveryDeviceActionAsksForOne) {
  // The fixture's options are left out on purpose: no phone is added and no poller runs.
  TestBackend t({}, false);
  EXPECT_EQ(t.text("POST", "/api/sideload/refresh_expiry"),
            R"({"status": 400, "data": {"detail": "Connect your iPhone with a USB cable first."}})");
  EXPECT_EQ(t.text("POST", "/api/sideload/export_pairing"),
            R"({"status": 400, "data": {"detail": "Connect your iPhone with a USB cable, unlock it and tap Trust."}})");
  json status = t.call("GET", "/api/sideload/status")["data"];
  // The full status carries the prerequisites even without a phone; the reply to a refresh, tested
  // below, leaves them out.
  EXPECT_TRUE(status.contains("prerequisites"));
  EXPECT_EQ(status["active_device"], nullptr);
  // A refused export must not have opened the save dialog.
  EXPECT_TRUE(t.window.save_calls().empty());
}

TEST_F(CompanionAppCommands, PairingFileIsExportedOwnerOnlyAfterTheBuildAndCancelWritesNothing) {
  TestBackend t(options());
  // Nobody selects the phone here. It is plugged in alone, so the poller's listing chooses it, and
  // the export needs an active phone.
  ASSERT_TRUE(eventually([&] { return !t.call("GET", "/api/devices")["data"]["active_device_id"].is_null(); }));

  // Not paired with this computer: the message comes before any dialog.
  json reply = t.call("POST", "/api/sideload/export_pairing");
  EXPECT_EQ(reply["status"], 400);
  EXPECT_TRUE(t.window.save_calls().empty());

  // With a record in place the export gets as far as the dialog. No answer is queued for it, which
  // counts as the user cancelling, and that is answered with 200 and not as an error.
  write_record("<key>HostCertificate</key><data>AAAA</data><key>DeviceCertificate</key><data>BBBB</data>");
  EXPECT_EQ(t.text("POST", "/api/sideload/export_pairing"), R"({"status": 200, "data": {"cancelled": true}})");
  ASSERT_EQ(t.window.save_calls().size(), 1u);
  EXPECT_EQ(t.window.save_calls()[0].suggested_name, "pairingFile.plist");
  EXPECT_TRUE(t.window.save_calls()[0].filters.empty());

  const auto target = out.path() / "pairing.plist";
  // The queued answer is used by the next save dialog, so it has to be set before the request.
  t.window.queue_save_answer(target.string());
  reply = t.call("POST", "/api/sideload/export_pairing");
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_EQ(reply["data"]["exported_path"], target.string());
  EXPECT_EQ(reply["data"]["warning"],
            "This file gives full access to your iPhone. Send it only to your own phone and delete the copy afterwards.");
  // A file that could not be read becomes empty text, so the checks below fail with a message
  // instead of reading a missing value.
  std::string written = read_file(target).value_or("");
  // The record written above has no UDID key, so the export must have added it.
  EXPECT_THAT(written, HasSubstr("<key>UDID</key>"));
  EXPECT_THAT(written, HasSubstr(udid));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask leaves the nine permission bits. The file holds pairing secrets, so the owner may
  // read and write it and nobody else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(CompanionAppCommands, RefreshWithAnActiveDeviceAnswersTheStatusRecord) {
  TestBackend t(options());
  // Without this wait the refresh could run before the first listing and be refused for want of a
  // phone.
  ASSERT_TRUE(eventually([&] { return !t.call("GET", "/api/devices")["data"]["active_device_id"].is_null(); }));
  json reply = t.call("POST", "/api/sideload/refresh_expiry");
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_FALSE(reply["data"].contains("prerequisites"));
  json status = t.call("GET", "/api/sideload/status")["data"];
  EXPECT_EQ(status["active_device"]["id"], udid);

  // No Sideloadly on this computer: the launcher's own text.
  reply = t.call("POST", "/api/sideload/launch");
  EXPECT_EQ(reply["status"], 400);
  // The wording is left open; what matters is that the user gets some explanation.
  EXPECT_FALSE(reply["data"]["detail"].get<std::string>().empty());
}

TEST(SystemCommands, OpenUrlAllowsListedHostsTheirSubdomainsAndTheSupportPage) {
  // Declared ahead of the backend so that no allowed link in this test can start a real browser.
  ScopedOpener browser;
  TestBackend t({}, false);
  struct Case {
    std::string url;
    bool allowed;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"https://support.apple.com/en-us/HT208643", true},
      {"https://apple.com", true},
      {"https://APPLE.com/x", true},
      {"https://user:pw@www.apple.com:443/x", true},
      {"https://github.com/velorin/velorin/releases", true},
      {"https://go.microsoft.com/fwlink/?LinkId=1", true},
      {"https://velorin.app/support?topic=usb", true},
      {"https://velorin.app/support/faq", true},
      {"http://support.apple.com/", false},
      {" https://apple.com/", false},
      {"HTTPS://apple.com/", false},
      {"https://evilapple.com/", false},
      {"https://apple.com.evil.test/", false},
      {"https://example.com/", false},
      {"https://evil.test\\@apple.com/", false},
      {"javascript:alert(1)", false},
      {"", false},
      // A NUL or other control character would cut the link short on its way to the
      // browser; text the URL parser does not accept is no link at all.
      {"https://evil.test\0.apple.com/"s, false},
      {"https://evil.test\t.apple.com/", false},
      {"https://www.apple.com/\n", false},
      {"https://apple.com/a b", false},
      {"https://[::1/", false},
      {"https://apple.com:99999/", false},
      {"https://evil.test%00.apple.com/", false},
  };
  for (const Case& c : cases) {
    json reply = t.call("POST", "/api/system/open_url", {{"url", c.url}});
    // The whole reply is compared, so a refused link cannot slip through with a different status
    // or an extra field.
    if (c.allowed) {
      EXPECT_EQ(to_json_text(reply), R"({"status": 200, "data": {"opened": true}})") << c.url;
    } else {
      EXPECT_EQ(to_json_text(reply), R"({"status": 400, "data": {"detail": "That link isn't allowed."}})") << c.url;
    }
  }
  // An address that is not text is refused with the same status as a link that is not allowed.
  EXPECT_EQ(t.call("POST", "/api/system/open_url", {{"url", 5}})["status"], 400);

  // Each true adds one, eight in all. An equal number of recorded addresses shows that the refused
  // links did not reach the browser. The ASSERT also protects the access to the first entry below.
  size_t allowed = 0;
  for (const Case& c : cases) allowed += c.allowed;
  ASSERT_EQ(browser.opener->opened.size(), allowed);
  EXPECT_EQ(browser.opener->opened[0], "https://support.apple.com/en-us/HT208643");  // unchanged
}

TEST(SystemCommands, OpenUrlSaysWhenTheBrowserCouldNotBeStarted) {
  ScopedOpener browser;
  // The backend uses this same shared object, so setting the flag before the request is enough.
  browser.opener->starts = false;
  TestBackend t({}, false);
  EXPECT_EQ(t.text("POST", "/api/system/open_url", {{"url", "https://support.apple.com/"}}),
            R"({"status": 503, "data": {"detail": "The browser could not be started.", "opened": false}})");
}

// Calls the rule directly, without a backend. The host here is not on the allowed list, as the
// refused cases show, so the support page alone decides.
TEST(SystemCommands, SupportPagePrefixMustEndAtABoundary) {
  struct Case {
    const char* url;
    const char* support;
    bool allowed;
  };
  // After the prefix the link must end or go on with a slash, a question mark or a hash:
  // ".evil.test" and the "evil" in "docsevil" do neither. A support address that ends in a slash
  // brings its own boundary, so "docs/x" passes. The comparison is exact, which is why "HELP"
  // fails, and an empty support address matches no link.
  const Case cases[] = {
      {"https://help.example.org", "https://help.example.org", true},
      {"https://help.example.org/a", "https://help.example.org", true},
      {"https://help.example.org?q=1", "https://help.example.org", true},
      {"https://help.example.org#top", "https://help.example.org", true},
      {"https://help.example.org.evil.test/", "https://help.example.org", false},
      {"https://help.example.org/docs/x", "https://help.example.org/docs/", true},
      {"https://help.example.org/docsevil", "https://help.example.org/docs", false},
      {"https://HELP.example.org/", "https://help.example.org", false},
      {"https://help.example.org/", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(api::detail::link_allowed(c.url, c.support), c.allowed) << c.url << " / " << c.support;
}

TEST(SystemCommands, DownloadsAndPrerequisites) {
  ScopedOpener browser;
  TestBackend t({}, false);
  // An unknown target is not treated as an error: the answer is 200 with opened false.
  EXPECT_EQ(t.text("POST", "/api/system/open_download", {{"target", "no-such-target"}}),
            R"({"status": 200, "data": {"opened": false}})");
  EXPECT_EQ(t.call("POST", "/api/system/open_download", {{"target", "itunes"}})["data"]["opened"], true);
  // One address after two requests: the unknown target did not reach the browser.
  EXPECT_EQ(browser.opener->opened.size(), 1u);
  json prerequisites = t.call("GET", "/api/system/prerequisites");
  EXPECT_EQ(prerequisites["status"], 200);
  EXPECT_TRUE(prerequisites["data"].is_object());
}

TEST(ImageCommands, TheFolderComesFromTheSystemsDialogOrATypedPathAndMissingImagesFromThePublicSource) {
  TestBackend t({}, false);
  const json listing = t.call("GET", "/api/images")["data"];
  // No folder is set at first, shown as an empty text. The source is reported too, so the page can
  // say where missing images come from.
  EXPECT_EQ(listing["folder"], "");
  EXPECT_EQ(listing["download_source"], "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main");

  tests::TempDir images;
  // One folder per iOS version, holding the image and its signature. The contents are plain words,
  // and the version is still listed below, so listing does not check that they are real images.
  std::filesystem::create_directories(images / "16.7");
  std::ofstream(images / "16.7" / "DeveloperDiskImage.dmg") << "image";
  std::ofstream(images / "16.7" / "DeveloperDiskImage.dmg.signature") << "signature";

  // Cancelled: nothing changes.
  json reply = t.call("POST", "/api/images/pick_folder");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["data"]["chosen"], false);
  EXPECT_EQ(reply["data"]["folder"], "");
  // Chosen: remembered, and what it holds is listed.
  t.window.queue_folder_answer(images.path().string());
  reply = t.call("POST", "/api/images/pick_folder");
  EXPECT_EQ(reply["data"]["chosen"], true);
  EXPECT_EQ(reply["data"]["folder"], images.path().string());
  EXPECT_EQ(reply["data"]["developer_images"], json::array({"16.7"}));
  // The dialog was shown twice, each time under its title.
  EXPECT_EQ(t.window.folder_calls(), std::vector<std::string>(2, "Folder with the developer disk images"));
  // Asked again on its own, the listing gives the chosen folder, so the choice outlives the
  // request that made it.
  EXPECT_EQ(t.call("GET", "/api/images")["data"]["folder"], images.path().string());

  // A typed path, or a dialog's answer, that is no folder changes nothing.
  t.window.queue_folder_answer((images / "16.7" / "DeveloperDiskImage.dmg").string());
  // The queued answer exists but is a file, so being present is not enough; it has to be a folder.
  // The typed path below is refused for being relative.
  EXPECT_EQ(t.call("POST", "/api/images/pick_folder")["status"], 400);
  EXPECT_EQ(t.call("POST", "/api/images/folder", {{"folder", "relative/images"}})["status"], 400);
  // Both refusals leave the folder chosen earlier in place.
  EXPECT_EQ(t.call("GET", "/api/images")["data"]["folder"], images.path().string());
}

TEST(ImageCommands, DownloadAddressesFollowThePublicRepositorysLayoutOrATemplate) {
  // Without placeholders the source is a base address: a version such as 16.7 gets its own folder
  // under DeveloperDiskImages, while "Personalized" goes to a fixed folder that has no version in
  // it. A slash at the end of the source is not doubled. A source with {version} and {file} is a
  // template, and nothing but those two is filled in.
  struct Case {
    const char* source;
    const char* version;
    const char* file;
    const char* url;
  } cases[] = {
      {"https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main", "16.7", "DeveloperDiskImage.dmg",
       "https://raw.githubusercontent.com/doronz88/DeveloperDiskImage/main/DeveloperDiskImages/16.7/"
       "DeveloperDiskImage.dmg"},
      {"http://127.0.0.1:8000/mirror/", "Personalized", "BuildManifest.plist",
       "http://127.0.0.1:8000/mirror/PersonalizedImages/Xcode_iOS_DDI_Personalized/BuildManifest.plist"},
      {"http://127.0.0.1:8000/{version}/{file}", "15.0", "DeveloperDiskImage.dmg.signature",
       "http://127.0.0.1:8000/15.0/DeveloperDiskImage.dmg.signature"},
  };
  for (const Case& c : cases) EXPECT_EQ(developer_image_url(c.source, c.version, c.file), c.url) << c.source;
}

// Guards against a command that is written but left out of the table, or dropped by mistake. The
// total is 39 + 1 + 3 + 5 + 8 + 1 = 57, so adding a command means changing the number and the list
// below.
TEST(Commands, EveryCommandOfTheIndexIsRegistered) {
  TestBackend t({}, false);
  // The 39 commands of the index, the page's cooldown estimate, the config notice's three,
  // the five developer image commands, and the eight track commands with the journey's export.
  EXPECT_EQ(api::ROUTES().size(), 57u);
  // The table is keyed by method and path together, so the same path under another method would
  // not satisfy this.
  EXPECT_EQ(api::ROUTES().count({"POST", "/api/cooldown/estimate"}), 1u);
}

}  // namespace
}  // namespace velorin
