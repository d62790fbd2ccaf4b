#pragma once
// Geodesy over Point.
#include "velorin/core/point.h"

namespace velorin {

// Great-circle distance in metres on a sphere of radius 6,371,008.8 m.
double haversine_m(const Point& a, const Point& b);

// Sum of haversine_m along a path; 0 for fewer than two points.
double path_length_m(const Path& path);

}  // namespace velorin
