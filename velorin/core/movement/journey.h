#pragma once
// The positions the engine produced in this session, each with the wall-clock time it
// was produced, to save as a timed track. At most TRACK_MAX_POINTS are kept: when full,
// every other one is dropped, so a long session keeps its whole course, more coarsely.
// Any thread.
#include <cstddef>
#include <optional>
#include <vector>

#include "velorin/base/mutex.h"
#include "velorin/base/point.h"
#include "velorin/core/places/track.h"

namespace velorin {

class Journey {
 public:
  explicit Journey(std::size_t capacity = TRACK_MAX_POINTS - 1) : capacity_(capacity < 2 ? 2 : capacity) {}

  void record(const Point& at, double wall_s) EXCLUDES(mutex_);
  // One timed segment, in the order produced; empty before the first position.
  Track track() const EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);

 private:
  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::vector<TrackPoint> points_ GUARDED_BY(mutex_);
  std::size_t stride_ GUARDED_BY(mutex_) = 1;   // every stride_-th position is kept
  std::size_t skipped_ GUARDED_BY(mutex_) = 0;  // positions passed over since the last kept
  std::optional<TrackPoint> newest_ GUARDED_BY(mutex_);
};

}  // namespace velorin
