#pragma once
// Measures on the Earth as small free functions over Point. Four spheres are in use and
// they are not interchangeable: every figure a caller reports depends on its measure
// using exactly its own radius, in exactly its own arithmetic, so each measure is written
// here once and names the radius it serves. Stateless; any thread.
#include <cmath>

#include "velorin/base/point.h"

namespace velorin {

namespace geodesy {

inline constexpr double RAD_PER_DEG = M_PI / 180.0;
inline constexpr double DEG_PER_RAD = 180.0 / M_PI;

// The mean Earth radius: haversine_m, and so every routing and route-plan distance.
inline constexpr double MEAN_RADIUS_M = 6371008.8;
// The WGS-84 equatorial radius: the movement loop's flat stepping and offset().
inline constexpr double FLAT_STEP_RADIUS_M = 6378137.0;
// The cooldown tracker's own sphere.
inline constexpr double COOLDOWN_RADIUS_KM = 6371.0;
// The Earth's diameter as a GPX track's length measures it.
inline constexpr double GPX_TRACK_DIAMETER_KM = 12742.0;

}  // namespace geodesy

// ---- positions on the globe -----------------------------------------------------------

// Both coordinates finite, the latitude within -90..90 and the longitude within -180..180.
bool valid_position(const Point& p);

// The same place written inside the valid ranges, as on a sphere: a latitude past a pole
// comes back down on the other side of it (reflected, the longitude turned by 180), and
// the longitude is wrapped into -180..180. A valid position comes back unchanged; a
// coordinate that is not finite stays so (valid_position tells).
Point normalize_position(const Point& p);

// The change of longitude from `from` to `to` the short way round, in -180..180.
double longitude_delta(double from, double to);

// ---- great-circle distances ------------------------------------------------------------

// Great-circle distance in metres on a sphere of radius MEAN_RADIUS_M.
double haversine_m(const Point& a, const Point& b);

// Sum of haversine_m along a path; 0 for fewer than two points.
double path_length_m(const Path& path);

// The cooldown's distance of a jump in kilometres: the haversine formula in its atan2
// form on a sphere of radius COOLDOWN_RADIUS_KM.
double cooldown_distance_km(const Point& a, const Point& b);

// One segment of a GPX track in kilometres: the haversine formula in its asin form with
// the diameter GPX_TRACK_DIAMETER_KM, unclamped and unrounded.
double gpx_segment_km(const Point& a, const Point& b);

// The point a fraction (0..1) of the way from a to b along the great circle through
// them; a for 0, b for 1, and a itself when the two are the same place or antipodal.
Point great_circle_point(const Point& a, const Point& b, double fraction);

// ---- flat local stepping (radius FLAT_STEP_RADIUS_M) -----------------------------------

// The change of latitude, in degrees, of a step `north_m` metres north.
double flat_north_degrees(double north_m);

// The change of longitude, in degrees, of a step `east_m` metres east, taken at latitude
// `at_lat`.
double flat_east_degrees(double east_m, double at_lat);

// The flat local displacement from `from` to `to` in metres, the longitude scaled at
// from's latitude and its change taken the short way round (across the antimeridian when
// that is shorter).
struct FlatDisplacement {
  double north_m = 0.0;
  double east_m = 0.0;
};
FlatDisplacement flat_displacement_m(const Point& from, const Point& to);

// The compass heading of a direction given by its east and north parts: degrees
// clockwise from north in [0, 360).
double heading_deg(double east, double north);

// The point dist_m metres from p towards bearing_deg (clockwise from north), on the flat
// local approximation, the longitude scaled at p's latitude. Neither wrapped nor clamped.
Point offset(const Point& p, double dist_m, double bearing_deg);

// The vertices of a circle, open (the first is not repeated): vertex i lies at bearing
// start_bearing + 360 * i / segments. segments is truncated and clamped to 3..60.
Path circle_points(const Point& center, double radius_m, double segments, double start_bearing = 0.0);

}  // namespace velorin
