#pragma once
// Road routing between two points over four public routers with fallback, an in-memory
// route cache and a straight line as the last resort; the travel mode that suits a speed
// and a short visiting order for a set of stops. The distances are base/geodesy's.
//
// Every function may be called from any thread, several at once. Routing calls block
// while their requests run, within the routing deadline (routing::DEADLINE for a leg, a
// route or a preview as a whole); never call them on the engine thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/base/deadline.h"
#include "velorin/base/geodesy.h"
#include "velorin/base/json.h"
#include "velorin/base/point.h"

namespace velorin {

// "walk" up to 8 km/h, "bike" up to 28 km/h, "car" above.
std::string mode_for_speed(double kmh);

// The same stops in a shorter visiting order (nearest neighbour, then 2-opt on an open
// path). The first stop stays first; with keep_last the last stays last too. Three
// stops or fewer come back unchanged.
std::vector<Point> optimal_order(const std::vector<Point>& stops, bool keep_last = false);

// Why a leg that was the routers' to route follows a straight line.
enum class LegFallback {
  none,       // a router routed it, or it was never theirs (too short, too long, "straight" asked)
  no_answer,  // a router failed or did not answer in time
  no_route,   // every router asked answered, none with a route (or refused the mode)
};

// What route_legs gives per leg.
struct RoutedLeg {
  Path path;            // never fewer than two points
  std::string engine;   // the router that produced the path, or "straight"
  double distance_m = 0.0;  // path_length_m(path)
  LegFallback fallback = LegFallback::none;
};

// The road path from a to b as (path, engine name), within a deadline of its own
// (routing::DEADLINE). The path begins exactly at a, ends exactly at b and has at least
// two points; the engine is the router that produced it or "straight". Never fails
// because of the network: each failing router is logged and the next is asked, and when
// all fail, or the deadline passes first, the path is the straight line [a, b].
std::pair<Path, std::string> route_leg(const Point& a, const Point& b, const std::string& mode = "walk",
                                       const std::string& engine = "osrm");

// The same within `deadline`, shared with the other legs of a route: once it has passed,
// only the route cache is asked.
RoutedLeg route_leg(const Point& a, const Point& b, const std::string& mode, const std::string& engine,
                    const Deadline& deadline);

// Told after each leg of route_legs is routed: how many legs are done so far, of how
// many, and how many of the done ones are straight lines. Calls come one at a time (from
// the worker threads) with `done` counting up; keep them short.
using LegProgress = std::function<void(std::size_t done, std::size_t total, std::size_t straight)>;

// One RoutedLeg per pair of consecutive stops, in the order of the stops, each routed by
// route_leg on a pool of 4 worker threads started for this call, all within one
// routing::DEADLINE: legs whose routers have not answered by then are straight lines.
// Fewer than two stops give an empty list.
std::vector<RoutedLeg> route_legs(const std::vector<Point>& stops, const std::string& mode = "walk",
                                  const std::string& engine = "osrm", const LegProgress& progress = {});

namespace routing {

inline constexpr std::array<std::string_view, 3> MODES = {"walk", "bike", "car"};
// Also the default order of fallback.
inline constexpr std::array<std::string_view, 4> ENGINES = {"osrm", "fossgis", "valhalla", "brouter"};
// Each request ends when nothing arrives for TIMEOUT; a leg, a route or a preview as a
// whole is done within DEADLINE, however many routers and legs it asks.
inline constexpr std::chrono::seconds TIMEOUT{9};
inline constexpr std::chrono::seconds DEADLINE{9};
inline constexpr double MAX_LEG_KM = 1200.0;

// "Velorin-PC/<version> (+<product web address>)", sent to every router.
std::string USER_AGENT();

// The engines that route_leg asks, in order, for a requested engine and mode.
std::vector<std::string> engine_order(const std::string& engine, const std::string& mode);

// For tests: the no-progress timeout of router requests (TIMEOUT unless set), the
// routing deadline (DEADLINE unless set), the number of cached routes, and emptying the
// cache.
void set_timeout_for_testing(std::chrono::milliseconds timeout);
void set_deadline_for_testing(std::chrono::milliseconds deadline);
std::size_t cache_size_for_testing();
void clear_cache_for_testing();

namespace detail {

// Decodes an encoded polyline of precision 6 (Valhalla's shapes); fails on a text that
// ends inside a value.
Path decode_polyline6(std::string_view text);

}  // namespace detail

}  // namespace routing
}  // namespace velorin
