// Tracks played through the whole backend to the fake iPhone, judged by what the phone
// received and when: a recorded pause arrives as a pause, four times as fast arrives in a
// quarter of the time, a seek lands where asked, and a track of 100,000 points plays to
// its end.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/fake_iphone_fixture.h"
#include "support/test_backend.h"
#include "velorin/base/file_io.h"
#include "velorin/core/places/track.h"

namespace velorin {
namespace {

using fake_iphone::LocationEvent;
using tests::eventually;
using Clock = std::chrono::system_clock;

constexpr const char* kUdid = "00008101-000A1B2C3D4E5F61";
constexpr double LAT = 48.85, LON = 2.35;

class TrackPlaybackTest : public tests::FakeIphoneTest {
 protected:
  void SetUp() override {
    fake.attach(phone(kUdid, "Test phone", "iPhone14,5", "16.7.2"));
    // As on the command line: the journey is saved to the path asked for.
    t = std::make_unique<tests::TestBackend>(
        Backend::Options{.devices = services, .poll_interval_s = 0.1, .exports_take_a_path = true});
    ASSERT_TRUE(eventually([&] { return t->backend->status_record()["active_device_id"] == kUdid; }));
  }
  void TearDown() override { t.reset(); }

  json call(const std::string& method, const std::string& path, const json& body = json::object()) {
    json reply = t->call(method, path, body);
    EXPECT_EQ(reply["status"], 200) << method << " " << path << ": " << reply;
    return reply["data"];
  }
  std::vector<LocationEvent> sets() {
    std::vector<LocationEvent> out;
    for (auto& e : fake.journal().events_for(kUdid)) {
      if (e.kind == LocationEvent::Kind::set) out.push_back(e);
    }
    return out;
  }
  bool finished() { return t->backend->status_record()["mode"] == "idle"; }
  // Plays the track and gives what the phone received until it ended.
  std::vector<LocationEvent> play_to_end(const std::string& gpx, double speedup) {
    const size_t before = sets().size();
    const json opened = call("POST", "/api/track/upload", {{"content", gpx}, {"filename", "walk.gpx"}});
    call("POST", "/api/track/play", {{"track_id", opened["track_id"]}, {"speedup", speedup}});
    EXPECT_TRUE(eventually([&] { return sets().size() > before && finished(); }, std::chrono::seconds(30)));
    std::vector<LocationEvent> all = sets();
    return {all.begin() + static_cast<long>(before), all.end()};
  }

