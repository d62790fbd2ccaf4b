#pragma once
// The wait a player should keep after a jump, by the distance jumped. Changed only on
// the engine thread; read with the engine's status (under the engine's lock).
#include <optional>
#include <string>
#include <utility>

#include "velorin/base/clock.h"

namespace velorin {

// The cooldown at one moment, as the status shows it.
struct CooldownStatus {
  bool active = false;
  long long remaining_seconds = 0;
  std::string remaining_formatted = "00:00";  // minutes:seconds, minutes may pass 59
  long long required_seconds = 0;
  double distance_km = 0.0;         // the last jump, rounded to 0.01 km
  double progress_percent = 100.0;  // rounded to 0.1
};

class CooldownTracker {
 public:
  explicit CooldownTracker(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}

  // Kilometres by the tracker's own measure, cooldown_distance_km (base/geodesy).
  static double haversine_distance(double lat1, double lon1, double lat2, double lon2);
  // Seconds for a jump of `distance_km`: the first table row whose threshold is >= it.
  static double get_cooldown_for_distance(double distance_km);

  // Records a jump that landed at (lat, lon) and returns the status after it.
  CooldownStatus record_interaction(double lat, double lon);
  // The status at this moment.
  CooldownStatus get_status() const;

  std::optional<std::pair<double, double>> last_coords;
  double last_action_timestamp = 0.0;
  double required_cooldown_seconds = 0.0;
  double last_jump_distance_km = 0.0;

 private:
  const Clock* clock_;
};

}  // namespace velorin
