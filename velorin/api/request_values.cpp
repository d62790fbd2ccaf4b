/*
 * Reads single values out of a request body and turns a bad one into a 400 with a sentence for the
 * page. The number readers build on each other: number_field takes whatever to_number converts,
 * and the finite and coordinate readers each add one refusal. clamped_number adds a fallback and
 * limits, and speed_range is built on it. No state is kept, so the order in which a parser calls
 * these only decides which of several bad values is reported.
 */
#include "velorin/api/request_values.h"

#include <algorithm>
#include <cmath>

#include "velorin/core/routing/routing.h"

namespace velorin::api {
namespace {

CommandError not_a_number(std::string_view key) {
  return CommandError(400, "'" + std::string(key) + "' must be a number.");
}

// Absent, null or "".
bool empty_value(const json& body, std::string_view key) {
  const json& value = field(body, key);
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

// Finiteness is not tested here, so a caller needs either finite_number_field or a range check
// that a NaN fails.
double number_field(const json& body, std::string_view key) {
  std::optional<double> v = to_number(field(body, key));
  if (!v) throw not_a_number(key);
  return *v;
}

double finite_number_field(const json& body, std::string_view key) {
  double v = number_field(body, key);
  if (!std::isfinite(v)) throw not_a_number(key);
  return v;
}

double coordinate_field(const json& body, std::string_view key) {
  if (field(body, key).is_boolean()) throw not_a_number(key);
  return number_field(body, key);
}

double clamped_number(const json& body, std::string_view key, double fallback, double lo, double hi) {
  // The fallback is returned as it is, without clamping. It stands in for a missing value only:
  // text that is no number throws instead.
  if (empty_value(body, key)) return fallback;
  std::optional<double> v = to_number(field(body, key));
  // A NaN or an infinity is no better than text: it never reaches a plan or the engine.
  if (!v || !std::isfinite(*v)) throw not_a_number(key);
  // Needs lo <= hi. With limits 3 and 20, a 50 becomes 20 and a 1 becomes 3.
  return std::clamp(*v, lo, hi);
}

// Checks run in the order shape, count, range. A single stop at latitude 95 with a minimum of 2 is
// therefore reported as too few stops, not as out of range.
std::vector<Point> stop_points(const json& raw, int minimum, int maximum) {
  std::vector<Point> points;
  if (truthy(raw)) {
    if (!raw.is_array()) throw CommandError(400, "Stops must have lat and lon.");
    for (const auto& item : raw) {
      if (!item.is_object() || !item.contains("lat") || !item.contains("lon"))
        throw CommandError(400, "Stops must have lat and lon.");
      // true or false is no coordinate, though to_number reads 1 or 0 from it.
      auto lat = item["lat"].is_boolean() ? std::nullopt : to_number(item["lat"]);
      auto lon = item["lon"].is_boolean() ? std::nullopt : to_number(item["lon"]);
      if (!lat || !lon) throw CommandError(400, "Stops must have lat and lon.");
      points.push_back({*lat, *lon});
    }
  }
  if (static_cast<int>(points.size()) < minimum)
    throw CommandError(400, minimum == 2 ? "Add at least two stops." : "Add at least one point.");
  if (static_cast<int>(points.size()) > maximum)
    throw CommandError(400, "A route can have at most " + std::to_string(maximum) + " stops.");
  for (const auto& p : points) {
    // Negated as a whole because every comparison with a NaN is false, so a NaN ends up refused.
    // The limits themselves are allowed: longitude 180 passes.
    if (!(p.lat >= -90 && p.lat <= 90 && p.lon >= -180 && p.lon <= 180))
      throw CommandError(400, "Coordinates out of range.");
  }
  return points;
}

std::optional<int> laps_value(const json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return std::nullopt;
  auto whole = to_whole(value);
  if (!whole) throw CommandError(400, "Laps must be a whole number, or empty to loop forever.");
  // Clamped while still a long long, so a huge number cannot overflow the int: 0 becomes 1 and
  // 20000 becomes 9999.
  return static_cast<int>(std::clamp<long long>(*whole, 1, 9999));
}

std::optional<int> body_laps(const json& body) {
  // The key wins over the flags: {"laps": 3, "loop": true} gives 3 laps.
  if (body.contains("laps")) return laps_value(field(body, "laps"));
  if (flag(body, "loop") || flag(body, "ping_pong")) return std::nullopt;
  return 1;
}

// An unknown mode is no error; it falls through to the mode for the speed.
std::string travel_mode(const json& body, double speed_kmh) {
  std::string text = "auto";
  if (const json& asked = field(body, "travel_mode"); truthy(asked)) text = compact_text(asked);
  for (auto mode : routing::MODES) {
    if (text == mode) return text;
  }
  return mode_for_speed(speed_kmh);
}

std::optional<std::pair<double, double>> speed_range(const json& body) {
  if (empty_value(body, "speed_min") || empty_value(body, "speed_max")) return std::nullopt;
  // The fallback 0 is never used, since both values were found present above. The ends may come in
  // either order: 12 and 4 give (4, 12), and a 0 is raised to 0.5.
  double a = clamped_number(body, "speed_min", 0, 0.5, 150);
  double b = clamped_number(body, "speed_max", 0, 0.5, 150);
  return std::make_pair(std::min(a, b), std::max(a, b));
}

}  // namespace velorin::api
