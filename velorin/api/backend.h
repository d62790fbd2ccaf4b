#pragma once
// The Backend owns the objects that do the work and the threads they run on: the engine
// thread "velorin-engine" (an Asio event loop running the movement loop, device sends and
// every task handed over by run() or post()), the pusher "velorin-ui-push" (the newest
// engine status into the page, at most once per 50 ms) and the device poller
// "velorin-devices". Command handlers reach it through the Api (backend_of).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "velorin/core/clock.h"
#include "velorin/core/cooldown_tracker.h"
#include "velorin/core/location_engine.h"
#include "velorin/core/point.h"
#include "velorin/json.h"
#include "velorin/platform/window.h"

namespace velorin {

// A wait on the engine thread that ran out of time. Its message is empty, so the
// bridge answers "Internal error: " with nothing after it.
class EngineTimeout : public std::runtime_error {
 public:
  EngineTimeout() : std::runtime_error("") {}
};

class Backend {
 public:
  struct Options {
    const Clock* clock = nullptr;                   // SystemClock when null
    RandomSource* random = nullptr;                 // unseeded when null
    std::shared_ptr<ios::DeviceServices> devices;   // the device layer; null: no devices
    // The computer's rough position at start (the IP look-up); nullopt or (0, 0) when
    // unknown. Null: no look-up, as in tests and the command line.
    std::function<std::optional<Point>()> locate;
    double push_interval_s = 0.05;
    double poll_interval_s = 3.0;
  };

  Backend();
  explicit Backend(Options options);
  // Stops the threads and joins them (the process normally ends without this).
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  LocationEngine& engine() { return *engine_; }
  CooldownTracker& cooldown() { return cooldown_; }
  asio::io_context& loop() { return io_; }

  platform::Window* window() const { return window_.load(); }
  void set_window(platform::Window* window) { window_.store(window); }

  // Sets the start position and starts the engine thread, the loop, the pusher and the
  // poller. Called once, before the window's event loop.
  void start();

  // Hands a task to the engine thread and waits at most timeout_s for its result (or its
  // failure). On time-out throws EngineTimeout; the task goes on running. Never call it
  // on the engine thread.
  template <typename T>
  T run(asio::awaitable<T> task, double timeout_s = 30.0) {
    check_not_engine_thread();
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::duration<double>(timeout_s)) != std::future_status::ready) throw EngineTimeout();
    return future.get();
  }

  // Runs a plain operation on the engine thread without waiting; operations run in
  // posting order.
  void post(std::function<void()> operation) { asio::post(io_, std::move(operation)); }

  // The active device's record from the last listing, or nullopt.
  std::optional<json> active_device() const;

  // Pushes the named event into the page (no window: nothing happens).
  void push_event(const std::string& name, const json& payload);

  // Writes the engine's position into state.json as "last_position"; never fails.
  void save_last_position();

  // When the window closes: save the position, restore the device's real location when
  // the engine is not idle (at most 4 s), stop the movement loop.
  void shutdown(bool restore_gps = true);

  // The engine's listener: keeps the newest status and wakes the pusher.
  void _on_state(const json& state);

  // Loads "last_position" from the state file into the engine (both or neither).
  void _load_last_position();

  bool on_engine_thread() const { return std::this_thread::get_id() == engine_thread_id_.load(); }

 private:
  void check_not_engine_thread() const;
  void _push_states();

  Options options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  CooldownTracker cooldown_;
  std::unique_ptr<LocationEngine> engine_;
  std::atomic<platform::Window*> window_{nullptr};

  std::mutex state_mutex_;
  std::condition_variable state_event_;
  std::optional<json> latest_state_;
  bool state_set_ = false;
  std::atomic<bool> stopping_{false};

  std::thread engine_thread_;
  std::atomic<std::thread::id> engine_thread_id_{};
  std::thread pusher_;
  bool started_ = false;
};

}  // namespace velorin
