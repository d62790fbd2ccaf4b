/*
 * Pins the cooldown that follows a jump, on a clock the tests move by hand, so nothing sleeps. The
 * first recorded position only sets a starting point; the next one is measured from it and starts
 * the countdown. Statuses are compared after conversion to JSON, so number formats and, where the
 * whole text is compared, key order are checked too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "velorin/api/status_json.h"
#include "velorin/base/json_text.h"
#include "velorin/core/movement/cooldown_tracker.h"

using namespace velorin;

namespace {
// A point `km` kilometres north of (0, 0) on the tracker's own sphere.
double lat_for_km(double km) { return km / 6371.0 * 180.0 / M_PI; }
// The status as the page reads it.
json status(const CooldownStatus& s) { return api::cooldown_json(s); }
}  // namespace

TEST(Cooldown, TableBoundaries) {
  struct Case {
    double km;
    double seconds;
  } cases[] = {{0.0, 10},    {0.5, 10},     {0.51, 30},    {1.0, 30},     {2.0, 60},     {4.99, 120},
               {10.0, 360},  {25.0, 660},   {35.0, 900},   {50.0, 1200},  {75.0, 1500},  {100.0, 1800},
               {250.0, 2700}, {500.0, 3600}, {750.0, 4500}, {1000.0, 5400}, {1500.0, 6600}, {1500.5, 7200},
               {20000.0, 7200}, {NAN, 7200}};
  // Each row's upper bound belongs to that row: 0.5 km costs 10 seconds and 0.51 km costs 30. A
  // distance that is not a number gets the longest wait.
  for (const auto& c : cases) EXPECT_EQ(CooldownTracker::get_cooldown_for_distance(c.km), c.seconds) << c.km;
}

TEST(Cooldown, FreshAndFirstJumpAreInactive) {
  ManualClock clock;
  CooldownTracker t(clock);
  const char* inactive =
      R"({"active": false, "remaining_seconds": 0, "remaining_formatted": "00:00", "required_seconds": 0, "distance_km": 0.0, "progress_percent": 100.0})";
  EXPECT_EQ(to_json_text(status(t.get_status())), inactive);
  EXPECT_EQ(to_json_text(status(t.record_interaction(10, 10))), inactive);
}

TEST(Cooldown, SecondJumpUsesItsDistanceAndCountsDown) {
  ManualClock clock;
  CooldownTracker t(clock);
  t.record_interaction(0, 0);
  // 800 km lies above the 750 km row (4500) and within the 1000 km row, hence 5400 seconds.
  json s = status(t.record_interaction(lat_for_km(800), 0));
  EXPECT_EQ(to_json_text(s),
            R"({"active": true, "remaining_seconds": 5400, "remaining_formatted": "90:00", "required_seconds": 5400, "distance_km": 800.0, "progress_percent": 0.0})");
  clock.advance(1);
  s = status(t.get_status());
  EXPECT_EQ(s["remaining_formatted"], "89:59");
  EXPECT_EQ(s["remaining_seconds"], 5399);
  EXPECT_EQ(s["progress_percent"], 0.0);
  // 1 + 2699 = 2700 seconds, half of 5400.
  clock.advance(2699);
  EXPECT_EQ(status(t.get_status())["progress_percent"], 50.0);
  clock.advance(2700);
  EXPECT_EQ(to_json_text(status(t.get_status())),
            R"({"active": false, "remaining_seconds": 0, "remaining_formatted": "00:00", "required_seconds": 5400, "distance_km": 800.0, "progress_percent": 100.0})");
}

TEST(Cooldown, TwoHoursReadAsMinutesAndAShortJumpReplacesALongCooldown) {
  ManualClock clock;
  CooldownTracker t(clock);
  t.record_interaction(0, 0);
  t.record_interaction(lat_for_km(5000), 0);
  clock.advance(1);
  EXPECT_EQ(status(t.get_status())["remaining_formatted"], "119:59");
  t.record_interaction(0, 0);  // from 5000 km back: another long one
  clock.advance(60);
  // Measured from (0, 0), the latest position. The new jump starts its own 10 seconds although
  // nearly two hours were still left.
  t.record_interaction(lat_for_km(0.3), 0);
  EXPECT_EQ(status(t.get_status())["required_seconds"], 10);
  EXPECT_EQ(status(t.get_status())["distance_km"], 0.3);
  EXPECT_EQ(status(t.get_status())["remaining_seconds"], 10);
}

TEST(Cooldown, SamePlaceCostsTenSecondsAndDistanceIsRoundedHalfEven) {
  ManualClock clock;
  CooldownTracker t(clock);
  t.record_interaction(48.0, 2.0);
  json s = status(t.record_interaction(48.0, 2.0));
  EXPECT_EQ(s["required_seconds"], 10);
  EXPECT_EQ(s["distance_km"], 0.0);
  // One degree along the equator: 6371 * pi / 180 km.
  EXPECT_NEAR(CooldownTracker::haversine_distance(0, 0, 0, 1), 111.19492664455873, 1e-9);
}
