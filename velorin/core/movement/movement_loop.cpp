// The movement loop: about ten passes a second on the engine thread. Distance comes from
// the real time elapsed, sends run in tasks of their own (at most one in flight, never a
// queue of stale positions), and humanised movement drifts the speed slowly.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>

#include "velorin/core/movement/location_engine.h"
#include "velorin/base/geodesy.h"
#include "velorin/base/offload.h"
#include "velorin/base/logging.h"

namespace velorin {
namespace {
const log::Logger logger("velorin.location_engine");
constexpr double kTick = 0.1;
}  // namespace

void LocationEngine::start_loop() {
  if (_running) return;
  _running = true;
  _last_pass = clock_->monotonic();
  _speed_factor = 1.0;
  _loop_timer = std::make_shared<asio::steady_timer>(io_);
  asio::co_spawn(io_, _loop(), asio::detached);
}

void LocationEngine::stop_loop() {
  _running = false;
  if (_loop_timer) _loop_timer->cancel();
}

asio::awaitable<void> LocationEngine::_loop() {
  auto timer = _loop_timer;
  auto alive = _alive;
  while (*alive && _running) {
    double sleep_s = _loop_pass();
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(sleep_s)));
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

double LocationEngine::_loop_pass() {
  double started = clock_->monotonic();
  bool update = false;
  bool announce = false;
  {
    std::lock_guard lock(state_mutex);
    double now = started;
    double dt = std::clamp(now - _last_pass, 0.0, 0.5);
    _last_pass = now;
    if (!is_paused) {
      _speed_factor = humanize_jitter ? std::clamp(_speed_factor + random_->uniform(-0.01, 0.01), 0.92, 1.08) : 1.0;
      double speed = speed_kmh * _speed_factor * 1000.0 / 3600.0;
      double step = speed * dt;
      if (mode == "joystick" && joystick_active) {
        auto [dx, dy] = joystick_vector;
        double m = std::min(1.0, std::sqrt(dx * dx + dy * dy));
        if (m > 0) {
          double distance = step * m;
          double ux = dx / m, uy = dy / m;
          // The longitude step is scaled at the latitude just reached.
          current_lat += flat_north_degrees(distance * uy);
          current_lon += flat_east_degrees(distance * ux, current_lat);
          update = true;
        }
      } else if (mode == "routing" && plan) {
        if (_step_plan(step)) {
          update = true;
        } else if (!plan || !_leg) {
          bool ended = !plan;
          if (ended || !_last_tick_notify || now - *_last_tick_notify > 1.0) {
            _last_tick_notify = now;
            announce = true;
          }
        }
      }
    } else if (mode == "routing" && !_leg) {
      _pause_until += dt;  // a paused plan keeps the time left at its stop
    }
  }
  if (update || announce) _notify();
  if (update) _pending_send = true;
  if (_pending_send && !_send_in_flight) {
    _pending_send = false;
    double lat, lon;
    {
      std::lock_guard lock(state_mutex);
      lat = current_lat;
      lon = current_lon;
    }
    _start_send(lat, lon);
  }
  double took = clock_->monotonic() - started;
  return std::max(0.01, kTick - took);
}

void LocationEngine::_start_send(double lat, double lon) {
  _send_in_flight = true;
  asio::co_spawn(io_, _send_task(lat, lon, _alive), asio::detached);
}

asio::awaitable<void> LocationEngine::_send_task(double lat, double lon, std::shared_ptr<bool> alive) {
  co_await _send_to_device(lat, lon);
  if (*alive) _send_in_flight = false;
}

bool LocationEngine::_step_plan(double step_m) {
  std::lock_guard lock(state_mutex);
  if (!plan) return false;
  if (!_leg) {
    if (_fetching_leg || clock_->monotonic() < _pause_until) return false;
    if (plan->kind() == "random") {
      _fetching_leg = true;
      asio::co_spawn(io_, _fetch_leg_async(plan, Point{current_lat, current_lon}), asio::detached);
      return false;
    }
    std::optional<Leg> leg;
    try {
      leg = plan->next_leg({current_lat, current_lon});
    } catch (const std::exception& e) {
      logger.warning("Could not plan the next leg: {}", e.what());
      leg.reset();
    }
    return _apply_leg(leg);
  }

  double remaining = step_m;
  bool moved = false;
  while (remaining > 0 && _leg && static_cast<size_t>(_leg_idx) < _leg->path.size()) {
    const Point target = _leg->path[static_cast<size_t>(_leg_idx)];
    auto [dn, de] = flat_displacement_m({current_lat, current_lon}, target);
    double dist = std::sqrt(dn * dn + de * de);
    if (dist > 0.1) current_heading = heading_deg(de, dn);
    moved = true;
    if (dist <= remaining) {
      current_lat = target.lat;
      current_lon = target.lon;
      remaining -= dist;
      ++_leg_idx;
      if (static_cast<size_t>(_leg_idx) >= _leg->path.size()) {
        Leg done = *_leg;
        _arrive(done);  // what is left of this pass's step is dropped
      }
    } else {
      double fraction = remaining / dist;
      current_lat += (target.lat - current_lat) * fraction;
      current_lon += (target.lon - current_lon) * fraction;
      remaining = 0;
    }
  }
  return moved;
}

bool LocationEngine::_apply_leg(const std::optional<Leg>& leg) {
  std::lock_guard lock(state_mutex);
  _fetching_leg = false;
  if (mode != "routing" || !plan) return false;
  if (!leg) {
    _finish_plan();
    return false;
  }
  leg_engine = leg->engine;
  if (speed_range) speed_kmh = random_->uniform(speed_range->first, speed_range->second);
  if (leg->jump || leg->path.size() < 2) {
    if (!leg->path.empty()) {
      current_lat = leg->path.back().lat;
      current_lon = leg->path.back().lon;
    }
    cooldown_tracker.record_interaction(current_lat, current_lon);
    _arrive(*leg);
    return true;
  }
  _leg = *leg;
  _leg_idx = 1;
  return false;
}

void LocationEngine::_arrive(const Leg& leg) {
  std::lock_guard lock(state_mutex);
  auto [low, high] = leg.pause_after;
  _pause_until = clock_->monotonic() + (high > 0 ? random_->uniform(low, high) : 0.0);
  _last_stop_index = leg.stop_index;
  _leg.reset();
}

// `noted` and `position` are taken when the fetch is decided, so a plan attached before
// this task first runs is never asked on behalf of the old one.
asio::awaitable<void> LocationEngine::_fetch_leg_async(std::shared_ptr<Plan> noted, Point position) {
  std::optional<Leg> leg;
  try {
    auto ask_plan = [&] { return noted->next_leg(position); };
    leg = co_await run_on(plan_workers_, ask_plan);
  } catch (const std::exception& e) {
    logger.warning("Could not plan the next leg: {}", e.what());
    leg.reset();
  }
  bool announce = false;
  {
    std::lock_guard lock(state_mutex);
    if (plan != noted) co_return;  // stopped or replaced meanwhile: the result is dropped
    bool jumped = _apply_leg(leg);
    announce = jumped || !plan;
  }
  if (announce) _notify();
}

void LocationEngine::_finish_plan() {
  std::lock_guard lock(state_mutex);
  _clear_plan();
  mode = "idle";
  route_finished_at = clock_->wall();
}

}  // namespace velorin
