#pragma once
// A position in decimal degrees, latitude first everywhere inside Velorin.
#include <vector>

namespace velorin {

struct Point {
  double lat = 0.0;
  double lon = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

using Path = std::vector<Point>;

}  // namespace velorin
