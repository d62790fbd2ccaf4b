#include "velorin/api/cooldown_commands.h"

#include <cmath>
#include <optional>

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/requests/movement_requests.h"
#include "velorin/base/rounding.h"
#include "velorin/core/movement/cooldown_tracker.h"

namespace velorin::api {
namespace {

json cooldown_estimate(Api& api, const json& body) {
  // The place is read as a teleport reads it.
  auto [lat, lon] = parse_teleport_request(body);

  std::optional<Point> from = backend_of(api).engine().cooldown_reference();
  json reply = json::object();
  if (!from) {
    reply["required_seconds"] = 0;
    reply["distance_km"] = 0.0;
    reply["from"] = nullptr;
    return reply;
  }
  double km = CooldownTracker::haversine_distance(from->lat, from->lon, lat, lon);
  reply["required_seconds"] = static_cast<long long>(std::trunc(CooldownTracker::get_cooldown_for_distance(km)));
  reply["distance_km"] = round_to(km, 2);
  reply["from"] = json{{"lat", from->lat}, {"lon", from->lon}};
  return reply;
}

}  // namespace

void register_cooldown_commands() { route("POST", "/api/cooldown/estimate", cooldown_estimate); }

}  // namespace velorin::api
