#include "velorin/api/movement_commands.h"

#include <cmath>

#include "velorin/api/context.h"
#include "velorin/api/bridge.h"
#include "velorin/api/request_values.h"
#include "velorin/api/status_json.h"

namespace velorin::api {
namespace {

// A number of the body that must be finite: a NaN or an infinity is as bad as text.
double finite_float(const json& body, const char* key) {
  double v = _float(body, key);
  if (!std::isfinite(v)) throw HttpError(400, "'" + std::string(key) + "' must be a number.");
  return v;
}

json status(Api& api, const json&) {
  Context& backend = backend_of(api);
  json s = status_json(backend.engine().get_status());
  auto device = backend.active_device();
  s["active_device"] = device ? *device : json(nullptr);
  return s;
}

json teleport(Api& api, const json& body) {
  Context& backend = backend_of(api);
  double lat = _float(body, "lat");
  double lon = _float(body, "lon");
  // Written so that a NaN fails too.
  if (!(lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180)) throw HttpError(400, "Coordinates out of range.");
  json result = teleport_json(backend.run(backend.engine().teleport(lat, lon), 30.0));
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
  double dx = finite_float(body, "dx");
  double dy = finite_float(body, "dy");
  backend.post([&engine = backend.engine(), dx, dy] { engine.set_joystick_vector(dx, dy); });
  return json::object();
}

json settings(Api& api, const json& body) {
  Context& backend = backend_of(api);
  LocationEngine& engine = backend.engine();
  if (!missing(body, "speed_kmh")) {
    double speed = finite_float(body, "speed_kmh");
    backend.post([&engine, speed] { engine.set_speed(speed); });
  }
  if (!missing(body, "humanize")) {
    bool on = truthy(body["humanize"]);
    backend.post([&engine, on] { engine.set_humanize(on); });
  }
  if (body.contains("speed_range")) {
    const json& range = body["speed_range"];
    if (truthy(range)) {
      std::optional<double> low, high;
      if (range.is_array() && range.size() >= 2) {
        low = to_number(range[0]);
        high = to_number(range[1]);
      }
      if (!low || !high || !std::isfinite(*low) || !std::isfinite(*high))
        throw HttpError(400, "speed_range must be [min, max].");
      auto pair = std::make_pair(*low, *high);
      backend.post([&engine, pair] { engine.set_speed_range(pair); });
    } else {
      backend.post([&engine] { engine.set_speed_range(std::nullopt); });
    }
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
