/*
 * Turns stops into legs and serves them lap by lap. build_route_plan puts the stops in order, gets
 * a path for each neighbouring pair, splits off the one that closes the loop and words a notice of
 * what fell back. The RoutePlan it makes keeps a cursor of lap, index and direction; next_leg
 * moves it, while remaining_m_after_current and progress only read it, so their answers depend on
 * how many legs were handed out.
 */
#include "velorin/core/routing/route_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "velorin/base/geodesy.h"
#include "velorin/core/routing/routing.h"

namespace velorin {
namespace {

Path reversed(const Path& path) { return Path(path.rbegin(), path.rend()); }

// One sentence for the legs of a route that fell back to a straight line for one reason,
// or none: `all` for when it is every routed leg, `some` when it is count of total.
std::string fallback_sentence(std::size_t count, std::size_t total, const char* all, const char* some) {
  // Zero is tested first, because with no leg asked 0 of 0 would pass for every leg.
  if (count == 0) return "";
  if (count == total) return all;
  return fmt::format("{} for {} of {} legs; {}.", some, count, total,
                     count == 1 ? "that leg follows a straight line" : "those legs follow straight lines");
}

// What the routed legs fell back from, told once per reason, counted among the legs that
// were the routers' to route (one too short for a road is not).
std::string routing_notice(const std::vector<RoutedLeg>& legs) {
  std::size_t asked = 0, no_answer = 0, no_route = 0;
  for (const RoutedLeg& leg : legs) {
    if (leg.fallback == LegFallback::no_answer) ++no_answer;
    if (leg.fallback == LegFallback::no_route) ++no_route;
    // A straight leg without a fallback is left out. With one leg of 10 m, one unanswered and two
    // on roads, asked is 3 and the notice says 1 of 3 legs.
    if (leg.fallback != LegFallback::none || leg.engine != "straight") ++asked;
  }
  std::string notice = fallback_sentence(no_answer, asked,
                                         "The road routers did not answer; the route follows straight lines.",
                                         "The road routers did not answer");
  std::string no_road = fallback_sentence(no_route, asked,
                                          "The road routers found no road between these stops; the route follows "
                                          "straight lines.",
                                          "The road routers found no road");
  if (!notice.empty() && !no_road.empty()) notice += " ";
  return notice + no_road;
}

}  // namespace

// ---- RoutePlan ----

RoutePlan::RoutePlan(std::vector<Leg> legs, std::optional<double> laps, bool ping_pong, std::optional<Leg> closing_leg)
    : legs_(std::move(legs)),
      laps_(truncate_rounds(laps)),
      ping_pong_(ping_pong),
      closing_leg_(std::move(closing_leg)) {
  const int n = static_cast<int>(legs_.size());
  backward_.reserve(legs_.size());
  for (int pos = 0; pos < n; ++pos) {
    // The fourth argument is the position of the stop where the leg ends: three legs over stops 0
    // to 3 give backward legs ending at 2, 1 and 0.
    const Leg& forward = legs_[static_cast<size_t>(n - 1 - pos)];
    backward_.emplace_back(reversed(forward.path), forward.pause_after, forward.jump, n - 1 - pos, forward.engine);
  }
}

std::optional<Leg> RoutePlan::next_leg(const Point&) {
  // Without this, an endless plan with no legs could go round the loop below for good.
  if (legs_.empty()) return std::nullopt;
  while (true) {
    const auto& lap_legs = current_lap();
    if (i_ < lap_legs.size()) return lap_legs[i_++];
    if (laps_ && lap_ >= *laps_) return std::nullopt;
    // The lap is counted up before the closing leg is handed out, so that leg belongs to the new
    // lap. Two laps of A, B with closing leg C give A, B, C, A, B; in ping-pong they give A, B,
    // then B and A reversed.
    ++lap_;
    i_ = 0;
    if (ping_pong_) {
      reverse_ = !reverse_;
      continue;
    }
    if (closing_leg_) return *closing_leg_;
  }
}

std::optional<double> RoutePlan::remaining_m_after_current() const {
  if (!laps_) return std::nullopt;
  const auto& lap_legs = current_lap();
  double total = 0.0;
  for (size_t k = i_; k < lap_legs.size(); ++k) total += lap_legs[k].length_m;
  int laps_left = *laps_ - lap_;
  if (laps_left > 0) {
    double lap_length = 0.0;
    for (const Leg& leg : legs_) lap_length += leg.length_m;
    // A backward lap is as long as a forward one, so legs_ serves for both. On lap 1 of 3, with
    // legs of 100 and 200 m, a closing leg of 50 m and the first leg handed out, 200 + 2 * 300 + 2
    // * 50 = 900 m remain.
    total += laps_left * lap_length;
    if (!ping_pong_ && closing_leg_) total += laps_left * closing_leg_->length_m;
  }
  return total;
}

json RoutePlan::progress() const {
  json p = json::object();
  p["lap"] = lap_;
  p["laps"] = laps_ ? json(*laps_) : json(nullptr);
  return p;
}

// ---- build_route_plan ----

std::shared_ptr<RoutePlan> build_route_plan(const std::vector<Point>& input, const RouteOptions& options) {
  std::vector<Point> stops = options.optimize ? optimal_order(input) : input;
  const auto pause = normalised_pause(options.pause);
  const bool routed = options.roads && !options.jump;
  // A single lap needs no way back, ping-pong turns round instead, and a last stop within 5 m of
  // the first already closes the loop.
  const bool wants_closing = (!options.laps || *options.laps > 1) && !options.ping_pong && stops.size() >= 2 &&
                             haversine_m(stops.back(), stops.front()) > 5.0;

  // The closing leg is routed together with the others, as one more pair of stops.
  std::vector<Point> tour = stops;
  if (wants_closing) tour.push_back(stops.front());
  std::vector<RoutedLeg> paths;
  std::string notice;
  if (routed) {
    paths = route_legs(tour, options.mode, options.engine, options.progress);
    notice = routing_notice(paths);
  } else {
    // The length of 0.0 goes unread, as only the path and the engine are taken from these entries
    // below.
    for (size_t k = 0; k + 1 < tour.size(); ++k) paths.push_back(RoutedLeg{Path{tour[k], tour[k + 1]}, "straight", 0.0});
  }

  std::vector<Leg> legs;
  // Stops A, B, C with a closing leg make the tour A, B, C, A and three paths: the first two
  // become legs 1 and 2, and the last becomes the closing leg, ending at stop 0.
  const size_t forward = stops.size() >= 2 ? stops.size() - 1 : 0;
  legs.reserve(forward);
  for (size_t k = 0; k < forward; ++k) {
    legs.emplace_back(std::move(paths[k].path), pause, options.jump, static_cast<int>(k + 1),
                      std::move(paths[k].engine));
  }
  std::optional<Leg> closing;
  if (wants_closing) closing.emplace(std::move(paths.back().path), pause, options.jump, 0, std::move(paths.back().engine));

  std::optional<double> laps;
  if (options.laps) laps = *options.laps;
  auto plan = std::make_shared<RoutePlan>(std::move(legs), laps, options.ping_pong, std::move(closing));
  plan->stops = std::move(stops);
  plan->notice = std::move(notice);
  return plan;
}

}  // namespace velorin
