// A track played by its clock: where it is after given times, at a speed-up, across a
// recorded pause and a gap between segments, back and forth, after a seek, and along its
// own points at the set speed when it has no times.
#include "velorin/core/movement/plans/track_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "velorin/base/geodesy.h"

namespace velorin {
namespace {

// Along the equator, 0.001 degree (about 111 m) a step: A at 0 s, B at 10 s, B again at
// 20 s (a pause), C at 30 s; with `gap`, a second segment D (0.005) at 40 s and E at 50 s.
std::shared_ptr<const Track> equator_track(bool timed = true, bool gap = false) {
  auto track = std::make_shared<Track>();
  const double nan = std::nan("");
  track->points = {{0, 0, 0, timed ? 0 : nan}, {0, 0.001, 0, timed ? 10 : nan}, {0, 0.001, 0, timed ? 20 : nan},
                   {0, 0.002, 0, timed ? 30 : nan}};
  track->segment_starts = {0};
  if (gap) {
    track->segment_starts.push_back(4);
    track->points.push_back({0, 0.005, 0, 40});
    track->points.push_back({0, 0.006, 0, 50});
  }
  return track;
}

struct Pass {
  double elapsed_s;
  double step_m;
  double lon;  // expected position
  bool jump = false;
  bool finished = false;
};

TEST(TrackPlan, PlaysByTheRecordingsClock) {
  struct Case {
    const char* name;
    std::shared_ptr<const Track> track;
    TrackPlayOptions options;
    std::vector<Pass> passes;
  } cases[] = {
      {"as recorded: halfway, the pause kept, on, the end", equator_track(), {},
       {{5, 0, 0.0005}, {10, 0, 0.001}, {4, 0, 0.001}, {6, 0, 0.0015}, {5, 0, 0.002, false, true}}},
      {"four times as fast", equator_track(), {.speedup = 4},
       {{1.25, 0, 0.0005}, {2.5, 0, 0.001}, {2.5, 0, 0.0015}, {2, 0, 0.002, false, true}}},
      {"speed-up clamped to 32", equator_track(), {.speedup = 100}, {{0.75, 0, 0.0014}}},
      {"the gap between segments waits, then jumps", equator_track(true, true), {},
       {{35, 0, 0.002}, {4, 0, 0.002}, {6, 0, 0.0055, true}}},
      {"back and forth: the second lap runs backwards", equator_track(), {.laps = 2, .ping_pong = true},
       {{30, 0, 0.002}, {5, 0, 0.0015}, {25, 0, 0.0, false, true}}},
      {"laps start again at the first point", equator_track(), {.laps = std::nullopt},
       {{29, 0, 0.0019}, {6, 0, 0.0005, true}}},
      {"without times, at the set speed along its points", equator_track(false), {.speed_kmh = 36},
       {{5.56, 55.6, 0.0005}, {100, 111.2, 0.0015}, {1, 100, 0.002, false, true}}},
      {"times ignored when asked", equator_track(), {.use_times = false}, {{100, 55.6, 0.0005}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPlan plan(c.track, c.options);
    for (std::size_t k = 0; k < c.passes.size(); ++k) {
      SCOPED_TRACE(k);
      const Pass& pass = c.passes[k];
      const Playback::Step step = plan.advance(pass.elapsed_s, pass.step_m, 10.0);
      EXPECT_NEAR(step.position.lon, pass.lon, 2e-6);
      EXPECT_NEAR(step.position.lat, 0.0, 1e-9);
      EXPECT_EQ(step.jump, pass.jump);
      EXPECT_EQ(step.finished, pass.finished);
    }
  }
}

TEST(TrackPlan, SeeksToAMomentOrAPointAndTellsItsProgress) {
  TrackPlan plan(equator_track(), {.laps = 3, .speedup = 2});
  Playback::Step step = plan.seek(25, std::nullopt);
  EXPECT_NEAR(step.position.lon, 0.0015, 1e-9);
  EXPECT_EQ(step.point, 2u);
  json progress = plan.progress();
  EXPECT_EQ(progress["moment_s"], 25.0);
  EXPECT_EQ(progress["duration_s"], 30.0);
  EXPECT_EQ(progress["point"], 2);
  EXPECT_EQ(progress["points"], 4);
  EXPECT_EQ(progress["lap"], 1);
  // Five seconds of this lap and two more laps of thirty, at twice the speed.
  EXPECT_DOUBLE_EQ(*plan.seconds_left(), (5 + 60) / 2.0);

  step = plan.seek(0, 3);
  EXPECT_NEAR(step.position.lon, 0.002, 1e-9);
  step = plan.seek(-10, std::nullopt);
  EXPECT_NEAR(step.position.lon, 0.0, 1e-9);
  EXPECT_NEAR(plan.advance(5, 0, 1).position.lon, 0.001, 1e-9);  // 5 s at ×2
}

}  // namespace
}  // namespace velorin
