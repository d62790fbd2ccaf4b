#include "velorin/core/movement/location_engine.h"

#include <cmath>

#include "velorin/base/geodesy.h"
#include "velorin/base/logging.h"
#include "velorin/base/rounding.h"

namespace velorin {
namespace {
const log::Logger logger("velorin.location_engine");

double clamp_speed(double v) { return std::clamp(v, 0.5, 150.0); }
}  // namespace

LocationEngine::LocationEngine(asio::io_context& io, CooldownTracker& tracker)
    : LocationEngine(io, tracker, Options{}) {}

LocationEngine::LocationEngine(asio::io_context& io, CooldownTracker& tracker, Options options)
    : cooldown_tracker(tracker),
      io_(io),
      clock_(options.clock ? options.clock : &SystemClock::instance()),
      devices_(std::move(options.devices)) {
  _last_pass = clock_->monotonic();
  if (options.random) {
    random_ = options.random;
  } else {
    own_random_ = std::make_unique<StdRandom>();
    random_ = own_random_.get();
  }
}

LocationEngine::~LocationEngine() {
  *_alive = false;
  if (_loop_timer) _loop_timer->cancel();
  device_workers_.join();
  plan_workers_.join();
}

LocationEngine::ListenerHandle LocationEngine::add_listener(Listener callback) {
  auto handle = std::make_shared<const Listener>(std::move(callback));
  add_listener(handle);
  return handle;
}

void LocationEngine::add_listener(const ListenerHandle& callback) {
  std::lock_guard lock(state_mutex);
  listeners.push_back(callback);
}

void LocationEngine::remove_listener(const ListenerHandle& callback) {
  std::lock_guard lock(state_mutex);
  auto it = std::find(listeners.begin(), listeners.end(), callback);
  if (it != listeners.end()) listeners.erase(it);
}

void LocationEngine::_notify() {
  json status;
  std::vector<ListenerHandle> targets;
  {
    std::lock_guard lock(state_mutex);
    status = _status_locked();
    targets = listeners;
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

json LocationEngine::get_status() const {
  std::lock_guard lock(state_mutex);
  return _status_locked();
}

json LocationEngine::_status_locked() const {
  json cooldown = cooldown_tracker.get_status();
  json progress;
  if (!plan) {
    progress = json{{"active", false}};
  } else {
    bool leg_current = _leg.has_value();
    double leg_left = 0.0;
    if (leg_current && !_leg->jump && _leg_idx >= 0 && static_cast<size_t>(_leg_idx) < _leg->path.size()) {
      const Path& path = _leg->path;
      leg_left = haversine_m({current_lat, current_lon}, path[static_cast<size_t>(_leg_idx)]);
      for (size_t k = static_cast<size_t>(_leg_idx) + 1; k < path.size(); ++k) leg_left += haversine_m(path[k - 1], path[k]);
    }
    std::optional<double> after = plan->remaining_m_after_current();
    std::optional<double> remaining;
    if (after) remaining = leg_left + *after;
    double speed = std::max(speed_kmh / 3.6, 0.1);
    double pause_left = leg_current ? 0.0 : std::max(0.0, _pause_until - clock_->monotonic());
    long long next_eta = leg_current ? round_whole(leg_left / speed) : round_whole(pause_left);

    progress = json::object();
    progress["active"] = true;
    progress["kind"] = plan->kind();
    if (leg_current) progress["stop_index"] = _leg->stop_index;
    else if (_last_stop_index) progress["stop_index"] = *_last_stop_index;
    else progress["stop_index"] = nullptr;
    progress["stops_total"] = plan->total_stops();
    progress["next_stop_m"] = round_to(leg_left, 1);
    progress["next_stop_eta_s"] = next_eta;
    progress["remaining_m"] = remaining ? json(round_to(*remaining, 1)) : json(nullptr);
    progress["eta_s"] = remaining ? json(round_whole(*remaining / speed + pause_left)) : json(nullptr);
    progress["pause_left_s"] = round_to(pause_left, 1);
    progress["fetching"] = _fetching_leg;
    progress["engine"] = leg_engine;
    json extra = plan->progress();
    for (auto it = extra.begin(); it != extra.end(); ++it) progress[it.key()] = it.value();
  }

  json status = json::object();
  status["lat"] = current_lat;
  status["lon"] = current_lon;
  status["heading"] = round_to(current_heading, 1);
  status["speed_kmh"] = speed_kmh;
  status["mode"] = mode;
  status["is_paused"] = is_paused;
  status["humanize"] = humanize_jitter;
  status["active_device_id"] = active_device_id ? json(*active_device_id) : json(nullptr);
  status["route_progress"] = std::move(progress);
  status["speed_range"] = speed_range ? json::array({speed_range->first, speed_range->second}) : json(nullptr);
  status["route_finished_at"] = route_finished_at ? json(*route_finished_at) : json(nullptr);
  status["cooldown"] = std::move(cooldown);
  return status;
}

void LocationEngine::set_active_device(const std::optional<std::string>& device_id) {
  std::lock_guard lock(state_mutex);
  if (device_id == active_device_id) return;
  active_device_id = device_id;
  _cleanup_connections();
}

asio::awaitable<json> LocationEngine::teleport(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) {
    // Never a position: callers reject these first; the engine stays where it is.
    json status = get_status();
    status["device_delivered"] = false;
    co_return status;
  }
  {
    std::lock_guard lock(state_mutex);
    mode = "teleport";
    current_lat = lat;
    current_lon = lon;
    _clear_plan();
    joystick_active = false;
  }
  bool delivered = co_await _send_to_device(lat, lon);
  {
    std::lock_guard lock(state_mutex);
    cooldown_tracker.record_interaction(lat, lon);
  }
  _notify();
  json status = get_status();
  status["device_delivered"] = delivered;
  co_return status;
}

void LocationEngine::_clear_plan() {
  std::lock_guard lock(state_mutex);
  plan.reset();
  _leg.reset();
  _leg_idx = 0;
  _pause_until = 0.0;
  _last_stop_index.reset();
  leg_engine.clear();
  _fetching_leg = false;
}

void LocationEngine::start_plan(std::shared_ptr<Plan> new_plan, std::optional<Point> start_at,
                                std::optional<std::pair<double, double>> range) {
  {
    std::lock_guard lock(state_mutex);
    _clear_plan();
    plan = std::move(new_plan);
    speed_range = range;
    mode = "routing";
    is_paused = false;
    joystick_active = false;
    route_finished_at.reset();
    if (start_at) {
      current_lat = start_at->lat;
      current_lon = start_at->lon;
      cooldown_tracker.record_interaction(start_at->lat, start_at->lon);
    }
  }
  _notify();
}

void LocationEngine::set_speed_range(std::optional<std::pair<double, double>> range) {
  {
    std::lock_guard lock(state_mutex);
    if (range) {
      double a = clamp_speed(range->first), b = clamp_speed(range->second);
      if (a > b) std::swap(a, b);
      speed_range = std::make_pair(a, b);
      speed_kmh = random_->uniform(a, b);
    } else {
      speed_range.reset();
    }
  }
  _notify();
}

void LocationEngine::set_speed(double value) {
  {
    std::lock_guard lock(state_mutex);
    speed_kmh = clamp_speed(value);
  }
  _notify();
}

void LocationEngine::set_humanize(bool enabled) {
  {
    std::lock_guard lock(state_mutex);
    humanize_jitter = enabled;
  }
  _notify();
}

void LocationEngine::set_joystick_vector(double dx, double dy) {
  {
    std::lock_guard lock(state_mutex);
    double m = std::sqrt(dx * dx + dy * dy);
    if (m > 0.05) {
      joystick_active = true;
      mode = "joystick";
      double scale = std::min(1.0, m) / m;
      joystick_vector = {dx * scale, dy * scale};
      current_heading = heading_deg(dx, dy);
    } else {
      joystick_active = false;
      joystick_vector = {0.0, 0.0};
      if (mode == "joystick") mode = "idle";
    }
  }
  _notify();
}

void LocationEngine::skip_pause() {
  {
    std::lock_guard lock(state_mutex);
    if (mode != "routing" || _leg) return;
    _pause_until = 0.0;
  }
  _notify();
}

void LocationEngine::pause_route() {
  {
    std::lock_guard lock(state_mutex);
    if (mode != "routing") return;
    is_paused = !is_paused;
  }
  _notify();
}

void LocationEngine::stop_route() {
  {
    std::lock_guard lock(state_mutex);
    mode = "idle";
    is_paused = false;
    _clear_plan();
  }
  _notify();
}

}  // namespace velorin
