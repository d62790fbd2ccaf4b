#include "velorin/api/movement_commands.h"

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/requests/movement_requests.h"
#include "velorin/api/status_json.h"

namespace velorin::api {
namespace {

json status(Api& api, const json&) {
  Context& backend = backend_of(api);
  json s = status_json(backend.engine().get_status());
  auto device = backend.active_device();
  s["active_device"] = device ? *device : json(nullptr);
  return s;
}

json teleport(Api& api, const json& body) {
  Context& backend = backend_of(api);
  TeleportRequest request = parse_teleport_request(body);
  json result = teleport_json(backend.run(backend.engine().teleport(request.lat, request.lon), 30.0));
  backend.save_last_position();
  return result;
}

json restore_gps(Api& api, const json&) {
  Context& backend = backend_of(api);
  backend.run(backend.engine().restore_device_gps(), 30.0);
  return json{{"message", "Real location restored"}};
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
