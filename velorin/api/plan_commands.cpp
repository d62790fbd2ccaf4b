/*
 * Turns request bodies into movement plans and hands them to the engine. Each handler parses its
 * body first, builds the plan itself and posts only the start through the context, so a value that
 * throws leaves the engine untouched. The replies are made from the same values the plan was built
 * from, not read back from the engine. The route preview and the route start share routing and
 * summary; the preview simply posts nothing.
 */
#include "velorin/api/plan_commands.h"

#include <set>

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/reply_values.h"
#include "velorin/api/requests/plan_requests.h"
#include "velorin/api/route_progress.h"
#include "velorin/base/rounding.h"
#include "velorin/core/movement/plans/circle_plan.h"
#include "velorin/core/movement/plans/random_walk_plan.h"
#include "velorin/core/routing/route_plan.h"

namespace velorin::api {
namespace {

double engine_speed(Context& backend) { return backend.engine().speed_kmh(); }

// Latitude comes first in each pair, so a point at lat 48.1, lon 11.5 becomes [48.1, 11.5]. An
// empty path gives an empty list, not null.
json path_json(const Path& path) {
  json out = json::array();
  for (const auto& p : path) out.push_back(json::array({p.lat, p.lon}));
  return out;
}

// The page hears how the legs' routing goes while a route of many stops is routed.
std::shared_ptr<RoutePlan> route_plan(Context& backend, RouteRequest& request) {
  // Must be set before the plan is built, because the build reads the hook from the options it is
  // given.
  request.options.progress = route_progress_pusher(backend);
  return build_route_plan(request.stops, request.options);
}

// Engines, straight legs and distance are gathered from legs() alone; closing_leg() is read only
// for its path.
json plan_summary(const RoutePlan& plan) {
  json paths = json::array();
  // A set, so each router is named once and in sorted order: legs routed by osrm, straight and
  // osrm give ["osrm", "straight"].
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
  summary["stops"] = points_json(plan.stops);
  summary["paths"] = std::move(paths);
  summary["closing_path"] = plan.closing_leg() ? path_json(plan.closing_leg()->path) : json(nullptr);
  summary["engines"] = json(std::vector<std::string>(engines.begin(), engines.end()));
  summary["straight_legs"] = straight;
  // Rounded once, after the sum, so the legs' fractions are not lost one by one: 10.4 m and 10.4 m
  // are rounded as 20.8.
  summary["distance_m"] = round_whole(distance);
  return summary;
}

// The posted work holds its own share of the plan and copies of the start and the range, so it
// does not depend on the handler's locals. The engine is held by reference and has to outlive the
// posted work.
void post_start(Context& backend, std::shared_ptr<Plan> plan, std::optional<Point> start_at,
                std::optional<std::pair<double, double>> range) {
  backend.post([&engine = backend.engine(), plan = std::move(plan), start_at, range] {
    engine.start_plan(plan, start_at, range);
  });
}

// What the routing fell back from, after every other key of the reply; null when nothing.
void add_notice(json& summary, const RoutePlan& plan) {
  summary["notice"] = plan.notice.empty() ? json(nullptr) : json(plan.notice);
}

// The speed range is never taken out of its Deferred here, so a bad one does not fail a preview.
json route_preview(Api& api, const json& body) {
  Context& backend = backend_of(api);
  RouteRequest request = parse_route_request(body, engine_speed(backend));
  auto plan = route_plan(backend, request);
  json summary = plan_summary(*plan);
  add_notice(summary, *plan);
  return summary;
}

json route_start(Api& api, const json& body) {
  Context& backend = backend_of(api);
  RouteRequest request = parse_route_request(body, engine_speed(backend));
  auto plan = route_plan(backend, request);
  auto range = request.speed_range.get();  // a bad speed is reported once the legs are routed
  // The start is the first stop of the built plan, not of the request, so it agrees with the stops
  // in the reply. The range was unwrapped before this point; had it thrown, nothing would be
  // posted.
  post_start(backend, plan, plan->stops.front(), range);
  json summary = plan_summary(*plan);
  summary["waypoints_count"] = plan->stops.size();
  add_notice(summary, *plan);
  return summary;
}

json circle_start(Api& api, const json& body) {
  Context& backend = backend_of(api);
  CircleRequest request = parse_circle_request(body);
  std::optional<double> rounds;
  // Absent, null and empty "rounds" all leave this without a value; a given number is widened from
  // int to double.
  if (request.rounds) rounds = *request.rounds;
  auto plan = std::make_shared<CirclePlan>(request.centers, request.radius_m, request.segments, request.circles, rounds,
                                           request.wait_before_s, request.wait_after_s, request.jump);
  post_start(backend, plan, std::nullopt, request.speed_range);
  return json{{"centers", request.centers.size()}};
}

json randomwalk_start(Api& api, const json& body) {
  Context& backend = backend_of(api);
  RandomWalkRequest request = parse_random_walk_request(body, engine_speed(backend));
  Point center;
  if (request.center) {
    center = *request.center;
  } else {
    // Without a center the walk is laid around the position the engine has at this moment. The
    // reply returns that center, so the page learns which point was used.
    center = backend.engine().position();
  }
  auto plan = std::make_shared<RandomWalkPlan>(center, request.radius_m, request.pause, request.roads, request.mode,
                                               request.engine);
  post_start(backend, plan, std::nullopt, request.speed_range);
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
