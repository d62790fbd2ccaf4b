// The backend's own work: where the engine starts, the pushes into the page and their
// coalescing, the last position in the state file, and an exit that starts no listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/mock_devices.h"
#include "support/test_backend.h"
#include "velorin/base/file_io.h"
#include "velorin/base/paths.h"
#include "velorin/base/state_file.h"

namespace velorin {
namespace {

using tests::eventually;
using tests::TestBackend;

// Picks out the state pushes and leaves the events aside. Searching backwards from position 0 can
// only match at the very start of a script, so it serves as a prefix test.
std::vector<std::string> state_pushes(const tests::TestWindow& window) {
  std::vector<std::string> out;
  for (const auto& s : window.scripts())
    if (s.rfind("window.qmOnState && window.qmOnState(", 0) == 0) out.push_back(s);
  return out;
}


// The folder is made first because an ofstream does not create one. The stream is a temporary that
// closes at the end of its statement, so the file is complete on return.
void write_state(const std::string& text) {
  std::filesystem::create_directories(paths::data_dir());
  std::ofstream(paths::state_file()) << text;
}

// A usable look-up wins, then a usable saved position, then the default. Exactly 0,0 counts as no
// answer, while 0,31.5 is accepted, so both numbers must be zero. Positions off the globe, such as
// latitude 95 or 148.3, are passed over like missing ones.
TEST(BackendStart, StartPositionFromTheLookUpElseTheSavedOneElseTheDefault) {
  struct Case {
    const char* label;
    std::optional<Point> located;
    bool lookup_fails;
    const char* state;
    double lat, lon;
  };
  const Case cases[] = {
      {"located", Point{51.5, -0.12}, false, R"({"last_position": {"lat": 48.85, "lon": 2.35}})", 51.5, -0.12},
      {"zero counts as none", Point{0, 0}, false, R"({"last_position": {"lat": 48.85, "lon": 2.35}})", 48.85, 2.35},
      {"zero latitude is a place", Point{0, 31.5}, false, "{}", 0, 31.5},
      {"look-up failed", std::nullopt, true, R"({"last_position": {"lat": 48.85, "lon": 2.35}})", 48.85, 2.35},
      {"no answer, no file", std::nullopt, false, "", 37.774929, -122.419416},
      {"half a position", std::nullopt, false, R"({"last_position": {"lat": 48.85, "lon": "east"}})", 37.774929,
       -122.419416},
      {"not an object", std::nullopt, false, "[1, 2]", 37.774929, -122.419416},
      {"saved off the globe", std::nullopt, false, R"({"last_position": {"lat": 148.3, "lon": 2.35}})", 37.774929,
       -122.419416},
      {"located off the globe", Point{95, 10}, false, R"({"last_position": {"lat": 48.85, "lon": 2.35}})", 48.85, 2.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Backend::Options options;
    options.locate = [&c]() -> std::optional<Point> {
      if (c.lookup_fails) throw std::runtime_error("no network");
      return c.located;
    };
    TestBackend t(options, false);  // a data folder of its own
    // An empty text stands for no state file at all. The file has to be in place before start().
    if (*c.state) write_state(c.state);
    t.backend->start();
    json status = t.backend->status_record();
    EXPECT_DOUBLE_EQ(status["lat"].get<double>(), c.lat);
    EXPECT_DOUBLE_EQ(status["lon"].get<double>(), c.lon);
  }
}

TEST(BackendPushes, StartingStatusFirstThenAnnouncementsCoalescedToTheNewest) {
  TestBackend t;
  ASSERT_TRUE(eventually([&] { return state_pushes(t.window).size() == 1; }));
  EXPECT_THAT(state_pushes(t.window)[0], ::testing::HasSubstr(R"("mode": "idle")"));
  // Gives a late push from the start time to arrive, so that it is cleared here and not counted
  // with the speed changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t.window.clear_scripts();

  // Twenty changes in quick succession may lead to at most three pushes. Pushes in between may be
  // dropped, but the last one must carry the final speed, 20.
  for (int i = 1; i <= 20; ++i) t.backend->post([&t, i] { t.backend->engine().set_speed(i); });
  t.settle();
  // A push held back for coalescing may come after the work is settled, so the test waits before
  // it counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto pushes = state_pushes(t.window);
  ASSERT_GE(pushes.size(), 1u);
  EXPECT_LE(pushes.size(), 3u);
  EXPECT_THAT(pushes.back(), ::testing::HasSubstr(R"("speed_kmh": 20.0)"));
  EXPECT_THAT(pushes.back(), ::testing::HasSubstr(R"("devices": [])"));
}

// Two events of the same name must both arrive, unlike state pushes. The second also shows that
// text beyond ASCII is escaped in the script. Once the window is taken away, a push does nothing.
TEST(BackendPushes, EventsAreNeitherCoalescedNorSentWithoutAWindow) {
  TestBackend t({}, false);
  t.backend->push_event("devices", {{"devices", json::array()}, {"active_device_id", nullptr}});
  t.backend->push_event("devices", {{"devices", json::array()}, {"active_device_id", "é"}});
  auto scripts = t.window.scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], R"(window.qmOnEvent && window.qmOnEvent("devices", {"devices": [], "active_device_id": "\u00e9"}))");
  t.backend->set_window(nullptr);
  t.backend->push_event("devices", json::object());
  EXPECT_EQ(t.window.scripts().size(), 2u);
}

TEST(BackendState, SavingThePositionKeepsOtherKeysAndLeavesAFileItCannotUseAlone) {
  TestBackend t({}, false);
  write_state(R"({"sideloadly_launched_at": 1700000000.5, "last_position": {"lat": 1, "lon": 2}, "z": true})");
  LocationEngineTestAccess::place_at(t.backend->engine(), 10.5, -20.25);
  t.backend->save_last_position();
  // The expected text also fixes the order of the keys: last_position is replaced where it stood,
  // between its neighbours.
  EXPECT_EQ(state_file::read()->dump(),
            R"({"sideloadly_launched_at":1700000000.5,"last_position":{"lat":10.5,"lon":-20.25},"z":true})");

  tests::LogCapture log;
  // Valid JSON, but not an object, so there is nowhere to put the key. The save must report this
  // and leave the file as it was instead of replacing it.
  write_state("[1, 2]");
  EXPECT_EQ(t.backend->save_last_position(), "Could not save state.json: the state file does not hold a JSON object.");
  EXPECT_EQ(read_file(paths::state_file()).value_or(""), "[1, 2]");
  EXPECT_TRUE(log.contains("save position: "));
}

// The teleport happens whether or not its position can be kept; the reply says which.
TEST(BackendState, ATeleportWhosePositionCannotBeSavedSaysSo) {
  TestBackend t;
  json reply = t.call("POST", "/api/teleport", json{{"lat", 1.5}, {"lon", 2.5}});
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_FALSE(reply["data"].contains("save_error"));

  std::filesystem::remove(paths::state_file());
  // A directory in the file's place makes the save fail for every user, whereas permission bits
  // would not stop root.
  std::filesystem::create_directory(paths::state_file());
  reply = t.call("POST", "/api/teleport", json{{"lat", 3.5}, {"lon", 4.5}});
  ASSERT_EQ(reply["status"], 200) << reply;
  EXPECT_EQ(reply["data"]["mode"], "teleport");
  EXPECT_DOUBLE_EQ(reply["data"]["lat"].get<double>(), 3.5);
  EXPECT_EQ(reply["data"]["save_error"], "Could not save state.json: is a directory.");
}

// A device layer whose watch, like the multiplexer's, reports every device gone as it
// stops and takes a moment to end its thread; it counts the listings.
class WatchedDevices : public tests::MockDevices {
 public:
  std::vector<ios::MuxDevice> list_devices() override {
    ++listings;
    return MockDevices::list_devices();
  }
  std::unique_ptr<ios::DeviceWatch> watch_devices(std::function<void()> changed) override {
    struct Watch : ios::DeviceWatch {
      explicit Watch(std::function<void()> c) : changed(std::move(c)) {}
      ~Watch() override {
        changed();
        // Keeps the shutdown going for a moment, so that a listing wrongly started by the report
        // has time to be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::function<void()> changed;
    };
    return std::make_unique<Watch>(std::move(changed));
  }
  // Atomic because the backend may list devices on another thread while the test reads the count.
  std::atomic<int> listings{0};
};

TEST(BackendExit, TheWatchsLastReportStartsNoListing) {
  auto devices = std::make_shared<WatchedDevices>();
  devices->add_device({.udid = "00008101-000A1B2C3D4E5F60"});
  // With an hour between polls, the regular poll cannot add a listing during the test.
  auto t = std::make_unique<TestBackend>(Backend::Options{.devices = devices, .poll_interval_s = 3600.0});
  ASSERT_TRUE(t->backend->wait_for_first_device_poll(10.0));
  const int before = devices->listings;
  // Destroys the backend, and the watch with it. The test holds its own share of devices, so the
  // count can still be read afterwards.
  t.reset();
  EXPECT_EQ(devices->listings, before);
}

}  // namespace
}  // namespace velorin
