#pragma once
// The commands that preview and start movement plans: road routes, circles and random
// walks. Routing runs on the calling bridge thread; the plan is posted to the engine.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/base/point.h"
#include "velorin/base/json.h"

namespace velorin::api {

void register_plan_commands();

// Shared validators; each throws HttpError 400 with the sentence the page shows.
std::vector<Point> _points(const json& raw, int minimum, int maximum = 200);
double _num(const json& body, const std::string& key, double fallback, double lo, double hi);
std::optional<int> _laps(const json& body);
std::optional<int> _laps_value(const json& value);
std::string _travel_mode(const json& body, double speed_kmh);
std::optional<std::pair<double, double>> _speed_range(const json& body);

}  // namespace velorin::api
