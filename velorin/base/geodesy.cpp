/*
 * Computes distances, headings and steps between points given in degrees, converting to radians
 * inside each function. The great-circle measures repeat the haversine formula, each with its own
 * radius and order of operations, so merging them could change results. The flat functions build
 * on one another: circle_points calls offset, which adds the two degree conversions to a point.
 */
#include "velorin/base/geodesy.h"

#include <algorithm>

namespace velorin {

using geodesy::DEG_PER_RAD;
using geodesy::RAD_PER_DEG;

bool valid_position(const Point& p) {
  return std::isfinite(p.lat) && std::isfinite(p.lon) && p.lat >= -90.0 && p.lat <= 90.0 && p.lon >= -180.0 &&
         p.lon <= 180.0;
}

Point normalize_position(const Point& p) {
  // Infinite input leaves here because std::remainder would turn it into NaN.
  if (valid_position(p) || !std::isfinite(p.lat) || !std::isfinite(p.lon)) return p;
  double lat = std::remainder(p.lat, 360.0);  // -180..180
  double lon = p.lon;
  // Latitude 100, longitude 20 becomes latitude 80, longitude 200, which the final wrap turns into
  // -160.
  if (lat > 90.0) {
    lat = 180.0 - lat;
    lon += 180.0;
  } else if (lat < -90.0) {
    lat = -180.0 - lat;
    lon += 180.0;
  }
  return Point{lat, std::remainder(lon, 360.0)};
}

// The remainder is taken to the nearest multiple of 360: from 170 to -170 the raw -340 becomes 20.
double longitude_delta(double from, double to) { return std::remainder(to - from, 360.0); }

double haversine_m(const Point& a, const Point& b) {
  constexpr double R = geodesy::MEAN_RADIUS_M;
  double p1 = a.lat * RAD_PER_DEG, p2 = b.lat * RAD_PER_DEG;
  double dp = (b.lat - a.lat) * RAD_PER_DEG, dl = (b.lon - a.lon) * RAD_PER_DEG;
  double sdp = std::sin(dp / 2), sdl = std::sin(dl / 2);
  double h = sdp * sdp + std::cos(p1) * std::cos(p2) * sdl * sdl;
  // Rounding can lift h just above 1 for nearly opposite points, and asin would then give NaN.
  return 2 * R * std::asin(std::min(1.0, std::sqrt(h)));
}

double path_length_m(const Path& path) {
  double total = 0.0;
  for (size_t i = 1; i < path.size(); ++i) total += haversine_m(path[i - 1], path[i]);
  return total;
}

Point great_circle_point(const Point& a, const Point& b, double fraction) {
  if (fraction <= 0.0) return a;
  if (fraction >= 1.0) return b;
  const double lat1 = a.lat * RAD_PER_DEG, lon1 = a.lon * RAD_PER_DEG;
  const double lat2 = b.lat * RAD_PER_DEG, lon2 = b.lon * RAD_PER_DEG;
  const double h = std::sin((lat2 - lat1) / 2) * std::sin((lat2 - lat1) / 2) +
                   std::cos(lat1) * std::cos(lat2) * std::sin((lon2 - lon1) / 2) * std::sin((lon2 - lon1) / 2);
  const double delta = 2 * std::asin(std::sqrt(std::min(1.0, h)));  // the angle between them
  const double sin_delta = std::sin(delta);
  // The weights below divide by sin_delta, which vanishes as the angle nears 0 or 180 degrees.
  if (sin_delta < 1e-12) return a;
  // The weights keep the blended vector at unit length: halfway along a 90 degree arc both are sin
  // 45 / sin 90, about 0.707.
  const double wa = std::sin((1 - fraction) * delta) / sin_delta;
  const double wb = std::sin(fraction * delta) / sin_delta;
  const double x = wa * std::cos(lat1) * std::cos(lon1) + wb * std::cos(lat2) * std::cos(lon2);
  const double y = wa * std::cos(lat1) * std::sin(lon1) + wb * std::cos(lat2) * std::sin(lon2);
  const double z = wa * std::sin(lat1) + wb * std::sin(lat2);
  return {std::atan2(z, std::sqrt(x * x + y * y)) * DEG_PER_RAD, std::atan2(y, x) * DEG_PER_RAD};
}

double cooldown_distance_km(const Point& a, const Point& b) {
  double p1 = a.lat * RAD_PER_DEG, p2 = b.lat * RAD_PER_DEG;
  double dp = (b.lat - a.lat) * RAD_PER_DEG, dl = (b.lon - a.lon) * RAD_PER_DEG;
  double h = std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
  // Two equator points 90 degrees apart give h = 0.5 and c = pi / 2, so about 10007.5 km.
  double c = 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
  return geodesy::COOLDOWN_RADIUS_KM * c;
}

double gpx_segment_km(const Point& a, const Point& b) {
  // The differences are taken of the angles already in radians.
  double phi1 = a.lat * RAD_PER_DEG, phi2 = b.lat * RAD_PER_DEG;
  double dphi = phi2 - phi1;
  double dlambda = b.lon * RAD_PER_DEG - a.lon * RAD_PER_DEG;
  double h = std::pow(std::sin(dphi / 2), 2) + std::cos(phi1) * std::cos(phi2) * std::pow(std::sin(dlambda / 2), 2);
  return geodesy::GPX_TRACK_DIAMETER_KM * std::asin(std::min(1.0, std::sqrt(h)));
}

double flat_north_degrees(double north_m) { return north_m / geodesy::FLAT_STEP_RADIUS_M * DEG_PER_RAD; }

double flat_east_degrees(double east_m, double at_lat) {
  // Meridians draw together away from the equator: 111319.5 m east is about 1 degree at latitude 0
  // and 2 degrees at latitude 60.
  return east_m / (geodesy::FLAT_STEP_RADIUS_M * std::cos(at_lat * RAD_PER_DEG)) * DEG_PER_RAD;
}

FlatDisplacement flat_displacement_m(const Point& from, const Point& to) {
  constexpr double R = geodesy::FLAT_STEP_RADIUS_M;
  // The east part uses from's latitude alone, so swapping the points does not simply flip its
  // sign.
  return FlatDisplacement{(to.lat - from.lat) * RAD_PER_DEG * R,
                          longitude_delta(from.lon, to.lon) * RAD_PER_DEG * R * std::cos(from.lat * RAD_PER_DEG)};
}

// East comes first in atan2 so that 0 is north and angles grow clockwise. Due west gives -90, then
// 270; two zeros give 0.
double heading_deg(double east, double north) { return std::fmod(std::atan2(east, north) * DEG_PER_RAD + 360.0, 360.0); }

Point offset(const Point& p, double dist_m, double bearing_deg) {
  double beta = bearing_deg * RAD_PER_DEG;
  return Point{p.lat + flat_north_degrees(dist_m * std::cos(beta)),
               p.lon + flat_east_degrees(dist_m * std::sin(beta), p.lat)};
}

Path circle_points(const Point& center, double radius_m, double segments, double start_bearing) {
  // NaN is caught first because clamp would pass it on and its cast to int is undefined. 7.9 gives
  // 7 and 100 gives 60.
  int n = std::isnan(segments) ? 3 : static_cast<int>(std::clamp(std::trunc(segments), 3.0, 60.0));
  Path points;
  points.reserve(static_cast<size_t>(n));
  // Spacing follows the clamped count n, so 4 segments lie at 0, 90, 180 and 270 degrees past
  // start_bearing.
  for (int i = 0; i < n; ++i) points.push_back(offset(center, radius_m, start_bearing + 360.0 * i / n));
  return points;
}

}  // namespace velorin
