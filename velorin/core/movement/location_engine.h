#pragma once
// The simulated position and everything that decides how it moves: the mode, the speed
// and its range, humanised movement, the plan being run and the leg being walked, the
// joystick, the pause flag and the device that receives the positions.
//
// Thread rules: the engine belongs to the thread that runs its io_context (the engine
// thread). Every change of its fields happens there, under state_mutex, so other threads
// may read a consistent status with get_status() or take state_mutex themselves to read
// a few fields together. Listeners are called on the engine thread and must return
// quickly without calling back into the engine.
//
// Movement loop: movement_loop.cpp. Device transport: device_transport.cpp.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "velorin/core/movement/async_mutex.h"
#include "velorin/base/clock.h"
#include "velorin/core/movement/cooldown_tracker.h"
#include "velorin/core/movement/plan.h"
#include "velorin/base/random_source.h"
#include "velorin/ios/device_services.h"
#include "velorin/base/json.h"

namespace velorin {

class LocationEngine {
 public:
  using Listener = std::function<void(const json& status)>;
  using ListenerHandle = std::shared_ptr<const Listener>;

  struct Options {
    const Clock* clock = nullptr;              // SystemClock when null
    RandomSource* random = nullptr;            // an unseeded StdRandom when null
    std::shared_ptr<ios::DeviceServices> devices;  // null: preview only, nothing is sent
  };

  LocationEngine(asio::io_context& io, CooldownTracker& cooldown_tracker);
  LocationEngine(asio::io_context& io, CooldownTracker& cooldown_tracker, Options options);
  ~LocationEngine();
  LocationEngine(const LocationEngine&) = delete;
  LocationEngine& operator=(const LocationEngine&) = delete;

  // Movement loop (engine thread).
  void start_loop();
  void stop_loop();

  // Listeners; any thread.
  ListenerHandle add_listener(Listener callback);
  void add_listener(const ListenerHandle& callback);
  void remove_listener(const ListenerHandle& callback);

  // The EngineStatus record; any thread.
  json get_status() const;

  // Commands (engine thread).
  void set_active_device(const std::optional<std::string>& device_id);
  asio::awaitable<json> teleport(double lat, double lon);
  void start_plan(std::shared_ptr<Plan> plan, std::optional<Point> start_at = std::nullopt,
                  std::optional<std::pair<double, double>> speed_range = std::nullopt);
  void set_speed_range(std::optional<std::pair<double, double>> range);
  void skip_pause();
  void pause_route();
  void stop_route();
  void set_joystick_vector(double dx, double dy);
  void set_speed(double speed_kmh);
  void set_humanize(bool enabled);
  asio::awaitable<void> restore_device_gps();

  // Device transport (engine thread).
  asio::awaitable<bool> _send_to_device(double lat, double lon);
  asio::awaitable<bool> _send_to_device_locked(double lat, double lon);
  void _cleanup_connections();
  // Blocking device calls run on these workers (see offload.h), never on the engine loop.
  asio::thread_pool& device_workers() { return device_workers_; }
  const std::shared_ptr<ios::DeviceServices>& device_services() const { return devices_; }

  // One pass of the movement loop; returns the time to sleep before the next one.
  // The loop task calls it; tests call it directly with a manual clock.
  double _loop_pass();

  // Plan stepping (engine thread).
  bool _step_plan(double step_m);
  bool _apply_leg(const std::optional<Leg>& leg);
  void _arrive(const Leg& leg);
  void _finish_plan();
  void _clear_plan();

  // A send started by the loop is still running.
  bool send_in_flight() const { return _send_in_flight; }
  asio::io_context& io() { return io_; }
  const Clock& clock() const { return *clock_; }

  // ---- State (written on the engine thread under state_mutex) ----
  mutable std::recursive_mutex state_mutex;
  CooldownTracker& cooldown_tracker;
  double current_lat = 37.774929;
  double current_lon = -122.419416;
  double current_heading = 0.0;
  double speed_kmh = 3.6;
  bool humanize_jitter = true;
  std::string mode = "idle";
  bool is_paused = false;
  std::optional<std::string> active_device_id;
  std::shared_ptr<Plan> plan;
  std::optional<Leg> _leg;
  int _leg_idx = 0;
  double _pause_until = 0.0;
  bool _fetching_leg = false;
  std::optional<int> _last_stop_index;
  std::optional<std::pair<double, double>> speed_range;
  std::optional<double> route_finished_at;
  std::string leg_engine;
  bool joystick_active = false;
  std::pair<double, double> joystick_vector{0.0, 0.0};
  std::vector<ListenerHandle> listeners;
  bool _running = false;
  std::optional<double> _last_tick_notify;

  // Device transport: the open connections to the active device, shared with a send in
  // progress so that releasing them never pulls them from under it.
  AsyncMutex _send_lock;
  std::shared_ptr<ios::LocationSimulation> _ios_service;
  std::shared_ptr<ios::RsdTunnel> _rsd;
  std::shared_ptr<ios::DvtService> _dvt_ctx;
  std::shared_ptr<ios::DvtService> _dvt;
  std::shared_ptr<ios::LocationSimulation> _loc_sim_ctx;
  std::shared_ptr<ios::LocationSimulation> _loc_sim;

 private:
  json _status_locked() const;  // caller holds state_mutex
  void _notify();
  asio::awaitable<void> _fetch_leg_async(std::shared_ptr<Plan> noted, Point position);
  asio::awaitable<void> _loop();
  void _start_send(double lat, double lon);
  asio::awaitable<void> _send_task(double lat, double lon, std::shared_ptr<bool> alive);

  asio::io_context& io_;
  const Clock* clock_;

  std::unique_ptr<RandomSource> own_random_;
  RandomSource* random_;
  std::shared_ptr<ios::DeviceServices> devices_;
  asio::thread_pool device_workers_{2};
  asio::thread_pool plan_workers_{1};

  // Movement loop values.
  std::shared_ptr<asio::steady_timer> _loop_timer;
  double _last_pass = 0.0;
  double _speed_factor = 1.0;
  bool _send_in_flight = false;
  bool _pending_send = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace velorin
