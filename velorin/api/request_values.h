#pragma once
// How the command handlers read the values of a request body: the JSON value rules of
// base/json_values, and the readers that answer a bad value with the CommandError 400
// and the sentence the page shows. Every request struct is read with these.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/api/command_error.h"
#include "velorin/base/json_values.h"
#include "velorin/base/point.h"

namespace velorin::api {

// The member `key` as a number, or CommandError 400 "'key' must be a number.".
double number_field(const json& body, std::string_view key);

// The same, and a NaN or an infinity fails like text.
double finite_number_field(const json& body, std::string_view key);

// A coordinate: as number_field, but true and false are not numbers here (a flag sent
// where a position was meant must not become the degree 1 or 0).
double coordinate_field(const json& body, std::string_view key);

// The member `key` as a finite number clamped into lo..hi; `fallback` when it is absent,
// null or "". Otherwise CommandError 400 "'key' must be a number.".
double clamped_number(const json& body, std::string_view key, double fallback, double lo, double hi);

// A list of {"lat", "lon"} objects as points: at least `minimum` ("Add at least two
// stops." / "Add at least one point."), at most `maximum` ("A route can have at most N
// stops."), each with convertible lat and lon ("Stops must have lat and lon.") in range
// ("Coordinates out of range."). A falsy value is an empty list.
std::vector<Point> stop_points(const json& raw, int minimum, int maximum = 200);

// A number of laps: nullopt (endless) for null or "", else a whole number clamped into
// 1..9999; CommandError 400 "Laps must be a whole number, or empty to loop forever.".
std::optional<int> laps_value(const json& value);
// The laps of a route or a track: laps_value of "laps" when the body has the key (null
// too), else endless with "loop" or "ping_pong", else one.
std::optional<int> body_laps(const json& body);

// "travel_mode" when it names a mode exactly, else the mode that suits speed_kmh.
std::string travel_mode(const json& body, double speed_kmh);

// (low, high) from "speed_min" and "speed_max", each clamped into 0.5..150; nullopt when
// either is absent, null or "".
std::optional<std::pair<double, double>> speed_range(const json& body);

// A value read from a request whose failure is raised only when a handler uses it: for
// the commands that act on their earlier values before a later one is checked.
template <typename T>
class Deferred {
 public:
  template <typename Read>
  static Deferred read(Read&& read_value) {
    Deferred deferred;
    try {
      deferred.value_.emplace(read_value());
    } catch (...) {
      deferred.failure_ = std::current_exception();
    }
    return deferred;
  }

  // The value; rethrows the failure of reading it.
  const T& get() const {
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace velorin::api
