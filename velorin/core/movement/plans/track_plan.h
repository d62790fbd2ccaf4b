#pragma once
// A track played point by point: as it was recorded (the position between two points on
// the great circle at the pace their times give, the recording's pauses and the gaps
// between its segments kept, a speed-up scaling the clock), or, for a track without
// times, at the set speed along its own points. Once, N laps or endlessly, optionally
// back and forth. The track is shared, never copied: a plan of 100,000 points holds two
// numbers per point beside it. Engine thread only.
#include <memory>
#include <optional>
#include <vector>

#include "velorin/core/movement/plans/plan.h"
#include "velorin/core/places/track.h"

namespace velorin {

struct TrackPlayOptions {
  std::optional<int> laps = 1;  // nullopt: endless
  bool ping_pong = false;       // every other lap runs the track backwards
  double speedup = 1.0;         // clamped into MIN_SPEEDUP..MAX_SPEEDUP
  bool use_times = true;        // false: at the set speed even when the track has times
  double speed_kmh = 3.6;       // the set speed at the start: an untimed track's moments until the first pass
};

class TrackPlan : public Plan, public Playback {
 public:
  static constexpr double MIN_SPEEDUP = 0.5;
  static constexpr double MAX_SPEEDUP = 32.0;

  // The track needs at least one point.
  TrackPlan(std::shared_ptr<const Track> track, TrackPlayOptions options);

  std::string kind() const override { return "track"; }
  int total_stops() const override { return static_cast<int>(track_->points.size()); }
  std::optional<Leg> next_leg(const Point&) override { return std::nullopt; }
  std::optional<double> remaining_m_after_current() const override;
  // lap, laps, timed, moment_s, duration_s, point, points, speedup, reverse, done_m, length_m.
  json progress() const override;
  Playback* playback() override { return this; }

  Step advance(double elapsed_s, double step_m, double speed_mps) override;
  Step seek(double moment_s, std::optional<std::size_t> point) override;
  void set_speedup(double speedup) override;
  std::optional<double> seconds_left() const override;

  Point start() const { return track_->points.front().point(); }
  bool timed() const { return timed_; }
  // One lap in seconds: the recording's, or at the set speed.
  double duration_s() const;

 private:
  // The track is walked by a key that grows along it: seconds from the first point's
  // time (timed), or metres (untimed).
  double key_to_seconds(double key) const { return timed_ ? key : key / speed_mps_; }
  double seconds_to_key(double s) const { return timed_ ? s : s * speed_mps_; }
  Point position() const;
  double metres_at_key() const;
  std::size_t point_reached() const;
  // Moves the cursor to the key's interval; true when it crossed into another segment.
  bool move_cursor();

  std::shared_ptr<const Track> track_;
  bool timed_ = false;
  std::vector<double> keys_;    // per point
  std::vector<double> metres_;  // per point, along the track (segment gaps count 0)
  std::vector<unsigned char> segment_start_;
  std::optional<int> laps_;
  bool ping_pong_ = false;
  double speedup_ = 1.0;
  double speed_mps_ = 1.0;

  int lap_ = 1;
  bool reverse_ = false;
  double key_ = 0.0;
  std::size_t cursor_ = 0;  // keys_[cursor_] <= key_ <= keys_[cursor_ + 1]
  bool finished_ = false;
};

}  // namespace velorin
