/*
 * Holds the engine's position, mode, speed and plan, and turns them into status snapshots for
 * readers and listeners. A control method changes state_ under mutex_, lets the lock go and then
 * calls notify(), which takes the lock itself. Teleports and playback seeks also pass through
 * offer_position(), which numbers the position, records it in the journey and hands it to the
 * sink. status_locked(), set_position() and clear_plan() do not lock: their caller must hold
 * mutex_.
 */
#include "velorin/core/movement/location_engine.h"

#include <algorithm>
#include <cmath>

#include "velorin/base/geodesy.h"
#include "velorin/base/logging.h"
#include "velorin/base/rounding.h"
#include "velorin/core/routing/routing.h"

namespace velorin {
namespace {
const log::Logger logger("velorin.location_engine");

// In km/h. A request for 0 becomes 0.5, so a plan is halted by pausing it, not by its speed.
double clamp_speed(double v) { return std::clamp(v, 0.5, 150.0); }
}  // namespace

const char* mode_name(EngineMode mode) {
  switch (mode) {
    case EngineMode::idle: return "idle";
    case EngineMode::teleport: return "teleport";
    case EngineMode::routing: return "routing";
    case EngineMode::joystick: return "joystick";
  }
  return "idle";
}

LocationEngine::LocationEngine(asio::io_context& io, CooldownTracker& tracker, Workers workers)
    : LocationEngine(io, tracker, workers, Options{}) {}

LocationEngine::LocationEngine(asio::io_context& io, CooldownTracker& tracker, Workers workers, Options options)
    : io_(io),
      clock_(options.clock ? options.clock : &SystemClock::instance()),
      sink_(options.sink),
      workers_(workers),
      cooldown_tracker_(&tracker) {
  last_pass_ = clock_->monotonic();
  if (options.random) {
    random_ = options.random;
  } else {
    // random_ only points at the generator. One passed in the options stays the caller's and must
    // outlive the engine; the default one is owned here.
    own_random_ = std::make_unique<StdRandom>();
    random_ = own_random_.get();
  }
}

// The notification that send_to_device_locked posts to the loop holds a weak pointer to alive_ and
// does nothing once the engine is gone.
LocationEngine::~LocationEngine() {
  *alive_ = false;
  if (loop_timer_) loop_timer_->cancel();
}

// The handle is the listener's identity: remove_listener compares pointers, so the caller must
// keep it to unregister.
LocationEngine::ListenerHandle LocationEngine::add_listener(Listener callback) {
  auto handle = std::make_shared<const Listener>(std::move(callback));
  add_listener(handle);
  return handle;
}

void LocationEngine::add_listener(const ListenerHandle& callback) {
  MutexLock lock(mutex_);
  listeners_.push_back(callback);
}

// Removes one registration, so a handle added twice needs two calls; an unknown one is ignored. A
// notify() that has already copied the list may still call the listener afterwards.
void LocationEngine::remove_listener(const ListenerHandle& callback) {
  MutexLock lock(mutex_);
  auto it = std::find(listeners_.begin(), listeners_.end(), callback);
  if (it != listeners_.end()) listeners_.erase(it);
}

// Must be called without mutex_ held. The status and the handles are copied under the lock and the
// callbacks run after it, so a listener may read the engine or change the list without a deadlock.
// One that throws is logged and the others still run.
void LocationEngine::notify() {
  EngineStatus status;
  std::vector<ListenerHandle> targets;
  {
    MutexLock lock(mutex_);
    status = status_locked();
    targets = listeners_;
  }
  for (const auto& listener : targets) {
    try {
      (*listener)(status);
    } catch (const std::exception& e) {
      logger.debug("Listener notification error: {}", e.what());
    } catch (...) {
      logger.debug("Listener notification error: ");
    }
  }
}

EngineStatus LocationEngine::get_status() const {
  MutexLock lock(mutex_);
  return status_locked();
}

Point LocationEngine::position() const {
  MutexLock lock(mutex_);
  return {state_.current_lat, state_.current_lon};
}

EngineMode LocationEngine::mode() const {
  MutexLock lock(mutex_);
  return state_.mode;
}

double LocationEngine::speed_kmh() const {
  MutexLock lock(mutex_);
  return state_.speed_kmh;
}

std::optional<Point> LocationEngine::cooldown_reference() const {
  MutexLock lock(mutex_);
  if (!cooldown_tracker_->last_coords) return std::nullopt;
  return Point{cooldown_tracker_->last_coords->first, cooldown_tracker_->last_coords->second};
}

EngineStatus LocationEngine::status_locked() const {
  const State& s = state_;
  EngineStatus status;
  status.lat = s.current_lat;
  status.lon = s.current_lon;
  status.heading = round_to(s.current_heading, 1);
  status.speed_kmh = s.speed_kmh;
  status.mode = s.mode;
  status.is_paused = s.is_paused;
  status.humanize = s.humanize_jitter;
  status.speed_range = s.speed_range;
  status.route_finished_at = s.route_finished_at;
  status.cooldown = cooldown_tracker_->get_status();
  if (!s.plan) return status;

  const bool leg_current = s.leg.has_value();
  double leg_left = 0.0;
  // leg_idx is the path point being headed for. With index 2 in a path of 5 points, the sum is the
  // way to point 2, then 2 to 3 and 3 to 4. A jump leg has no way to cover and counts as 0 m.
  if (leg_current && !s.leg->jump && s.leg_idx >= 0 && static_cast<size_t>(s.leg_idx) < s.leg->path.size()) {
    const Path& path = s.leg->path;
    leg_left = haversine_m({s.current_lat, s.current_lon}, path[static_cast<size_t>(s.leg_idx)]);
    for (size_t k = static_cast<size_t>(s.leg_idx) + 1; k < path.size(); ++k) leg_left += haversine_m(path[k - 1], path[k]);
  }
  std::optional<double> after = s.plan->remaining_m_after_current();
  std::optional<double> remaining;
  if (after) remaining = leg_left + *after;
  // The floor of 0.1 m/s keeps the divisions below from dividing by zero. At 36 km/h, 450 m left
  // gives 450 / 10 = 45 s.
  const double speed = std::max(s.speed_kmh / 3.6, 0.1);
  // A pause counts only between legs, and on the monotonic clock, so setting the system time does
  // not stretch or cut it.
  const double pause_left = leg_current ? 0.0 : std::max(0.0, s.pause_until - clock_->monotonic());

  RouteProgress& progress = status.route_progress.emplace();
  progress.kind = s.plan->kind();
  if (leg_current) progress.stop_index = s.leg->stop_index;
  else progress.stop_index = s.last_stop_index;
  progress.stops_total = s.plan->total_stops();
  progress.next_stop_m = round_to(leg_left, 1);
  progress.next_stop_eta_s = leg_current ? round_whole(leg_left / speed) : round_whole(pause_left);
  if (remaining) {
    progress.remaining_m = round_to(*remaining, 1);
    progress.eta_s = round_whole(*remaining / speed + pause_left);
  }
  if (const Playback* playback = s.plan->playback()) {
    // Its own clock says when it ends, pauses and speed-up included.
    const std::optional<double> left = playback->seconds_left();
    // Replaces the estimate made from distance and speed; a playback that cannot name its end
    // leaves the time empty.
    progress.eta_s = left ? std::optional<long long>(round_whole(*left)) : std::nullopt;
  }
  progress.pause_left_s = round_to(pause_left, 1);
  progress.fetching = s.fetching_leg;
  progress.engine = s.leg_engine;
  progress.extra = s.plan->progress();
  return status;
}

// Moves the stored position only while idle. It sends nothing, notifies no one and starts no
// cooldown; false means that nothing changed.
bool LocationEngine::set_idle_position(double lat, double lon) {
  if (!valid_position({lat, lon})) return false;
  MutexLock lock(mutex_);
  if (state_.mode != EngineMode::idle) return false;
  state_.current_lat = lat;
  state_.current_lon = lon;
  return true;
}

asio::awaitable<TeleportResult> LocationEngine::teleport(double lat_in, double lon_in) {
  if (!std::isfinite(lat_in) || !std::isfinite(lon_in)) {
    // Never a position: callers reject these first; the engine stays where it is.
    co_return TeleportResult{get_status(), 0};
  }
  const Point at = normalize_position({lat_in, lon_in});
  {
    MutexLock lock(mutex_);
    state_.mode = EngineMode::teleport;
    state_.current_lat = at.lat;
    state_.current_lon = at.lon;
    clear_plan();
    state_.joystick_active = false;
    // Recorded under the same lock as the move, so no snapshot pairs the new position with the old
    // cooldown.
    cooldown_tracker_->record_interaction(at.lat, at.lon);
  }
  // Has to follow the locked block, since offer_position() takes mutex_ through position().
  const std::uint64_t seq = offer_position();
  notify();
  co_return TeleportResult{get_status(), seq};
}

// An invalid position uses up no number and returns 0. The number is raised outside mutex_, so
// calls must not overlap; the journey and the sink then get positions in the order of their
// numbers.
std::uint64_t LocationEngine::offer_position() {
  const Point at = position();
  if (!valid_position(at)) return 0;
  ++seq_;
  journey_.record(at, clock_->wall());
  if (sink_) sink_->offer(at, seq_);
  return seq_;
}

asio::awaitable<void> LocationEngine::stop_all_movement() {
  {
    MutexLock lock(mutex_);
    state_.mode = EngineMode::idle;
    state_.joystick_active = false;
    state_.joystick_vector = {0.0, 0.0};
    clear_plan();
  }
  notify();
  co_return;
}

// Every position the engine takes goes through here, so none it reports, saves or sends
// lies off the globe.
void LocationEngine::set_position(const Point& p) {
  // Normalised first, then checked: a position that is still invalid is dropped and the old one
  // stays.
  const Point at = normalize_position(p);
  if (!valid_position(at)) return;
  state_.current_lat = at.lat;
  state_.current_lon = at.lon;
}

// The pause belongs to the plan: a paused plan that goes takes its pause with it, so
// that nothing stays frozen after it.
void LocationEngine::clear_plan() {
  // Mode, speed and position are left alone, so each caller sets the mode that follows.
  state_.plan.reset();
  state_.is_paused = false;
  state_.leg.reset();
  state_.leg_idx = 0;
  state_.pause_until = 0.0;
  state_.last_stop_index.reset();
  state_.leg_engine.clear();
  state_.fetching_leg = false;
}

void LocationEngine::start_plan(std::shared_ptr<Plan> new_plan, std::optional<Point> start_at,
                                std::optional<std::pair<double, double>> range) {
  {
    MutexLock lock(mutex_);
    // The old leg and its index must go before the new plan comes in, or the new plan would carry
    // on along the old path.
    clear_plan();
    state_.plan = std::move(new_plan);
    state_.speed_range = range;
    state_.mode = EngineMode::routing;
    state_.is_paused = false;
    state_.joystick_active = false;
    state_.route_finished_at.reset();
    // A start position counts as a jump and is measured as normalised, read back from state_. One
    // that is not finite leaves both the position and the cooldown as they were.
    if (start_at && std::isfinite(start_at->lat) && std::isfinite(start_at->lon)) {
      set_position(*start_at);
      cooldown_tracker_->record_interaction(state_.current_lat, state_.current_lon);
    }
  }
  notify();
}

void LocationEngine::set_speed_range(std::optional<std::pair<double, double>> range) {
  {
    MutexLock lock(mutex_);
    if (range) {
      // Clamped first, then ordered: (200, 3) becomes 150 and 3, then the range 3 to 150, from
      // which a speed is drawn at once. Clearing the range keeps the current speed.
      double a = clamp_speed(range->first), b = clamp_speed(range->second);
      if (a > b) std::swap(a, b);
      state_.speed_range = std::make_pair(a, b);
      state_.speed_kmh = random_->uniform(a, b);
    } else {
      state_.speed_range.reset();
    }
  }
  notify();
}

void LocationEngine::set_speed(double value) {
  {
    MutexLock lock(mutex_);
    state_.speed_kmh = clamp_speed(value);
  }
  notify();
}

void LocationEngine::set_humanize(bool enabled) {
  {
    MutexLock lock(mutex_);
    state_.humanize_jitter = enabled;
  }
  notify();
}

void LocationEngine::set_joystick_vector(double dx, double dy) {
  {
    MutexLock lock(mutex_);
    double m = std::sqrt(dx * dx + dy * dy);
    // Shorter vectors count as a released stick. Longer ones are cut to length 1 with their
    // direction kept: (3, 4) has length 5 and becomes (0.6, 0.8), while (0.3, 0.4) stays as it is.
    if (m > 0.05) {
      // Taking the stick ends a paused plan, and its pause with it: the stick is never
      // frozen behind a plan the user has left.
      if (state_.is_paused) clear_plan();
      state_.joystick_active = true;
      state_.mode = EngineMode::joystick;
      double scale = std::min(1.0, m) / m;
      state_.joystick_vector = {dx * scale, dy * scale};
      state_.current_heading = heading_deg(dx, dy);
    } else {
      state_.joystick_active = false;
      state_.joystick_vector = {0.0, 0.0};
      // Only the joystick mode falls back to idle, so a released stick does not stop a route that
      // is running.
      if (state_.mode == EngineMode::joystick) state_.mode = EngineMode::idle;
    }
  }
  notify();
}

void LocationEngine::skip_pause() {
  {
    MutexLock lock(mutex_);
    // With a leg under way there is no pause to skip, and listeners are not told.
    if (state_.mode != EngineMode::routing || state_.leg) return;
    state_.pause_until = 0.0;
  }
  notify();
}

void LocationEngine::pause_route() {
  {
    MutexLock lock(mutex_);
    if (state_.mode != EngineMode::routing) return;
    // A toggle: a second call resumes. set_plan_paused sets a given state instead, so repeating it
    // is harmless, and it reports whether there was a plan to act on.
    state_.is_paused = !state_.is_paused;
  }
  notify();
}

bool LocationEngine::set_plan_paused(bool paused) {
  {
    MutexLock lock(mutex_);
    if (state_.mode != EngineMode::routing || !state_.plan) return false;
    state_.is_paused = paused;
  }
  notify();
  return true;
}

bool LocationEngine::seek_playback(double moment_s, std::optional<std::size_t> point) {
  {
    MutexLock lock(mutex_);
    if (state_.mode != EngineMode::routing || !state_.plan) return false;
    Playback* playback = state_.plan->playback();
    if (!playback) return false;
    // The step is applied under the lock; the new position is offered after it, so a seek reaches
    // the journey and the sink at once, even while paused.
    take_playback_step(playback->seek(moment_s, point));
  }
  offer_position();
  notify();
  return true;
}

bool LocationEngine::set_playback_speedup(double speedup) {
  {
    MutexLock lock(mutex_);
    // Unlike a seek, this does not ask for routing mode: a playback plan that is attached is
    // enough.
    if (!state_.plan || !state_.plan->playback()) return false;
    state_.plan->playback()->set_speedup(speedup);
  }
  notify();
  return true;
}

// Ends the plan where it stands: position and speed stay, and route_finished_at is not set.
void LocationEngine::stop_route() {
  {
    MutexLock lock(mutex_);
    state_.mode = EngineMode::idle;
    state_.is_paused = false;
    clear_plan();
  }
  notify();
}

}  // namespace velorin
