#pragma once
// A random walk's next_leg runs on a worker thread (one call at a time) while the engine
// thread may read kind(), total_stops() and progress().
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "velorin/base/point.h"
#include "velorin/core/movement/plans/plan.h"

namespace velorin {

// Wanders endlessly to random targets 0.15..1 radius from the centre, each leg following
// the roads when `roads` is set.
class RandomWalkPlan : public Plan {
 public:
  // radius clamped to 20..20000 m; pause normalised by normalised_pause; the generator
  // seeded with `seed`, or from an unpredictable source when there is none.
  explicit RandomWalkPlan(Point center, double radius_m = 300, std::pair<double, double> pause = {5, 20},
                          bool roads = true, std::string mode = "walk", std::string engine = "osrm",
                          std::optional<unsigned long long> seed = std::nullopt);

  std::string kind() const override { return "random"; }
  // Blocks while the leg is routed; one call at a time, on a worker thread.
  std::optional<Leg> next_leg(const Point& current) override;
  json progress() const override;  // {"lap": legs handed out, "laps": null}; any thread

  const Point& center() const { return center_; }
  double radius() const { return radius_; }
  std::pair<double, double> pause() const { return pause_; }
  bool roads() const { return roads_; }
  const std::string& mode() const { return mode_; }
  const std::string& engine() const { return engine_; }
  int count() const { return count_.load(); }

  // The next target from `current` (draws from the plan's generator).
  Point choose_target(const Point& current);

 private:
  Point center_;
  double radius_;
  std::pair<double, double> pause_;
  bool roads_;
  std::string mode_;
  std::string engine_;
  std::mt19937_64 rng_;
  std::atomic<int> count_{0};
};

}  // namespace velorin