  std::unique_ptr<tests::TestBackend> t;
};

std::string trkpt(double lat, double lon, double t) {
  return fmt::format(R"(<trkpt lat="{:.7f}" lon="{:.7f}"><time>{}</time></trkpt>)", lat, lon, format_iso_time(t));
}

double seconds_between(const LocationEvent& a, const LocationEvent& b) {
  return std::chrono::duration<double>(b.time - a.time).count();
}

// A walk east: 2 s to B, 3 s standing at B, 2 s on to C.
const double T0 = 1714550400.0;
const std::string PAUSED_WALK = "<gpx><trk><trkseg>" + trkpt(LAT, LON, T0) + trkpt(LAT, LON + 0.001, T0 + 2) +
                                trkpt(LAT, LON + 0.001, T0 + 5) + trkpt(LAT, LON + 0.002, T0 + 7) +
                                "</trkseg></trk></gpx>";

struct Timing {
  double pause_s = 0;  // from arriving at B to leaving it
  double total_s = 0;  // from the first position to the arrival at C
};

Timing timing_of(const std::vector<LocationEvent>& events) {
  Timing timing;
  const LocationEvent* at_b = nullptr;
  for (const LocationEvent& e : events) {
    if (!at_b && std::fabs(e.longitude - (LON + 0.001)) < 1e-7) at_b = &e;
    if (at_b && e.longitude > LON + 0.001 + 1e-7 && timing.pause_s == 0) timing.pause_s = seconds_between(*at_b, e);
  }
  if (!events.empty()) timing.total_s = seconds_between(events.front(), events.back());
  return timing;
}

TEST_F(TrackPlaybackTest, ARecordedPauseArrivesAsAPauseAndFourTimesAsFastInAQuarterOfTheTime) {
  const std::vector<LocationEvent> normal = play_to_end(PAUSED_WALK, 1);
  ASSERT_FALSE(normal.empty());
  EXPECT_NEAR(normal.back().longitude, LON + 0.002, 1e-9);  // it ends on the last point
  EXPECT_NEAR(normal.back().latitude, LAT, 1e-9);
  const Timing one = timing_of(normal);
  EXPECT_NEAR(one.pause_s, 3.0, 0.35);
  EXPECT_NEAR(one.total_s, 7.0, 0.4);
  // On the way the phone got positions between the points, not only the points.
  EXPECT_TRUE(std::any_of(normal.begin(), normal.end(), [](const LocationEvent& e) {
    return e.longitude > LON + 0.0002 && e.longitude < LON + 0.0008;
  }));

  const Timing four = timing_of(play_to_end(PAUSED_WALK, 4));
  EXPECT_NEAR(four.pause_s, 0.75, 0.25);
  EXPECT_NEAR(four.total_s, 1.75, 0.3);
}

// 100,000 points a second apart, a metre north each: read whole, played at ×32, a seek to
// a point lands on it, a seek near the end plays it out on the last point.
TEST_F(TrackPlaybackTest, AHundredThousandPointTrackPlaysAndSeeksLandWhereAsked) {
  constexpr int N = 100'000;
  constexpr double STEP = 1.0 / 111'195.0;  // a metre of latitude
  std::string gpx = "<gpx><trk><trkseg>";
  for (int i = 0; i < N; ++i) gpx += trkpt(LAT + i * STEP, LON, T0 + i);
  gpx += "</trkseg></trk></gpx>";
  const json opened = call("POST", "/api/track/upload", {{"content", gpx}, {"filename", "long.gpx"}});
  EXPECT_EQ(opened["points"], N);
  EXPECT_EQ(opened["timed"], true);
  EXPECT_LE(opened["preview"][0].size(), 2000u);

  call("POST", "/api/track/play", {{"track_id", opened["track_id"]}, {"speedup", 32}});
  ASSERT_TRUE(eventually([&] { return sets().size() >= 3; }));
  json status = t->backend->status_record();
  EXPECT_EQ(status["route_progress"]["kind"], "track");
  EXPECT_EQ(status["route_progress"]["points"], N);

  const auto seek_lands = [&](const json& body, double lat) {
    const size_t before = sets().size();
    call("POST", "/api/track/seek", body);
    // The position of the seek, or the next ones a few metres on (32 m a second).
    return eventually([&] {
      auto all = sets();
      for (size_t i = before; i < all.size(); ++i) {
        const double metres = (all[i].latitude - lat) * 111'195.0;
        if (metres >= -0.5 && metres < 20) return true;
      }
      return false;
    }, std::chrono::seconds(5));
  };
  EXPECT_TRUE(seek_lands({{"point", 50'000}}, LAT + 50'000 * STEP));
  EXPECT_TRUE(seek_lands({{"moment_s", 70'000.5}}, LAT + 70'000.5 * STEP));

  call("POST", "/api/track/seek", {{"moment_s", N - 11}});
  ASSERT_TRUE(eventually([&] { return finished(); }, std::chrono::seconds(5)));
  // The last point as the file writes it, to seven decimals.
  ASSERT_TRUE(eventually([&] { return std::fabs(sets().back().latitude - (LAT + (N - 1) * STEP)) < 1e-7; }));
  EXPECT_EQ(t->call("POST", "/api/track/pause")["status"], 409);
}

// The journey goes out as a timed GPX track that reads back as played.
TEST_F(TrackPlaybackTest, TheJourneyIsSavedAsATimedTrack) {
  play_to_end(PAUSED_WALK, 8);
  const std::string file = (t->data.data_dir() / "journey.gpx").string();
  const json saved = call("POST", "/api/journey/export", {{"path", file}});
  EXPECT_GE(saved["points"].get<int>(), 3);
  const TrackFile read = read_track_text(read_text_file(file, false));
  ASSERT_TRUE(read.track.timed());
  EXPECT_NEAR(read.track.points.back().lon, LON + 0.002, 1e-6);
  EXPECT_NEAR(read.track.duration_s(), 7.0 / 8, 0.3);
}

}  // namespace
}  // namespace velorin
