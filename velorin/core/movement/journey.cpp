/*
 * Collects timed positions in bounded memory by storing one in every stride_ and doubling that
 * stride when the store is full. track() copies the stored points and adds the newest position if
 * it was passed over.
 */
#include "velorin/core/movement/journey.h"

namespace velorin {

void Journey::record(const Point& at, double wall_s) {
  MutexLock lock(mutex_);
  TrackPoint p;
  p.lat = at.lat;
  p.lon = at.lon;
  p.time = wall_s;
  newest_ = p;
  if (!points_.empty() && ++skipped_ < stride_) return;
  skipped_ = 0;
  if (points_.size() >= capacity_) {
    std::size_t kept = 0;
    // With a capacity of 4, positions 0 1 2 3 shrink to 0 2 before 4 is appended, so the spacing
    // stays even at the doubled stride.
    for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
    points_.resize(kept);
    stride_ *= 2;
  }
  points_.push_back(p);
}

Track Journey::track() const {
  MutexLock lock(mutex_);
  Track out;
  out.name = "Velorin journey";
  out.points = points_;
  // The newest position ends the journey even when it fell between the kept ones.
  if (newest_ && !points_.empty() && newest_->time != points_.back().time) out.points.push_back(*newest_);
  if (!out.points.empty()) out.segment_starts.push_back(0);
  return out;
}

std::size_t Journey::size() const {
  MutexLock lock(mutex_);
  return points_.size();
}

}  // namespace velorin
