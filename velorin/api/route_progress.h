#pragma once
// Routing progress for the page while a route command routes its legs: the event
// "route_progress" with {"done", "total", "straight_legs"}, pushed at most every
// ROUTE_PROGRESS_INTERVAL and always for the last leg, so a route of many stops shows
// "routing leg 37 of 120" and how many legs fell back to straight lines.
#include <chrono>

#include "velorin/core/routing/routing.h"

namespace velorin::api {

class Context;

inline constexpr std::chrono::milliseconds ROUTE_PROGRESS_INTERVAL{100};

// A progress callback for route_legs that pushes through `backend`; the backend must
// outlive the routing call.
LegProgress route_progress_pusher(Context& backend);

}  // namespace velorin::api
