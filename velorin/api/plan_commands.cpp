#include "velorin/api/plan_commands.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "velorin/api/context.h"
#include "velorin/api/bridge.h"
#include "velorin/api/request_values.h"
#include "velorin/api/route_progress.h"
#include "velorin/core/routing/route_plan.h"
#include "velorin/core/routing/routing.h"
#include "velorin/base/rounding.h"

namespace velorin::api {
namespace {

bool empty_value(const json& body, const char* key) {
  if (missing(body, key)) return true;
  const json& v = body[key];
  return v.is_string() && v.get_ref<const std::string&>().empty();
}

std::string bad_number(const std::string& key) { return "'" + key + "' must be a number."; }

}  // namespace

std::vector<Point> _points(const json& raw, int minimum, int maximum) {
  std::vector<Point> points;
  if (truthy(raw)) {
    if (!raw.is_array()) throw HttpError(400, "Stops must have lat and lon.");
    for (const auto& item : raw) {
      if (!item.is_object() || !item.contains("lat") || !item.contains("lon"))
        throw HttpError(400, "Stops must have lat and lon.");
      auto lat = to_number(item["lat"]);
      auto lon = to_number(item["lon"]);
      if (!lat || !lon) throw HttpError(400, "Stops must have lat and lon.");
      points.push_back({*lat, *lon});
    }
  }
  if (static_cast<int>(points.size()) < minimum)
    throw HttpError(400, minimum == 2 ? "Add at least two stops." : "Add at least one point.");
  if (static_cast<int>(points.size()) > maximum)
    throw HttpError(400, "A route can have at most " + std::to_string(maximum) + " stops.");
  for (const auto& p : points) {
    if (!(p.lat >= -90 && p.lat <= 90 && p.lon >= -180 && p.lon <= 180)) throw HttpError(400, "Coordinates out of range.");
  }
  return points;
}

double _num(const json& body, const std::string& key, double fallback, double lo, double hi) {
  if (empty_value(body, key.c_str())) return fallback;
  auto v = to_number(body[key]);
  // A NaN or an infinity is no better than text: it never reaches a plan or the engine.
  if (!v || !std::isfinite(*v)) throw HttpError(400, bad_number(key));
  return std::clamp(*v, lo, hi);
}

std::optional<int> _laps_value(const json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return std::nullopt;
  auto whole = to_whole(value);
  if (!whole) throw HttpError(400, "Laps must be a whole number, or empty to loop forever.");
  return static_cast<int>(std::clamp<long long>(*whole, 1, 9999));
}

std::optional<int> _laps(const json& body) { return _laps_value(body.contains("laps") ? body["laps"] : json(nullptr)); }

std::string _travel_mode(const json& body, double speed_kmh) {
  std::string text = "auto";
  if (body.contains("travel_mode") && truthy(body["travel_mode"])) {
    const json& v = body["travel_mode"];
    text = v.is_string() ? v.get<std::string>() : v.dump();
  }
  for (auto mode : routing::MODES) {
    if (text == mode) return text;
  }
  return mode_for_speed(speed_kmh);
}

std::optional<std::pair<double, double>> _speed_range(const json& body) {
  if (empty_value(body, "speed_min") || empty_value(body, "speed_max")) return std::nullopt;
  double a = _num(body, "speed_min", 0, 0.5, 150);
  double b = _num(body, "speed_max", 0, 0.5, 150);
  return std::make_pair(std::min(a, b), std::max(a, b));
}

namespace {

std::string engine_name(const json& body) {
  if (!body.contains("engine") || !truthy(body["engine"])) return "osrm";
  const json& v = body["engine"];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

double engine_speed(Context& backend) {
  std::lock_guard lock(backend.engine().state_mutex);
  return backend.engine().speed_kmh;
}

json point_json(const Point& p) { return json{{"lat", p.lat}, {"lon", p.lon}}; }

json path_json(const Path& path) {
  json out = json::array();
  for (const auto& p : path) out.push_back(json::array({p.lat, p.lon}));
  return out;
}

std::shared_ptr<RoutePlan> _route_plan(Context& backend, const json& body) {
  std::vector<Point> stops = _points(body.contains("waypoints") ? body["waypoints"] : json(nullptr), 2, 200);
  RouteOptions options;
  if (body.contains("laps")) options.laps = _laps(body);
  else if (flag(body, "loop") || flag(body, "ping_pong")) options.laps = std::nullopt;
  else options.laps = 1;
  options.mode = _travel_mode(body, engine_speed(backend));
  options.engine = engine_name(body);
  double pause_min = _num(body, "pause_min", 0, 0, 3600);
  double pause_max = _num(body, "pause_max", 0, 0, 3600);
  options.pause = {pause_min, pause_max};
  options.roads = flag(body, "roads");
  options.ping_pong = flag(body, "ping_pong");
  options.jump = flag(body, "jump");
  options.optimize = flag(body, "optimize");
  options.progress = route_progress_pusher(backend);
  return build_route_plan(stops, options);
}

json _plan_summary(const RoutePlan& plan) {
  json stops = json::array();
  for (const auto& p : plan.stops) stops.push_back(point_json(p));
  json paths = json::array();
  std::set<std::string> engines;
  int straight = 0;
  double distance = 0;
  for (const auto& leg : plan.legs()) {
    paths.push_back(path_json(leg.path));
    engines.insert(leg.engine);
    if (leg.engine == "straight") ++straight;
    distance += leg.length_m;
  }
  json summary = json::object();
  summary["stops"] = std::move(stops);
  summary["paths"] = std::move(paths);
  summary["closing_path"] = plan.closing_leg() ? path_json(plan.closing_leg()->path) : json(nullptr);
  summary["engines"] = json(std::vector<std::string>(engines.begin(), engines.end()));
  summary["straight_legs"] = straight;
  summary["distance_m"] = round_whole(distance);
  return summary;
}

void post_start(Context& backend, std::shared_ptr<Plan> plan, std::optional<Point> start_at,
                std::optional<std::pair<double, double>> range) {
  backend.post([&engine = backend.engine(), plan = std::move(plan), start_at, range] {
    engine.start_plan(plan, start_at, range);
  });
}

json route_preview(Api& api, const json& body) { return _plan_summary(*_route_plan(backend_of(api), body)); }

json route_start(Api& api, const json& body) {
  Context& backend = backend_of(api);
  auto plan = _route_plan(backend, body);
  auto range = _speed_range(body);
  post_start(backend, plan, plan->stops.front(), range);
  json summary = _plan_summary(*plan);
  summary["waypoints_count"] = plan->stops.size();
  return summary;
}

json circle_start(Api& api, const json& body) {
  Context& backend = backend_of(api);
  std::vector<Point> centers = _points(body.contains("centers") ? body["centers"] : json(nullptr), 1, 50);
  std::optional<int> rounds = 1;
  if (body.contains("rounds")) rounds = _laps_value(body["rounds"]);
  double radius = _num(body, "radius_m", 30, 3, 5000);
  double segments = std::trunc(_num(body, "segments", 12, 3, 20));
  double circles = std::trunc(_num(body, "circles", 1, 1, 50));
  double wait_before = _num(body, "wait_before_s", 0, 0, 3600);
  double wait_after = _num(body, "wait_after_s", 0, 0, 3600);
  bool jump = flag(body, "jump");
  std::optional<double> rounds_value;
  if (rounds) rounds_value = *rounds;
  auto plan = std::make_shared<CirclePlan>(centers, radius, segments, circles, rounds_value, wait_before, wait_after, jump);
  auto range = _speed_range(body);
  post_start(backend, plan, std::nullopt, range);
  return json{{"centers", centers.size()}};
}

json randomwalk_start(Api& api, const json& body) {
  Context& backend = backend_of(api);
  Point center;
  if (body.contains("center") && truthy(body["center"])) {
    center = _points(json::array({body["center"]}), 1, 1).front();
  } else {
    std::lock_guard lock(backend.engine().state_mutex);
    center = {backend.engine().current_lat, backend.engine().current_lon};
  }
  double radius = _num(body, "radius_m", 300, 20, 20000);
  double pause_min = _num(body, "pause_min", 5, 0, 3600);
  double pause_max = _num(body, "pause_max", 20, 0, 3600);
  bool roads = body.contains("roads") ? truthy(body["roads"]) : true;
  std::string mode = _travel_mode(body, engine_speed(backend));
  std::string engine = engine_name(body);
  auto plan = std::make_shared<RandomWalkPlan>(center, radius, std::make_pair(pause_min, pause_max), roads, mode, engine);
  auto range = _speed_range(body);
  post_start(backend, plan, std::nullopt, range);
  return json{{"center", point_json(center)}};
}

}  // namespace

void register_plan_commands() {
  route("POST", "/api/route/preview", route_preview);
  route("POST", "/api/route/start", route_start);
  route("POST", "/api/circle/start", circle_start);
  route("POST", "/api/randomwalk/start", randomwalk_start);
}

}  // namespace velorin::api
