#pragma once
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "velorin/base/point.h"
#include "velorin/core/movement/plans/plan.h"

namespace velorin {

// Orbits each centre in turn: approach (a jump with jump_between), wait_before, the
// circle `circles` times, wait_after; all centres once per round.
class CirclePlan : public Plan {
 public:
  // radius clamped to 3..5000 m; segments truncated and clamped to 3..20; circles
  // truncated and clamped to 1..50; rounds nullopt for endless, else truncated and at
  // least 1; waits raised to at least 0 s.
  explicit CirclePlan(std::vector<Point> centers, double radius_m = 30, double segments = 12,
                      double circles_per_point = 1, std::optional<double> rounds = 1.0, double wait_before_s = 0,
                      double wait_after_s = 0, bool jump_between = false);

  std::string kind() const override { return "circle"; }
  int total_stops() const override { return static_cast<int>(centers_.size()); }
  std::optional<Leg> next_leg(const Point& current) override;
  std::optional<double> remaining_m_after_current() const override;
  json progress() const override;  // {"lap": round, "laps": rounds or null}

  const std::vector<Point>& centers() const { return centers_; }
  double radius() const { return radius_; }
  int segments() const { return segments_; }
  int circles() const { return circles_; }
  std::optional<int> rounds() const { return rounds_; }
  double wait_before() const { return wait_before_; }
  double wait_after() const { return wait_after_; }
  bool jump_between() const { return jump_between_; }
  int round() const { return round_; }

 private:
  // Queues the legs of centre c: the approach from `from`, then the circles.
  void queue_center_legs(std::size_t c, const Point& from);

  std::vector<Point> centers_;
  double radius_;
  int segments_;
  int circles_;
  std::optional<int> rounds_;
  double wait_before_;
  double wait_after_;
  bool jump_between_;
  int round_ = 1;
  std::deque<Leg> queue_;
  std::size_t next_center_ = 0;
};

}  // namespace velorin
