/*
 * Makes an endless chain of legs from the engine's position to random points around a centre, by
 * road when the routed path stays near enough. next_leg draws its target through choose_target,
 * which advances the generator without a lock, so the two must not overlap.
 */
#include "velorin/core/movement/plans/random_walk_plan.h"

#include <algorithm>
#include <cmath>

#include "velorin/base/geodesy.h"
#include "velorin/core/routing/routing.h"

namespace velorin {

RandomWalkPlan::RandomWalkPlan(Point center, double radius_m, std::pair<double, double> pause, bool roads,
                               std::string mode, std::string engine, std::optional<unsigned long long> seed)
    : center_(center),
      radius_(clamp_number(radius_m, 20.0, 20000.0)),
      pause_(normalised_pause(pause)),
      roads_(roads),
      mode_(std::move(mode)),
      engine_(std::move(engine)),
      rng_(seed ? *seed : (static_cast<unsigned long long>(std::random_device{}()) << 32) ^ std::random_device{}()) {}

Point RandomWalkPlan::choose_target(const Point& current) {
  std::uniform_real_distribution<double> area(0.0225, 1.0);
  std::uniform_real_distribution<double> bearing(0.0, 360.0);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The square root spreads targets evenly over the area; 0.0225 is 0.15 squared.
    double r = radius_ * std::sqrt(area(rng_));
    Point candidate = normalize_position(offset(center_, r, bearing(rng_)));
    if (haversine_m(candidate, current) > 0.15 * radius_) return candidate;
  }
  // After 20 draws too near `current`, this one is taken unchecked.
  return normalize_position(offset(center_, 0.5 * radius_, bearing(rng_)));
}

std::optional<Leg> RandomWalkPlan::next_leg(const Point& current) {
  Point target = choose_target(current);
  Path path{current, target};
  std::string engine = "straight";
  if (roads_) {
    auto [routed, name] = route_leg(current, target, mode_, engine_);
    // One point beyond 1.6 radii (480 m for a radius of 300) drops the whole route and its engine
    // name, leaving the straight path.
    bool strays = std::any_of(routed.begin(), routed.end(),
                              [&](const Point& p) { return haversine_m(center_, p) > 1.6 * radius_; });
    if (!strays) {
      path = std::move(routed);
      engine = std::move(name);
    }
  }
  int index = ++count_;
  return Leg(std::move(path), pause_, false, index, std::move(engine));
}

json RandomWalkPlan::progress() const {
  json p = json::object();
  p["lap"] = count_.load();
  p["laps"] = nullptr;
  return p;
}

}  // namespace velorin
