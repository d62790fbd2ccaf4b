/*
 * Plays a track by moving one key along per-point tables that the constructor builds. advance and
 * seek change the key and then call move_cursor; position, point_reached and metres_at_key read
 * the interval at the cursor, so they are right only after that. Lap, direction and the finished
 * flag sit beside the key and decide how much seconds_left and remaining_m_after_current still
 * count.
 */
#include "velorin/core/movement/plans/track_plan.h"

#include <algorithm>
#include <cmath>

#include "velorin/base/geodesy.h"
#include "velorin/base/rounding.h"

namespace velorin {
namespace {
// A lap that ends this close to where the next one starts needs no jump.
constexpr double SAME_PLACE_M = 5.0;
}  // namespace

TrackPlan::TrackPlan(std::shared_ptr<const Track> track, TrackPlayOptions options)
    : track_(std::move(track)),
      laps_(options.laps ? std::optional<int>(std::max(1, *options.laps)) : std::nullopt),
      ping_pong_(options.ping_pong),
      speedup_(clamp_number(options.speedup, MIN_SPEEDUP, MAX_SPEEDUP)),
      speed_mps_(std::max(options.speed_kmh / 3.6, 0.1)) {
  const std::vector<TrackPoint>& points = track_->points;
  const std::size_t n = points.size();
  timed_ = options.use_times && track_->timed();
  keys_.resize(n);
  metres_.resize(n);
  segment_start_.assign(n, 0);
  for (std::size_t s : track_->segment_starts) {
    if (s < n) segment_start_[s] = 1;
  }
  // Keys never fall, which the searches in move_cursor rely on: times 0, 10, 7, 12 give keys 0,
  // 10, 10, 12.
  for (std::size_t i = 1; i < n; ++i) {
    const double step = segment_start_[i] ? 0.0 : haversine_m(points[i - 1].point(), points[i].point());
    metres_[i] = metres_[i - 1] + step;
    // A clock that stepped back holds the position until the times go on.
    keys_[i] = timed_ ? std::max(keys_[i - 1], points[i].time - points[0].time) : metres_[i];
  }
}

double TrackPlan::duration_s() const { return keys_.empty() ? 0.0 : key_to_seconds(keys_.back()); }

Point TrackPlan::position() const {
  const std::vector<TrackPoint>& points = track_->points;
  if (points.size() < 2) return points.front().point();
  const std::size_t i = cursor_;
  const Point a = points[i].point(), b = points[i + 1].point();
  // These two checks also catch equal keys, so the division below never meets a zero span.
  if (key_ <= keys_[i]) return a;
  if (key_ >= keys_[i + 1]) return b;
  // Between two segments the recording knows no path: the position waits where it was.
  if (segment_start_[i + 1]) return reverse_ ? b : a;
  return great_circle_point(a, b, (key_ - keys_[i]) / (keys_[i + 1] - keys_[i]));
}

double TrackPlan::metres_at_key() const {
  if (keys_.size() < 2) return 0.0;
  const std::size_t i = cursor_;
  const double span = keys_[i + 1] - keys_[i];
  // An interval without length in the key counts as fully passed.
  const double f = span > 0 ? std::clamp((key_ - keys_[i]) / span, 0.0, 1.0) : 1.0;
  return metres_[i] + f * (metres_[i + 1] - metres_[i]);
}

std::size_t TrackPlan::point_reached() const {
  if (keys_.size() < 2) return 0;
  // Between points 4 and 5 the last one reached is 4 going forwards and 5 going backwards.
  if (!reverse_) return key_ >= keys_[cursor_ + 1] ? cursor_ + 1 : cursor_;
  return key_ <= keys_[cursor_] ? cursor_ : cursor_ + 1;
}

bool TrackPlan::move_cursor() {
  if (keys_.size() < 2) return false;
  const std::size_t last = keys_.size() - 2;
  bool crossed = false;
  if (std::fabs(key_ - keys_[cursor_]) > 0.25 * keys_.back() + 1.0) {
    // A long way off (a seek, a lap, a long stall at a high speed-up): found by halving.
    const std::size_t from = cursor_;
    // The interval starts one before the first larger key. At the track's end that would be the
    // last point, so `last` holds the cursor back and keeps cursor_ + 1 valid.
    const auto it = std::upper_bound(keys_.begin(), keys_.end(), key_);
    const std::size_t above = static_cast<std::size_t>(it - keys_.begin());
    cursor_ = std::min(last, above == 0 ? 0 : above - 1);
    const std::vector<std::size_t>& starts = track_->segment_starts;
    // Crossed when a segment starts above the lower cursor and up to the higher one: from 3 to 9
    // with a start at 7. The starts must be in ascending order for this search.
    const auto first = std::upper_bound(starts.begin(), starts.end(), std::min(from, cursor_));
    return first != starts.end() && *first <= std::max(from, cursor_);
  }
  while (cursor_ < last && key_ > keys_[cursor_ + 1]) {
    ++cursor_;
    crossed = crossed || segment_start_[cursor_];
  }
  while (cursor_ > 0 && key_ < keys_[cursor_]) {
    crossed = crossed || segment_start_[cursor_];
    --cursor_;
  }
  return crossed;
}

Playback::Step TrackPlan::advance(double elapsed_s, double step_m, double speed_mps) {
  // A pass without a speed keeps the previous one, because key_to_seconds divides by it.
  if (speed_mps > 0) speed_mps_ = speed_mps;
  Step step;
  if (finished_ || keys_.size() < 2 || keys_.back() <= 0.0) {
    finished_ = true;
    key_ = keys_.empty() ? 0.0 : keys_.back();
    cursor_ = keys_.size() < 2 ? 0 : keys_.size() - 2;
    return {position(), false, true, track_->points.size() - 1};
  }
  const double total = keys_.back();
  // The key advances by time or by distance, matching its unit; negative input counts as no
  // movement.
  double move = (timed_ ? std::max(0.0, elapsed_s) : std::max(0.0, step_m)) * speedup_;
  key_ += reverse_ ? -move : move;
  // At an end of the track: the next lap, or the end of the plan. A lap shorter than
  // one pass does not run more than once in it.
  const double over = reverse_ ? -key_ : key_ - total;
  if (over >= 0) {
    if (laps_ && lap_ >= *laps_) {
      key_ = reverse_ ? 0.0 : total;
      step.jump = move_cursor();
      finished_ = true;
      step.finished = true;
    } else {
      ++lap_;
      // What overshoots the end goes into the new lap: with a total of 100, key 95 and a move of
      // 12, it starts at 7, or at 93 when turning back.
      const double carried = std::min(over, total);
      if (ping_pong_) {
        reverse_ = !reverse_;
        key_ = reverse_ ? total - carried : carried;
        move_cursor();
      } else {
        key_ = carried;
        // The new lap is searched from its first interval, and the jump depends on the distance
        // between the track's ends, not on segments crossed.
        cursor_ = 0;
        move_cursor();
        step.jump = haversine_m(track_->points.back().point(), track_->points.front().point()) > SAME_PLACE_M;
      }
    }
  } else {
    step.jump = move_cursor();
  }
  step.position = position();
  step.point = point_reached();
  return step;
}

Playback::Step TrackPlan::seek(double moment_s, std::optional<std::size_t> point) {
  Step step;
  if (keys_.size() >= 2) {
    const double total = keys_.back();
    if (point) key_ = keys_[std::min(*point, keys_.size() - 1)];
    else key_ = std::clamp(seconds_to_key(std::isfinite(moment_s) ? moment_s : 0.0), 0.0, total);
    // Lets a finished plan play on from the new moment; lap and direction stay as they were.
    finished_ = false;
    move_cursor();
  }
  step.jump = true;
  step.position = position();
  step.point = point_reached();
  return step;
}

void TrackPlan::set_speedup(double speedup) { speedup_ = clamp_number(speedup, MIN_SPEEDUP, MAX_SPEEDUP); }

std::optional<double> TrackPlan::seconds_left() const {
  if (!laps_) return std::nullopt;
  const double total = keys_.empty() ? 0.0 : keys_.back();
  // Backwards, the key itself is what is left. On lap 2 of 3 with a total of 100 s and key 30,
  // forwards leaves 70 + 100 = 170 s, or 85 s at speed-up 2.
  const double in_lap = finished_ ? 0.0 : (reverse_ ? key_ : total - key_);
  const double later = static_cast<double>(std::max(0, *laps_ - lap_)) * total;
  return key_to_seconds(in_lap + later) / speedup_;
}

std::optional<double> TrackPlan::remaining_m_after_current() const {
  if (!laps_) return std::nullopt;
  const double length = metres_.empty() ? 0.0 : metres_.back();
  // Taken from the metres table, so a timed track also answers in distance.
  const double here = metres_at_key();
  const double in_lap = finished_ ? 0.0 : (reverse_ ? here : length - here);
  return in_lap + static_cast<double>(std::max(0, *laps_ - lap_)) * length;
}

json TrackPlan::progress() const {
  json out = json::object();
  out["lap"] = lap_;
  out["laps"] = laps_ ? json(*laps_) : json(nullptr);
  out["timed"] = timed_;
  // Measured from the track's first point in both directions, so it falls during a backward lap,
  // as done_m does.
  out["moment_s"] = round_to(key_to_seconds(key_), 1);
  out["duration_s"] = round_to(duration_s(), 1);
  out["point"] = point_reached();
  out["points"] = track_->points.size();
  out["speedup"] = speedup_;
  out["reverse"] = reverse_;
  out["done_m"] = round_to(metres_at_key(), 1);
  out["length_m"] = round_to(metres_.empty() ? 0.0 : metres_.back(), 1);
  return out;
}

}  // namespace velorin
