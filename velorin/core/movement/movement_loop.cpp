// The movement loop: about ten passes a second on the engine thread. Distance comes from
// the real time elapsed, each new position goes to the sink (which never makes the loop
// wait), and humanised movement drifts the speed slowly. A leg that
// ends within a pass hands the rest of the pass to the next leg, so short legs run at the
// set speed too.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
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
// Legs started within one pass at most: a plan of legs without length (a route whose
// stops coincide) must not keep a pass going for ever.
constexpr int kMaxLegsPerPass = 100;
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
    // A plan played by its clock keeps to it through a stall; walking moves at most half
    // a second's worth after one.
    const double elapsed = std::max(0.0, now - last_pass_);
    double dt = std::min(elapsed, 0.5);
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
          // The longitude step is scaled at the latitude just reached; past a pole or
          // the antimeridian the position comes back onto the globe.
          const double lat = s.current_lat + flat_north_degrees(distance * uy);
          set_position({lat, s.current_lon + flat_east_degrees(distance * ux, lat)});
          update = true;
        }
      } else if (s.mode == EngineMode::routing && s.plan) {
        Playback* playback = s.plan->playback();
        if (playback ? step_playback(*playback, elapsed, step) : step_plan(step, dt)) {
          update = true;
        } else if (!s.plan || !s.leg || playback) {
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
  if (update) offer_position();
  if (update || announce) notify();
  double took = clock_->monotonic() - started;
  return std::max(0.01, kTick - took);
}

bool LocationEngine::step_plan(double step_m, double dt) {
  State& s = state_;
  if (!s.plan) return false;
  const double now = clock_->monotonic();
  // With the time of the pass known, the distance left at the end of a leg says when the
  // leg ended, and a pause that ends within the pass gives back only the time after it.
  double speed = dt > 0 ? step_m / dt : 0.0;
  double remaining = step_m;
  bool moved = false;
  int legs_started = 0;
  while (s.plan) {
    if (!s.leg) {
      if (s.fetching_leg || now < s.pause_until) return moved;
      if (speed > 0) remaining = std::min(remaining, speed * (now - s.pause_until));
      if (++legs_started > kMaxLegsPerPass) return moved;
      if (s.plan->kind() == "random") {
        s.fetching_leg = true;
        asio::co_spawn(io_, fetch_leg(s.plan, Point{s.current_lat, s.current_lon}), asio::detached);
        return moved;
      }
      std::optional<Leg> leg;
      try {
        leg = s.plan->next_leg({s.current_lat, s.current_lon});
      } catch (const std::exception& e) {
        logger.warning("Could not plan the next leg: {}", e.what());
        leg.reset();
      }
      const double kmh_before = s.speed_kmh;
      if (apply_leg(leg)) return true;  // a jump: one stop per pass
      if (!s.leg) return moved;        // the plan has ended
      if (s.speed_kmh != kmh_before && kmh_before > 0) {  // the new leg's own speed, from a range
        const double ratio = s.speed_kmh / kmh_before;
        remaining *= ratio;
        speed *= ratio;
      }
    }

    while (remaining > 0 && s.leg && static_cast<size_t>(s.leg_idx) < s.leg->path.size()) {
      const Point target = s.leg->path[static_cast<size_t>(s.leg_idx)];
      auto [dn, de] = flat_displacement_m({s.current_lat, s.current_lon}, target);
      double dist = std::sqrt(dn * dn + de * de);
      if (dist > 0.1) s.current_heading = heading_deg(de, dn);
      moved = true;
      if (dist <= remaining) {
        set_position(target);
        remaining -= dist;
        ++s.leg_idx;
        if (static_cast<size_t>(s.leg_idx) >= s.leg->path.size()) {
          Leg done = *s.leg;
          arrive(done, speed > 0 ? now - remaining / speed : now);
        }
      } else {
        // A straight line in degrees, across the antimeridian when that is shorter.
        double fraction = remaining / dist;
        set_position({s.current_lat + (target.lat - s.current_lat) * fraction,
                      s.current_lon + longitude_delta(s.current_lon, target.lon) * fraction});
        remaining = 0;
      }
    }
    if (s.leg || remaining <= 0) return moved;
  }
  return moved;
}

bool LocationEngine::step_playback(Playback& playback, double elapsed_s, double step_m) {
  return take_playback_step(playback.advance(elapsed_s, step_m, state_.speed_kmh / 3.6));
}

bool LocationEngine::take_playback_step(const Playback::Step& step) {
  State& s = state_;
  const Point before{s.current_lat, s.current_lon};
  auto [dn, de] = flat_displacement_m(before, step.position);
  const bool moved = dn != 0.0 || de != 0.0;
  if (!step.jump && std::sqrt(dn * dn + de * de) > 0.1) s.current_heading = heading_deg(de, dn);
  set_position(step.position);
  if (step.jump && moved) cooldown_tracker_->record_interaction(s.current_lat, s.current_lon);
  s.last_stop_index = static_cast<int>(step.point);
  if (step.finished) finish_plan();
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
    if (!leg->path.empty()) set_position(leg->path.back());
    cooldown_tracker_->record_interaction(s.current_lat, s.current_lon);
    arrive(*leg, clock_->monotonic());
    return true;
  }
  s.leg = *leg;
  s.leg_idx = 1;
  return false;
}

void LocationEngine::arrive(const Leg& leg, double at) {
  auto [low, high] = leg.pause_after;
  state_.pause_until = at + (high > 0 ? random_->uniform(low, high) : 0.0);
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
