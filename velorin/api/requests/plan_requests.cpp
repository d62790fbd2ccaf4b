/*
 * Turns the bodies of routes, circles and random walks into plan requests, giving each number its
 * default and limits. Values are read top to bottom, so the first bad one decides the error. The
 * engine's speed is passed in because the travel mode falls back on it.
 */
#include "velorin/api/requests/plan_requests.h"

#include <cmath>

namespace velorin::api {
namespace {

// The router asked for; "osrm" when the body names none.
std::string router_engine(const json& body) {
  // The name is not compared with any list of routers here.
  const json& asked = field(body, "engine");
  return truthy(asked) ? compact_text(asked) : "osrm";
}

}  // namespace

RouteRequest parse_route_request(const json& body, double engine_speed_kmh) {
  RouteRequest request;
  request.stops = stop_points(field(body, "waypoints"), 2, 200);
  RouteOptions& options = request.options;
  options.laps = body_laps(body);
  options.mode = travel_mode(body, engine_speed_kmh);
  options.engine = router_engine(body);
  // Each end is clamped on its own: -5 and 7200 become 0 and 3600.
  double pause_min = clamped_number(body, "pause_min", 0, 0, 3600);
  double pause_max = clamped_number(body, "pause_max", 0, 0, 3600);
  options.pause = {pause_min, pause_max};
  options.roads = flag(body, "roads");
  options.ping_pong = flag(body, "ping_pong");
  options.jump = flag(body, "jump");
  options.optimize = flag(body, "optimize");
  request.from_current = flag(body, "start_from_current");
  // Read now but raised only on get(), so a preview can ignore it. Circles and walks read theirs
  // directly and fail while parsing.
  request.speed_range = Deferred<std::optional<std::pair<double, double>>>::read([&] { return speed_range(body); });
  return request;
}

CircleRequest parse_circle_request(const json& body) {
  CircleRequest request;
  request.centers = stop_points(field(body, "centers"), 1, 50);
  // Follows the rule for laps: 0 becomes 1, and null or "" means endless.
  if (body.contains("rounds")) request.rounds = laps_value(field(body, "rounds"));
  request.radius_m = clamped_number(body, "radius_m", 30, 3, 5000);
  // Truncated after clamping; as the limits are whole numbers, the result stays within them: 12.9
  // gives 12 and 25 gives 20.
  request.segments = std::trunc(clamped_number(body, "segments", 12, 3, 20));
  request.circles = std::trunc(clamped_number(body, "circles", 1, 1, 50));
  request.wait_before_s = clamped_number(body, "wait_before_s", 0, 0, 3600);
  request.wait_after_s = clamped_number(body, "wait_after_s", 0, 0, 3600);
  request.jump = flag(body, "jump");
  request.from_current = flag(body, "start_from_current");
  request.speed_range = speed_range(body);
  return request;
}

RandomWalkRequest parse_random_walk_request(const json& body, double engine_speed_kmh) {
  RandomWalkRequest request;
  if (const json& center = field(body, "center"); truthy(center)) {
    // Wrapped in a list of one so that the center gets the same checks as any stop. The minimum of
    // 1 guarantees that front() has a point.
    request.center = stop_points(json::array({center}), 1, 1).front();
  }
  request.radius_m = clamped_number(body, "radius_m", 300, 20, 20000);
  double pause_min = clamped_number(body, "pause_min", 5, 0, 3600);
  double pause_max = clamped_number(body, "pause_max", 20, 0, 3600);
  request.pause = {pause_min, pause_max};
  // Roads are on unless the body says otherwise, but a key that is present with null turns them
  // off.
  request.roads = body.contains("roads") ? truthy(field(body, "roads")) : true;
  request.mode = travel_mode(body, engine_speed_kmh);
  request.engine = router_engine(body);
  request.speed_range = speed_range(body);
  return request;
}

}  // namespace velorin::api
