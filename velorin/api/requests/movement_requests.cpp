/*
 * Reads the bodies that move or tune the position directly. Teleport and joystick values throw as
 * soon as they are read, while the speed range of the settings keeps its failure for later.
 */
#include "velorin/api/requests/movement_requests.h"

#include <cmath>

namespace velorin::api {

TeleportRequest parse_teleport_request(const json& body) {
  TeleportRequest request;
  request.lat = number_field(body, "lat");
  request.lon = number_field(body, "lon");
  // Written so that a NaN fails too.
  if (!(request.lat >= -90 && request.lat <= 90 && request.lon >= -180 && request.lon <= 180))
    throw CommandError(400, "Coordinates out of range.");
  return request;
}

JoystickRequest parse_joystick_request(const json& body) {
  JoystickRequest request;
  request.dx = finite_number_field(body, "dx");
  request.dy = finite_number_field(body, "dy");
  return request;
}

SettingsRequest parse_settings_request(const json& body) {
  SettingsRequest request;
  if (!missing(body, "speed_kmh")) request.speed_kmh = finite_number_field(body, "speed_kmh");
  if (!missing(body, "humanize")) request.humanize = truthy(field(body, "humanize"));
  // Tests for the key itself, because a null has a meaning here: it ends the range, while an
  // absent key leaves the member unset.
  if (body.contains("speed_range")) {
    const json& range = field(body, "speed_range");
    // The lambda runs at once, while the references it captures are valid; only its exception
    // waits for get().
    request.speed_range = Deferred<std::optional<std::pair<double, double>>>::read(
        [&]() -> std::optional<std::pair<double, double>> {
          if (!truthy(range)) return std::nullopt;
          std::optional<double> low, high;
          // Entries after the second are ignored: [5, 12, 9] gives (5, 12). A shorter list leaves
          // both ends unset and fails below.
          if (range.is_array() && range.size() >= 2) {
            low = to_number(range[0]);
            high = to_number(range[1]);
          }
          if (!low || !high || !std::isfinite(*low) || !std::isfinite(*high))
            throw CommandError(400, "speed_range must be [min, max].");
          return std::make_pair(*low, *high);
        });
  }
  return request;
}

}  // namespace velorin::api
