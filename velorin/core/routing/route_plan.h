#pragma once
// A routed tour of stops (RoutePlan), made by build_route_plan from the stops and the
// road routers. Like every plan, it is made on a command's thread, then handed to the
// engine and touched only by the engine thread.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/base/point.h"
#include "velorin/core/movement/plans/plan.h"
#include "velorin/core/routing/routing.h"

namespace velorin {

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
