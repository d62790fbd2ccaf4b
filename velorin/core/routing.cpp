/*
 * Haversine distance between two points, and its sum over the neighbouring points of a path.
 */
#include "velorin/core/routing.h"

#include <cmath>

namespace velorin {

double haversine_m(const Point& a, const Point& b) {
  constexpr double R = 6371008.8;
  constexpr double rad = M_PI / 180.0;
  double p1 = a.lat * rad, p2 = b.lat * rad;
  double dp = (b.lat - a.lat) * rad, dl = (b.lon - a.lon) * rad;
  double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // Rounding can lift the root just above 1 for nearly opposite points, where asin would give NaN.
  return 2 * R * std::asin(std::min(1.0, std::sqrt(h)));
}

double path_length_m(const Path& path) {
  double total = 0.0;
  for (size_t i = 1; i < path.size(); ++i) total += haversine_m(path[i - 1], path[i]);
  return total;
}

}  // namespace velorin
