#include "velorin/core/routing/route_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>

#include "velorin/base/geodesy.h"
#include "velorin/core/routing/routing.h"

namespace velorin {
namespace {

// x clamped into [low, high]; NaN gives low.
double clamp_number(double x, double low, double high) {
  if (std::isnan(x)) return low;
  return std::clamp(x, low, high);
}

// x truncated toward zero and clamped into [low, high]; NaN gives low.
int truncate_count(double x, int low, int high) {
  return static_cast<int>(std::trunc(clamp_number(x, low, high)));
}

std::optional<int> truncate_rounds(std::optional<double> x) {
  if (!x) return std::nullopt;
  return truncate_count(*x, 1, INT_MAX);
}

Path reversed(const Path& path) { return Path(path.rbegin(), path.rend()); }

// One sentence for the legs of a route that fell back to a straight line for one reason,
// or none: `all` for when it is every routed leg, `some` when it is count of total.
std::string fallback_sentence(std::size_t count, std::size_t total, const char* all, const char* some) {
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

std::pair<double, double> normalised_pause(std::pair<double, double> range) {
  double a = std::isnan(range.first) ? 0.0 : std::max(0.0, range.first);
  double b = std::isnan(range.second) ? 0.0 : std::max(0.0, range.second);
  return {std::min(a, b), std::max(a, b)};
}

// ---- RoutePlan ----

RoutePlan::RoutePlan(std::vector<Leg> legs, std::optional<double> laps, bool ping_pong, std::optional<Leg> closing_leg)
    : legs_(std::move(legs)),
      laps_(truncate_rounds(laps)),
      ping_pong_(ping_pong),
      closing_leg_(std::move(closing_leg)) {
  const int n = static_cast<int>(legs_.size());
  backward_.reserve(legs_.size());
  for (int pos = 0; pos < n; ++pos) {
    const Leg& forward = legs_[static_cast<size_t>(n - 1 - pos)];
    backward_.emplace_back(reversed(forward.path), forward.pause_after, forward.jump, n - 1 - pos, forward.engine);
  }
}

std::optional<Leg> RoutePlan::next_leg(const Point&) {
  if (legs_.empty()) return std::nullopt;
  while (true) {
    const auto& lap_legs = current_lap();
    if (i_ < lap_legs.size()) return lap_legs[i_++];
    if (laps_ && lap_ >= *laps_) return std::nullopt;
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

// ---- CirclePlan ----

CirclePlan::CirclePlan(std::vector<Point> centers, double radius_m, double segments, double circles_per_point,
                       std::optional<double> rounds, double wait_before_s, double wait_after_s, bool jump_between)
    : centers_(std::move(centers)),
      radius_(clamp_number(radius_m, 3.0, 5000.0)),
      segments_(truncate_count(segments, 3, 20)),
      circles_(truncate_count(circles_per_point, 1, 50)),
      rounds_(truncate_rounds(rounds)),
      wait_before_(clamp_number(wait_before_s, 0.0, INFINITY)),
      wait_after_(clamp_number(wait_after_s, 0.0, INFINITY)),
      jump_between_(jump_between) {}

void CirclePlan::queue_center_legs(std::size_t c, const Point& from) {
  const int stop = static_cast<int>(c);
  Path vertices = circle_points(centers_[c], radius_, segments_);
  // A ring round a pole or across the antimeridian stays on the globe.
  for (Point& vertex : vertices) vertex = normalize_position(vertex);
  queue_.emplace_back(Path{from, vertices.front()}, std::pair{wait_before_, wait_before_}, jump_between_, stop);
  Path ring;
  ring.reserve(vertices.size() * static_cast<size_t>(circles_) + 1);
  for (int k = 0; k < circles_; ++k) ring.insert(ring.end(), vertices.begin(), vertices.end());
  ring.push_back(vertices.front());
  for (size_t k = 1; k < ring.size(); ++k) {
    bool last = k + 1 == ring.size();
    std::pair<double, double> pause = last ? std::pair{wait_after_, wait_after_} : std::pair{0.0, 0.0};
    queue_.emplace_back(Path{ring[k - 1], ring[k]}, pause, false, stop);
  }
}

std::optional<Leg> CirclePlan::next_leg(const Point& current) {
  if (centers_.empty()) return std::nullopt;
  if (queue_.empty()) {
    if (next_center_ >= centers_.size()) {
      if (rounds_ && round_ >= *rounds_) return std::nullopt;
      ++round_;
      next_center_ = 0;
    }
    queue_center_legs(next_center_, current);
    ++next_center_;
  }
  Leg leg = std::move(queue_.front());
  queue_.pop_front();
  return leg;
}

std::optional<double> CirclePlan::remaining_m_after_current() const {
  if (!rounds_) return std::nullopt;
  double total = 0.0;
  for (const Leg& leg : queue_) total += leg.length_m;
  const double per_center = 2.0 * M_PI * radius_ * circles_;
  const double n = static_cast<double>(centers_.size());
  double to_build = (n - static_cast<double>(next_center_)) + static_cast<double>(*rounds_ - round_) * n;
  return total + to_build * per_center;
}

json CirclePlan::progress() const {
  json p = json::object();
  p["lap"] = round_;
  p["laps"] = rounds_ ? json(*rounds_) : json(nullptr);
  return p;
}

// ---- RandomWalkPlan ----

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
    double r = radius_ * std::sqrt(area(rng_));
    Point candidate = normalize_position(offset(center_, r, bearing(rng_)));
    if (haversine_m(candidate, current) > 0.15 * radius_) return candidate;
  }
  return normalize_position(offset(center_, 0.5 * radius_, bearing(rng_)));
}

std::optional<Leg> RandomWalkPlan::next_leg(const Point& current) {
  Point target = choose_target(current);
  Path path{current, target};
  std::string engine = "straight";
  if (roads_) {
    auto [routed, name] = route_leg(current, target, mode_, engine_);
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

// ---- build_route_plan ----

std::shared_ptr<RoutePlan> build_route_plan(const std::vector<Point>& input, const RouteOptions& options) {
  std::vector<Point> stops = options.optimize ? optimal_order(input) : input;
  const auto pause = normalised_pause(options.pause);
  const bool routed = options.roads && !options.jump;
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
    for (size_t k = 0; k + 1 < tour.size(); ++k) paths.push_back(RoutedLeg{Path{tour[k], tour[k + 1]}, "straight", 0.0});
  }

  std::vector<Leg> legs;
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
