#pragma once
// The bodies of the commands that steer the position directly, each read once into its
// struct. A bad value raises CommandError 400 with the page's sentence, the values
// checked in the order the command reads them.
#include <optional>
#include <utility>

#include "velorin/api/request_values.h"

namespace velorin::api {

// POST /api/teleport: "lat" before "lon", then the range.
struct TeleportRequest {
  double lat = 0.0;
  double lon = 0.0;
};
TeleportRequest parse_teleport_request(const json& body);

// POST /api/joystick: finite "dx" and "dy".
struct JoystickRequest {
  double dx = 0.0;
  double dy = 0.0;
};
JoystickRequest parse_joystick_request(const json& body);

// POST /api/settings: each change when its key is given, in the order they apply. The
// engine takes each change before the next is checked, so a bad "speed_range" still
// lets a good "speed_kmh" and "humanize" apply: its failure is raised when it is used.
struct SettingsRequest {
  std::optional<double> speed_kmh;  // finite
  std::optional<bool> humanize;
  // Present when the key is: the new range, or nullopt to end it.
  std::optional<Deferred<std::optional<std::pair<double, double>>>> speed_range;
};
SettingsRequest parse_settings_request(const json& body);

}  // namespace velorin::api
