#pragma once
// How tests reach the insides of the engine, the device manager and the backend: each
// class names its access struct a friend, and only tests define it.
#include <memory>
#include <optional>
#include <string>

#include "velorin/app/backend.h"
#include "velorin/core/devices/device_manager.h"
#include "velorin/core/movement/location_engine.h"

namespace velorin {

struct LocationEngineTestAccess {
  using State = LocationEngine::State;

  // The engine's state, read and written as the engine thread does (the tests are that
  // thread).
  static State& state(LocationEngine& engine) NO_THREAD_SAFETY_ANALYSIS { return engine.state_; }

  // The same under the engine's lock, for tests where other threads read the engine.
  static void place_at(LocationEngine& engine, double lat, double lon) {
    MutexLock lock(engine.mutex_);
    engine.state_.current_lat = lat;
    engine.state_.current_lon = lon;
  }
  static void set_mode(LocationEngine& engine, EngineMode mode) {
    MutexLock lock(engine.mutex_);
    engine.state_.mode = mode;
  }
  static std::shared_ptr<Plan> plan(LocationEngine& engine) {
    MutexLock lock(engine.mutex_);
    return engine.state_.plan;
  }

  // One pass of the movement loop, as the loop task makes it.
  static double loop_pass(LocationEngine& engine) { return engine.loop_pass(); }
  static bool step_plan(LocationEngine& engine, double step_m) {
    MutexLock lock(engine.mutex_);
    return engine.step_plan(step_m);
  }
  static bool apply_leg(LocationEngine& engine, const std::optional<Leg>& leg) {
    MutexLock lock(engine.mutex_);
    return engine.apply_leg(leg);
  }
};

struct BackendTestAccess {
  // Something new for the pusher, as the engine's listener tells it.
  static void state_changed(Backend& backend) { backend.state_changed(); }
};

}  // namespace velorin
