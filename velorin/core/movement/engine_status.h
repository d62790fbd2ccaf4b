#pragma once
// The engine's state as readers see it: one consistent snapshot, taken under the
// engine's lock (get_status) or handed to its listeners. The JSON form is built in the
// command layer (api/status_json.h).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "velorin/base/json.h"
#include "velorin/core/movement/cooldown_tracker.h"

namespace velorin {

enum class EngineMode { idle, teleport, routing, joystick };

// "idle", "teleport", "routing" or "joystick".
const char* mode_name(EngineMode mode);

// The plan being run, as far as it has come. Distances and times are rounded as the
// status shows them.
struct RouteProgress {
  std::string kind;               // the plan's kind: "route", "circle" or "random"
  std::optional<int> stop_index;  // the current leg's stop; between legs, the last one reached
  int stops_total = 0;
  double next_stop_m = 0.0;                // metres left on the current leg, to 0.1 m
  long long next_stop_eta_s = 0;           // seconds to the end of the leg, or of the pause
  std::optional<double> remaining_m;       // metres left of the plan, to 0.1 m; none when endless
  std::optional<long long> eta_s;          // seconds to the end of the plan; none when endless
  double pause_left_s = 0.0;               // to 0.1 s
  bool fetching = false;                   // the next leg is being computed
  std::string engine;                      // the router of the leg started last
  json extra = json::object();             // the plan's own progress keys ("lap", "laps", ...)
};

struct EngineStatus {
  double lat = 0.0;
  double lon = 0.0;
  double heading = 0.0;  // degrees clockwise from north, to 0.1
  double speed_kmh = 0.0;
  EngineMode mode = EngineMode::idle;
  bool is_paused = false;
  bool humanize = true;
  std::optional<RouteProgress> route_progress;      // none while no plan is attached
  std::optional<std::pair<double, double>> speed_range;
  std::optional<double> route_finished_at;          // seconds since the Unix epoch
  CooldownStatus cooldown;
};

// What a teleport answers: the status after it, and the number of the position it
// produced (0 when it produced none: the position was not a number).
struct TeleportResult {
  EngineStatus status;
  std::uint64_t seq = 0;
};

}  // namespace velorin
