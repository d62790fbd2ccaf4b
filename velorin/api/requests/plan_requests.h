#pragma once
// The bodies of the plan commands (road routes, circles, random walks), each read once
// into its struct. A bad value raises CommandError 400 with the page's sentence, the
// values checked in the order the command reads them. The travel mode a body leaves open
// is the one that suits the engine's speed, which the caller passes in.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/api/request_values.h"
#include "velorin/base/point.h"
#include "velorin/core/routing/route_plan.h"

namespace velorin::api {

// POST /api/route/preview and /api/route/start.
struct RouteRequest {
  std::vector<Point> stops;  // "waypoints": 2..200
  // "laps" (or endless with "loop" or "ping_pong" and no "laps"), "travel_mode",
  // "engine", "pause_min"/"pause_max", "roads", "ping_pong", "jump", "optimize".
  RouteOptions options;
  // "start_from_current": travel from the engine's position to the first stop instead of
  // jumping there; off when absent.
  bool from_current = false;
  // "speed_min"/"speed_max": read with the rest, but a bad value is reported only once
  // the legs are routed (route start alone uses it).
  Deferred<std::optional<std::pair<double, double>>> speed_range;
};
RouteRequest parse_route_request(const json& body, double engine_speed_kmh);

// POST /api/circle/start.
struct CircleRequest {
  std::vector<Point> centers;     // "centers": 1..50
  std::optional<int> rounds = 1;  // "rounds"; nullopt: endless
  double radius_m = 30;           // 3..5000
  double segments = 12;           // whole, 3..20
  double circles = 1;             // whole, 1..50
  double wait_before_s = 0;       // 0..3600
  double wait_after_s = 0;        // 0..3600
  bool jump = false;
  bool from_current = false;  // "start_from_current": travel to the first circle even with "jump"
  std::optional<std::pair<double, double>> speed_range;
};
CircleRequest parse_circle_request(const json& body);

// POST /api/randomwalk/start.
struct RandomWalkRequest {
  std::optional<Point> center;  // "center"; nullopt: the engine's position
  double radius_m = 300;        // 20..20000
  std::pair<double, double> pause{5, 20};  // "pause_min"/"pause_max", each 0..3600
  bool roads = true;
  std::string mode;
  std::string engine;
  std::optional<std::pair<double, double>> speed_range;
};
RandomWalkRequest parse_random_walk_request(const json& body, double engine_speed_kmh);

}  // namespace velorin::api
