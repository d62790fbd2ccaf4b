#include "velorin/api/movement_commands.h"

#include <cmath>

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
  json result;
  try {
    result = teleport_json(backend.run(backend.engine().teleport(request.lat, request.lon), 30.0));
  } catch (const EngineTimeout& e) {
    // The engine has moved; only the phone has not answered. The send goes on and the
    // device card tells how it ends.
    TeleportResult late{backend.engine().get_status(), false, e.what()};
    late.device_error_detail = "no answer within " + std::to_string(std::lround(e.timeout_s())) + " s";
    result = teleport_json(late);
  }
  // The teleport happened either way; the page tells the user when the next start will
  // not find this position.
  if (std::optional<std::string> failure = backend.save_last_position()) result["save_error"] = *failure;
  return result;
}

// "Restored" is said only when the device took the clear: the user relies on it to know
// that the phone shows where they really are.
json restore_gps(Api& api, const json&) {
  Context& backend = backend_of(api);
  RestoreResult restored;
  try {
    restored = backend.run(backend.engine().restore_device_gps(), 30.0);
  } catch (const EngineTimeout&) {
    restored = {RestoreResult::Outcome::not_cleared, "the device did not answer within 30 s"};
  }
  switch (restored.outcome) {
    case RestoreResult::Outcome::cleared:
      return json{{"message", "Real location restored"}};
    case RestoreResult::Outcome::no_device:
      return json{{"message", "No device is connected. Connect it, then restore again to give it its real location back."}};
    case RestoreResult::Outcome::owed: {
      // Not restored yet, and said so: a script must not carry on as if it were.
      json reply = json::object();
      reply["message"] = "Your iPhone is disconnected. Its real location will be restored when you plug it back in.";
      reply["device_cleared"] = false;
      reply["restore_pending"] = json(restored.owed);
      return reply;
    }
    case RestoreResult::Outcome::not_cleared:
      break;
  }
  json extra = json::object();
  extra["device_cleared"] = false;
  extra["reason"] = restored.reason;
  throw CommandError(503,
                     "The device did not get its real location back. Check that it is connected, unlocked and "
                     "trusted, then restore again.",
                     extra);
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
