/*
 * Measures each leg as it is built and turns user-given figures into usable ones, sending NaN or
 * out-of-range numbers to a bound instead of failing.
 */
#include "velorin/core/movement/plans/plan.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "velorin/base/geodesy.h"

namespace velorin {

Leg::Leg(Path path_, std::pair<double, double> pause_after_, bool jump_, int stop_index_, std::string engine_)
    : path(std::move(path_)),
      pause_after(pause_after_),
      jump(jump_),
      stop_index(stop_index_),
      engine(std::move(engine_)),
      length_m(path_length_m(path)) {}

double clamp_number(double x, double low, double high) {
  // Comparisons with NaN are false, so std::clamp would not replace it.
  if (std::isnan(x)) return low;
  return std::clamp(x, low, high);
}

int truncate_count(double x, int low, int high) {
  // Clamping first keeps the cast within int range; 7.9 in 3..20 gives 7.
  return static_cast<int>(std::trunc(clamp_number(x, low, high)));
}

std::optional<int> truncate_rounds(std::optional<double> x) {
  if (!x) return std::nullopt;
  return truncate_count(*x, 1, INT_MAX);
}

std::pair<double, double> normalised_pause(std::pair<double, double> range) {
  double a = std::isnan(range.first) ? 0.0 : std::max(0.0, range.first);
  double b = std::isnan(range.second) ? 0.0 : std::max(0.0, range.second);
  return {std::min(a, b), std::max(a, b)};
}

}  // namespace velorin
