#pragma once
// Values the command replies share.
#include <vector>

#include "velorin/base/json.h"
#include "velorin/base/point.h"

namespace velorin::api {

// {"lat", "lon"}.
inline json point_json(const Point& p) { return json{{"lat", p.lat}, {"lon", p.lon}}; }

// A list of point_json.
inline json points_json(const std::vector<Point>& points) {
  json list = json::array();
  for (const Point& p : points) list.push_back(point_json(p));
  return list;
}

// The reply of a command whose file dialog was cancelled.
inline json cancelled_reply() { return json{{"cancelled", true}}; }

}  // namespace velorin::api
