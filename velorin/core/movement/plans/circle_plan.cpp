#include "velorin/core/movement/plans/circle_plan.h"

#include <cmath>

#include "velorin/base/geodesy.h"

namespace velorin {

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

}  // namespace velorin
