/*
 * Turns the distance between two successive recorded positions into a waiting time and tells how
 * much of it is left. record_interaction stores the distance, the wait and the wall-clock time;
 * get_status works out the rest from these and the clock at each call, so no timer runs. Nothing
 * here locks.
 */
#include "velorin/core/movement/cooldown_tracker.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "velorin/base/geodesy.h"
#include "velorin/base/rounding.h"

namespace velorin {
namespace {

struct Row {
  double up_to_km;
  double seconds;
};

// Thresholds must ascend, because the lookup takes the first row that fits; the infinite one
// catches every longer jump.
constexpr std::array<Row, 16> COOLDOWN_TABLE{{
    {0.5, 10},     {1.0, 30},     {2.0, 60},     {5.0, 120},    {10.0, 360},   {25.0, 660},
    {35.0, 900},   {50.0, 1200},  {75.0, 1500},  {100.0, 1800}, {250.0, 2700}, {500.0, 3600},
    {750.0, 4500}, {1000.0, 5400}, {1500.0, 6600}, {std::numeric_limits<double>::infinity(), 7200},
}};

CooldownStatus inactive(long long required, double distance_km) {
  CooldownStatus status;
  status.required_seconds = required;
  status.distance_km = distance_km;
  return status;
}

}  // namespace

double CooldownTracker::haversine_distance(double lat1, double lon1, double lat2, double lon2) {
  return cooldown_distance_km({lat1, lon1}, {lat2, lon2});
}

// A threshold belongs to its own row: 3 km and exactly 5 km both give 120 s, 5.1 km gives 360 s.
double CooldownTracker::get_cooldown_for_distance(double distance_km) {
  for (const auto& row : COOLDOWN_TABLE) {
    if (distance_km <= row.up_to_km) return row.seconds;
  }
  return 7200.0;
}

CooldownStatus CooldownTracker::record_interaction(double lat, double lon) {
  double now = clock_->wall();
  if (last_coords) {
    double d = haversine_distance(last_coords->first, last_coords->second, lat, lon);
    last_jump_distance_km = round_to(d, 2);
    // Looked up from the unrounded distance: 1.004 km is shown as 1.0 but waits 60 s, not 30.
    required_cooldown_seconds = get_cooldown_for_distance(d);
  } else {
    // The first position has nothing to be measured from, so it starts no wait.
    last_jump_distance_km = 0.0;
    required_cooldown_seconds = 0.0;
  }
  last_coords = std::make_pair(lat, lon);
  last_action_timestamp = now;
  return get_status();
}

CooldownStatus CooldownTracker::get_status() const {
  if (required_cooldown_seconds <= 0 || last_action_timestamp <= 0) return inactive(0, last_jump_distance_km);
  double elapsed = clock_->wall() - last_action_timestamp;
  double remaining = std::max(0.0, required_cooldown_seconds - elapsed);
  auto required = static_cast<long long>(std::trunc(required_cooldown_seconds));
  if (remaining <= 0) return inactive(required, last_jump_distance_km);
  // With 754.6 s left of 1200 this gives "12:34", 754 whole seconds and a progress of 37.1
  // percent. Minutes are not wrapped into hours: 7200 s reads "120:00".
  auto minutes = static_cast<long long>(std::floor(remaining / 60));
  auto seconds = static_cast<long long>(std::floor(std::fmod(remaining, 60)));
  double progress = std::min(100.0, elapsed / required_cooldown_seconds * 100);
  char formatted[48];
  std::snprintf(formatted, sizeof formatted, "%02lld:%02lld", minutes, seconds);
  CooldownStatus status;
  status.active = true;
  status.remaining_seconds = static_cast<long long>(std::trunc(remaining));
  status.remaining_formatted = formatted;
  status.required_seconds = required;
  status.distance_km = last_jump_distance_km;
  status.progress_percent = round_to(progress, 1);
  return status;
}

}  // namespace velorin
