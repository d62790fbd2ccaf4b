#pragma once
// The wait a player should keep after a jump, by the distance jumped. Changed only on
// the engine thread; read with the engine's status (under the engine's lock).
#include <optional>
#include <utility>

#include "velorin/base/clock.h"
#include "velorin/base/json.h"

namespace velorin {

class CooldownTracker {
 public:
  explicit CooldownTracker(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}

  // Kilometres by the tracker's own measure, cooldown_distance_km (base/geodesy).
  static double haversine_distance(double lat1, double lon1, double lat2, double lon2);
  // Seconds for a jump of `distance_km`: the first table row whose threshold is >= it.
  static double get_cooldown_for_distance(double distance_km);

  // Records a jump that landed at (lat, lon) and returns the status after it.
  json record_interaction(double lat, double lon);
  // {"active", "remaining_seconds", "remaining_formatted", "required_seconds",
  //  "distance_km", "progress_percent"} at this moment.
  json get_status() const;

  std::optional<std::pair<double, double>> last_coords;
  double last_action_timestamp = 0.0;
  double required_cooldown_seconds = 0.0;
  double last_jump_distance_km = 0.0;

 private:
  const Clock* clock_;
};

}  // namespace velorin
