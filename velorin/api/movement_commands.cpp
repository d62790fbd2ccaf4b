#include "velorin/api/movement_commands.h"

#include <vector>

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/requests/movement_requests.h"
#include "velorin/api/status_json.h"

namespace velorin::api {
namespace {

json status(Api& api, const json&) {
  Context& backend = backend_of(api);
  json s = backend.status_record();
  auto device = backend.active_device();
  s["active_device"] = device ? *device : json(nullptr);
  return s;
}

json teleport(Api& api, const json& body) {
  Context& backend = backend_of(api);
  TeleportRequest request = parse_teleport_request(body);
  const TeleportResult moved = backend.run(backend.engine().teleport(request.lat, request.lon), 10.0);
  const std::vector<PhoneDelivery> deliveries = backend.devices().wait_for_delivery(moved.seq, backend.phone_wait_s());
  json result = teleport_json(moved, deliveries, backend.devices().view());
  // The teleport happened either way; the page tells the user when the next start will
  // not find this position.
  if (std::optional<std::string> failure = backend.save_last_position()) result["save_error"] = *failure;
  return result;
}

// "Restored" is said only when every phone took the clear: the user relies on it to know
// that the phone shows where they really are. A phone that is unplugged gets the clear
// when it is back; until then the reply says so and is not a success.
json restore_gps(Api& api, const json&) {
  Context& backend = backend_of(api);
  backend.run(backend.engine().stop_all_movement(), 10.0);
  const std::vector<PhoneRestore> restores = backend.devices().restore_all(backend.phone_wait_s());
  const PhoneRestore* not_cleared = nullptr;
  std::vector<std::string> owed;
  for (const PhoneRestore& r : restores) {
    if (r.outcome == "not_cleared" && !not_cleared) not_cleared = &r;
    if (r.outcome == "owed") owed.push_back(r.id);
  }
  if (not_cleared) {
    json extra = json::object();
    extra["device_cleared"] = false;
    extra["reason"] = restores.size() > 1 ? not_cleared->name + ": " + not_cleared->reason : not_cleared->reason;
    extra["reason_detail"] = not_cleared->detail;
    extra["devices"] = phone_outcomes_json(restores);
    throw CommandError(503,
                       "The device did not get its real location back. Check that it is connected, unlocked and "
                       "trusted, then restore again.",
                       extra);
  }
  json reply = json::object();
  if (!owed.empty()) {
    reply["message"] = "Your iPhone is disconnected. Its real location will be restored when you plug it back in.";
    reply["device_cleared"] = false;
    reply["restore_pending"] = owed;
  } else if (restores.empty() && backend.devices().attached_device_ids().empty()) {
    reply["message"] = "No device is connected. Connect it, then restore again to give it its real location back.";
  } else {
    reply["message"] = "Real location restored";
  }
  reply["devices"] = phone_outcomes_json(restores);
  return reply;
}

json route_skip_pause(Api& api, const json&) {
  Context& backend = backend_of(api);
  backend.post([&engine = backend.engine()] { engine.skip_pause(); });
  return json::object();
}

json route_pause(Api& api, const json&) {
  Context& backend = backend_of(api);
  backend.post([&engine = backend.engine()] { engine.pause_route(); });
  return json::object();
}

json route_stop(Api& api, const json&) {
  Context& backend = backend_of(api);
  backend.post([&engine = backend.engine()] { engine.stop_route(); });
  return json::object();
}

json joystick(Api& api, const json& body) {
  Context& backend = backend_of(api);
  JoystickRequest request = parse_joystick_request(body);
  backend.post([&engine = backend.engine(), request] { engine.set_joystick_vector(request.dx, request.dy); });
  return json::object();
}

json settings(Api& api, const json& body) {
  Context& backend = backend_of(api);
  LocationEngine& engine = backend.engine();
  SettingsRequest request = parse_settings_request(body);
  if (request.speed_kmh) backend.post([&engine, speed = *request.speed_kmh] { engine.set_speed(speed); });
  if (request.humanize) backend.post([&engine, on = *request.humanize] { engine.set_humanize(on); });
  if (request.speed_range) {
    auto range = request.speed_range->get();  // a bad range fails here, after the changes above
    backend.post([&engine, range] { engine.set_speed_range(range); });
  }
  return json::object();
}

}  // namespace

void register_movement_commands() {
  route("GET", "/api/status", status);
  route("POST", "/api/teleport", teleport);
  route("POST", "/api/stop", restore_gps);
  route("POST", "/api/route/skip_pause", route_skip_pause);
  route("POST", "/api/route/pause", route_pause);
  route("POST", "/api/route/stop", route_stop);
  route("POST", "/api/joystick", joystick);
  route("POST", "/api/settings", settings);
}

}  // namespace velorin::api
