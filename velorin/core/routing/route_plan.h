#pragma once
// The three movement plans: a routed tour of stops (RoutePlan, made by build_route_plan),
// orbits round centres (CirclePlan) and an endless random walk (RandomWalkPlan).
//
// A plan is made on a command's thread, then handed to the engine and used by one engine
// run only; from then on only the engine thread touches it, except that a random walk's
// next_leg runs on a worker thread (one call at a time) while the engine thread may read
// kind(), total_stops() and progress().
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "velorin/base/point.h"
#include "velorin/core/movement/plan.h"
#include "velorin/core/routing/routing.h"

namespace velorin {

// A pause range normalised: each bound raised to at least 0, the smaller first.
std::pair<double, double> normalised_pause(std::pair<double, double> range);

// Stops already routed into legs: once, a number of laps or endlessly, optionally back
// and forth (ping-pong), with a closing leg from the last stop to the first between laps.
class RoutePlan : public Plan {
 public:
  // laps: nullopt for endless, else truncated toward zero and raised to at least 1.
  explicit RoutePlan(std::vector<Leg> legs, std::optional<double> laps = 1.0, bool ping_pong = false,
                     std::optional<Leg> closing_leg = std::nullopt);

  std::string kind() const override { return "route"; }
  int total_stops() const override { return static_cast<int>(legs_.size()) + 1; }
  std::optional<Leg> next_leg(const Point& current) override;
  std::optional<double> remaining_m_after_current() const override;
  json progress() const override;  // {"lap": lap, "laps": laps or null}

  const std::vector<Leg>& legs() const { return legs_; }
  std::optional<int> laps() const { return laps_; }
  bool ping_pong() const { return ping_pong_; }
  const std::optional<Leg>& closing_leg() const { return closing_leg_; }
  int lap() const { return lap_; }
  std::size_t i() const { return i_; }
  bool reverse() const { return reverse_; }

  // The stops in the order used; set by build_route_plan.
  std::vector<Point> stops;
  // What the routing fell back from, for the user: "The road routers did not answer; the
  // route follows straight lines."; empty when every leg asked of the routers follows the
  // roads. Set by build_route_plan.
  std::string notice;

 private:
  const std::vector<Leg>& current_lap() const { return reverse_ ? backward_ : legs_; }

  std::vector<Leg> legs_;
  std::vector<Leg> backward_;  // the legs of a backward lap, made once from legs_
  std::optional<int> laps_;
  bool ping_pong_ = false;
  std::optional<Leg> closing_leg_;
  int lap_ = 1;
  std::size_t i_ = 0;
  bool reverse_ = false;
};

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

// Options of build_route_plan, all to be given by name.
struct RouteOptions {
  bool roads = true;
  std::string mode = "walk";
  std::string engine = "osrm";
  std::optional<int> laps = 1;  // nullopt: endless
  bool ping_pong = false;
  std::pair<double, double> pause{0.0, 0.0};  // seconds (low, high) at every stop
  bool jump = false;
  bool optimize = false;
  LegProgress progress;  // told as each routed leg is done (the closing leg included)
};

// A RoutePlan over at least two stops, its stops reordered by optimal_order when asked.
// With roads (and no jump) every leg, and the closing leg when there is one, is routed
// (up to four at a time, each falling back to a straight line on its own); otherwise the
// legs are straight. Blocks while routing; call it on a command's thread, never on the
// engine thread. Does not fail because of the network.
std::shared_ptr<RoutePlan> build_route_plan(const std::vector<Point>& stops, const RouteOptions& options);

}  // namespace velorin
