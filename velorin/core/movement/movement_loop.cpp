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
  if (running_) return;
  running_ = true;
  last_pass_ = clock_->monotonic();
  speed_factor_ = 1.0;
  loop_timer_ = std::make_shared<asio::steady_timer>(io_);
  asio::co_spawn(io_, loop(), asio::detached);
}

void LocationEngine::stop_loop() {
  running_ = false;
  if (loop_timer_) loop_timer_->cancel();
}

asio::awaitable<void> LocationEngine::loop() {
  auto timer = loop_timer_;
  auto alive = alive_;
  while (*alive && running_) {
    double sleep_s = loop_pass();
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(sleep_s)));
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

double LocationEngine::loop_pass() {
  double started = clock_->monotonic();
  bool update = false;
  bool announce = false;
  {
    MutexLock lock(mutex_);
    State& s = state_;
    double now = started;
    double dt = std::clamp(now - last_pass_, 0.0, 0.5);
    last_pass_ = now;
    if (!s.is_paused) {
      speed_factor_ = s.humanize_jitter ? std::clamp(speed_factor_ + random_->uniform(-0.01, 0.01), 0.92, 1.08) : 1.0;
      double speed = s.speed_kmh * speed_factor_ * 1000.0 / 3600.0;
      double step = speed * dt;
      if (s.mode == EngineMode::joystick && s.joystick_active) {
        auto [dx, dy] = s.joystick_vector;
        double m = std::min(1.0, std::sqrt(dx * dx + dy * dy));
        if (m > 0) {
          double distance = step * m;
          double ux = dx / m, uy = dy / m;
          // The longitude step is scaled at the latitude just reached.
          s.current_lat += flat_north_degrees(distance * uy);
          s.current_lon += flat_east_degrees(distance * ux, s.current_lat);
          update = true;
        }
      } else if (s.mode == EngineMode::routing && s.plan) {
        if (step_plan(step)) {
          update = true;
        } else if (!s.plan || !s.leg) {
          bool ended = !s.plan;
          if (ended || !last_tick_notify_ || now - *last_tick_notify_ > 1.0) {
            last_tick_notify_ = now;
            announce = true;
          }
        }
      }
    } else if (s.mode == EngineMode::routing && !s.leg) {
      s.pause_until += dt;  // a paused plan keeps the time left at its stop
    }
  }
  if (update || announce) notify();
  if (update) pending_send_ = true;
  if (pending_send_ && !send_in_flight_) {
    pending_send_ = false;
    const Point at = position();
    start_send(at.lat, at.lon);
  }
  double took = clock_->monotonic() - started;
  return std::max(0.01, kTick - took);
}

void LocationEngine::start_send(double lat, double lon) {
  send_in_flight_ = true;
  asio::co_spawn(io_, send_task(lat, lon, alive_), asio::detached);
}

asio::awaitable<void> LocationEngine::send_task(double lat, double lon, std::shared_ptr<bool> alive) {
  co_await send_to_device(lat, lon);
  if (*alive) send_in_flight_ = false;
}

bool LocationEngine::step_plan(double step_m) {
  State& s = state_;
  if (!s.plan) return false;
  if (!s.leg) {
    if (s.fetching_leg || clock_->monotonic() < s.pause_until) return false;
    if (s.plan->kind() == "random") {
      s.fetching_leg = true;
      asio::co_spawn(io_, fetch_leg(s.plan, Point{s.current_lat, s.current_lon}), asio::detached);
      return false;
    }
    std::optional<Leg> leg;
    try {
      leg = s.plan->next_leg({s.current_lat, s.current_lon});
    } catch (const std::exception& e) {
      logger.warning("Could not plan the next leg: {}", e.what());
      leg.reset();
    }
    return apply_leg(leg);
  }

  double remaining = step_m;
  bool moved = false;
  while (remaining > 0 && s.leg && static_cast<size_t>(s.leg_idx) < s.leg->path.size()) {
    const Point target = s.leg->path[static_cast<size_t>(s.leg_idx)];
    auto [dn, de] = flat_displacement_m({s.current_lat, s.current_lon}, target);
    double dist = std::sqrt(dn * dn + de * de);
    if (dist > 0.1) s.current_heading = heading_deg(de, dn);
    moved = true;
    if (dist <= remaining) {
      s.current_lat = target.lat;
      s.current_lon = target.lon;
      remaining -= dist;
      ++s.leg_idx;
      if (static_cast<size_t>(s.leg_idx) >= s.leg->path.size()) {
        Leg done = *s.leg;
        arrive(done);  // what is left of this pass's step is dropped
      }
    } else {
      double fraction = remaining / dist;
      s.current_lat += (target.lat - s.current_lat) * fraction;
      s.current_lon += (target.lon - s.current_lon) * fraction;
      remaining = 0;
    }
  }
  return moved;
}

bool LocationEngine::apply_leg(const std::optional<Leg>& leg) {
  State& s = state_;
  s.fetching_leg = false;
  if (s.mode != EngineMode::routing || !s.plan) return false;
  if (!leg) {
    finish_plan();
    return false;
  }
  s.leg_engine = leg->engine;
  if (s.speed_range) s.speed_kmh = random_->uniform(s.speed_range->first, s.speed_range->second);
  if (leg->jump || leg->path.size() < 2) {
    if (!leg->path.empty()) {
      s.current_lat = leg->path.back().lat;
      s.current_lon = leg->path.back().lon;
    }
    cooldown_tracker_->record_interaction(s.current_lat, s.current_lon);
    arrive(*leg);
    return true;
  }
  s.leg = *leg;
  s.leg_idx = 1;
  return false;
}

void LocationEngine::arrive(const Leg& leg) {
  auto [low, high] = leg.pause_after;
  state_.pause_until = clock_->monotonic() + (high > 0 ? random_->uniform(low, high) : 0.0);
  state_.last_stop_index = leg.stop_index;
  state_.leg.reset();
}

// `noted` and `position` are taken when the fetch is decided, so a plan attached before
// this task first runs is never asked on behalf of the old one.
asio::awaitable<void> LocationEngine::fetch_leg(std::shared_ptr<Plan> noted, Point position) {
  std::optional<Leg> leg;
  try {
    auto ask_plan = [&] { return noted->next_leg(position); };
    leg = co_await run_on(workers_.plans, ask_plan);
  } catch (const std::exception& e) {
    logger.warning("Could not plan the next leg: {}", e.what());
    leg.reset();
  }
  bool announce = false;
  {
    MutexLock lock(mutex_);
    if (state_.plan != noted) co_return;  // stopped or replaced meanwhile: the result is dropped
    bool jumped = apply_leg(leg);
    announce = jumped || !state_.plan;
  }
  if (announce) notify();
}

void LocationEngine::finish_plan() {
  clear_plan();
  state_.mode = EngineMode::idle;
  state_.route_finished_at = clock_->wall();
}

}  // namespace velorin
