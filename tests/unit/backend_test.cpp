// The backend's own work: where the engine starts, the pushes into the page and their
// coalescing, and the last position in the state file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_backend.h"
#include "velorin/base/file_io.h"
#include "velorin/base/paths.h"
#include "velorin/base/state_file.h"

namespace velorin {
namespace {

using tests::eventually;
using tests::TestBackend;

std::vector<std::string> state_pushes(const tests::TestWindow& window) {
  std::vector<std::string> out;
  for (const auto& s : window.scripts())
    if (s.rfind("window.qmOnState && window.qmOnState(", 0) == 0) out.push_back(s);
  return out;
}


void write_state(const std::string& text) {
  std::filesystem::create_directories(paths::data_dir());
  std::ofstream(paths::state_file()) << text;
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Backend::Options options;
    options.locate = [&c]() -> std::optional<Point> {
      if (c.lookup_fails) throw std::runtime_error("no network");
      return c.located;
    };
    TestBackend t(options, false);  // a data folder of its own
    if (*c.state) write_state(c.state);
    t.backend->start();
    json status = api::status_json(t.backend->engine().get_status());
    EXPECT_DOUBLE_EQ(status["lat"].get<double>(), c.lat);
    EXPECT_DOUBLE_EQ(status["lon"].get<double>(), c.lon);
  }
}

TEST(BackendPushes, StartingStatusFirstThenAnnouncementsCoalescedToTheNewest) {
  TestBackend t;
  ASSERT_TRUE(eventually([&] { return state_pushes(t.window).size() == 1; }));
  EXPECT_THAT(state_pushes(t.window)[0], ::testing::HasSubstr(R"("mode": "idle")"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t.window.clear_scripts();

  for (int i = 1; i <= 20; ++i) BackendTestAccess::offer_state(*t.backend, json{{"n", i}, {"place", "Zürich"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto pushes = state_pushes(t.window);
  ASSERT_GE(pushes.size(), 1u);
  EXPECT_LE(pushes.size(), 2u);
  EXPECT_EQ(pushes.back(), R"(window.qmOnState && window.qmOnState({"n": 20, "place": "Z\u00fcrich"}))");
}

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
  EXPECT_EQ(state_file::read()->dump(),
            R"({"sideloadly_launched_at":1700000000.5,"last_position":{"lat":10.5,"lon":-20.25},"z":true})");

  tests::LogCapture log;
  write_state("[1, 2]");
  t.backend->save_last_position();
  EXPECT_EQ(read_file(paths::state_file()).value_or(""), "[1, 2]");
  EXPECT_TRUE(log.contains("save position: "));
}

}  // namespace
}  // namespace velorin
