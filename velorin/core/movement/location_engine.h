#pragma once
// The simulated position and everything that decides how it moves: the mode, the speed
// and its range, humanised movement, the plan being run and the leg being walked, the
// joystick, the pause flag, and the open location simulation on the active device.
//
// Thread rules: the engine belongs to the thread that runs its io_context (the engine
// thread). Every change of its state happens there, under its mutex, so other threads
// may read a consistent snapshot with get_status() (or one value with position(), mode()
// or speed_kmh()). Listeners are called on the engine thread with the new snapshot and
// must return quickly without calling back into the engine.
//
// The device that receives positions is the device manager's choice (DeviceSelection);
// the engine asks for it and keeps no copy.
//
// Movement loop: movement_loop.cpp. Device transport: device_transport.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "velorin/base/clock.h"
#include "velorin/base/mutex.h"
#include "velorin/base/point.h"
#include "velorin/base/random_source.h"
#include "velorin/base/task_threads.h"
#include "velorin/core/movement/async_mutex.h"
#include "velorin/core/movement/cooldown_tracker.h"
#include "velorin/core/movement/engine_status.h"
#include "velorin/core/movement/plan.h"
#include "velorin/ios/device_services.h"

namespace velorin {

class DeviceSelection;
class DeveloperImages;
class SimulatedPhones;
struct LocationEngineTestAccess;

class LocationEngine {
 public:
  using Listener = std::function<void(const EngineStatus& status)>;
  using ListenerHandle = std::shared_ptr<const Listener>;

  // Worker pools lent by the engine's owner, which keeps them running until the engine is
  // gone and joins them afterwards.
  struct Workers {
    asio::thread_pool& devices;  // blocking device calls (offload.h), never on the engine loop
    // A random walk's next leg, each fetch on a thread of its own: a new plan never waits
    // behind the routing call of a plan that was dropped.
    TaskThreads& plans;
  };

  struct Options {
    const Clock* clock = nullptr;                  // SystemClock when null
    RandomSource* random = nullptr;                // an unseeded StdRandom when null
    std::shared_ptr<ios::DeviceServices> devices;  // null: preview only, nothing is sent
    // Which device receives positions (the device manager, which outlives the engine);
    // null: none ever does.
    const DeviceSelection* selection = nullptr;
    // Mounts the developer disk image on a device that offers no location service
    // (outlives the engine); null: such a device is only reported.
    DeveloperImages* developer_images = nullptr;
    // The phones holding a location this program set and those owed a restore (outlives
    // the engine); null: nothing is remembered.
    SimulatedPhones* simulated = nullptr;
  };

  LocationEngine(asio::io_context& io, CooldownTracker& cooldown_tracker, Workers workers);
  LocationEngine(asio::io_context& io, CooldownTracker& cooldown_tracker, Workers workers, Options options);
  ~LocationEngine();
  LocationEngine(const LocationEngine&) = delete;
  LocationEngine& operator=(const LocationEngine&) = delete;

  // Movement loop (engine thread).
  void start_loop();
  void stop_loop();

  // Listeners; any thread.
  ListenerHandle add_listener(Listener callback) EXCLUDES(mutex_);
  void add_listener(const ListenerHandle& callback) EXCLUDES(mutex_);
  void remove_listener(const ListenerHandle& callback) EXCLUDES(mutex_);

  // Reads; any thread.
  EngineStatus get_status() const EXCLUDES(mutex_);
  Point position() const EXCLUDES(mutex_);
  EngineMode mode() const EXCLUDES(mutex_);
  double speed_kmh() const EXCLUDES(mutex_);
  // Where the last jump landed, from which the cooldown of the next one is measured;
  // none before the first jump.
  std::optional<Point> cooldown_reference() const EXCLUDES(mutex_);

  // Commands (engine thread).
  // The device manager's choice changed to `device_id`: an open location simulation on
  // any other device is released. Nothing is sent and nobody is notified.
  void set_active_device(const std::optional<std::string>& device_id) EXCLUDES(mutex_);
  // Positions outside the valid ranges are taken as on a sphere (normalize_position).
  asio::awaitable<TeleportResult> teleport(double lat, double lon);
  void start_plan(std::shared_ptr<Plan> plan, std::optional<Point> start_at = std::nullopt,
                  std::optional<std::pair<double, double>> speed_range = std::nullopt) EXCLUDES(mutex_);
  void set_speed_range(std::optional<std::pair<double, double>> range) EXCLUDES(mutex_);
  void skip_pause() EXCLUDES(mutex_);
  void pause_route() EXCLUDES(mutex_);
  void stop_route() EXCLUDES(mutex_);
  void set_joystick_vector(double dx, double dy) EXCLUDES(mutex_);
  void set_speed(double speed_kmh) EXCLUDES(mutex_);
  void set_humanize(bool enabled) EXCLUDES(mutex_);
  // Ends any movement and clears the simulated location on the active device, over the
  // open connection or, when there is none or it has gone, over a new one, and on every
  // other plugged-in phone still showing a location this program set. A phone that is
  // unplugged, or could not take the clear, is owed it (SimulatedPhones). A send under way
  // ends before the clear and nothing follows it. Says whether the devices got it.
  asio::awaitable<RestoreResult> restore_device_gps();
  // Clears a phone owed its real location, now plugged in again; true when it took the
  // clear. Nothing is sent when it owes nothing, or when it is the active device and
  // something moves (it takes the new positions instead).
  asio::awaitable<bool> pay_owed_restore(std::string udid);
  // The device's readiness is no longer known (its image was mounted from outside the
  // transport); listeners are notified.
  void forget_device_readiness(const std::string& udid) EXCLUDES(mutex_);
  // Gives an idle engine a position without announcing or sending it: the start
  // position, or the computer's rough position. Returns false and changes nothing when
  // the engine is not idle or the position is not a valid one. The engine thread, or its
  // owner before the loop starts.
  bool set_idle_position(double lat, double lon) EXCLUDES(mutex_);

  // A send started by the loop is still running (engine thread).
  bool send_in_flight() const { return send_in_flight_; }

 private:
  friend struct LocationEngineTestAccess;

  // Everything other threads may read, changed on the engine thread only.
  struct State {
    double current_lat = 37.774929;
    double current_lon = -122.419416;
    double current_heading = 0.0;
    double speed_kmh = 3.6;
    bool humanize_jitter = true;
    EngineMode mode = EngineMode::idle;
    bool is_paused = false;
    std::shared_ptr<Plan> plan;
    std::optional<Leg> leg;  // the leg being walked; none between legs
    int leg_idx = 0;         // the next vertex of the leg's path to reach
    double pause_until = 0.0;
    bool fetching_leg = false;
    std::optional<int> last_stop_index;
    std::optional<std::pair<double, double>> speed_range;
    std::optional<double> route_finished_at;
    std::string leg_engine;
    bool joystick_active = false;
    std::pair<double, double> joystick_vector{0.0, 0.0};
    // The open location simulation on a device, shared with a send that is using it so
    // that releasing it never pulls it from under that send.
    std::shared_ptr<ios::LocationSimulation> location;
    // What the last set-up found on a device (its UDID and readiness).
    std::optional<std::pair<std::string, DeviceReadiness>> readiness;
  };

  std::optional<std::string> selected_device() const;
  EngineStatus status_locked(const std::optional<std::string>& device) const REQUIRES(mutex_);
  void notify() EXCLUDES(mutex_);
  void clear_plan() REQUIRES(mutex_);

  // Movement loop (movement_loop.cpp).
  asio::awaitable<void> loop();
  // One pass of the loop; returns the time to sleep before the next one.
  double loop_pass() EXCLUDES(mutex_);
  // Walks the plan by step_m metres, the distance of the last dt seconds (0: unknown, as
  // in tests that step by distance alone); a leg that ends on the way hands what is left
  // to the next one.
  bool step_plan(double step_m, double dt = 0.0) REQUIRES(mutex_);
  bool apply_leg(const std::optional<Leg>& leg) REQUIRES(mutex_);
  // The leg ended at monotonic time `at`: its pause starts then.
  void arrive(const Leg& leg, double at) REQUIRES(mutex_);
  void set_position(const Point& p) REQUIRES(mutex_);
  void finish_plan() REQUIRES(mutex_);
  asio::awaitable<void> fetch_leg(std::shared_ptr<Plan> noted, Point position);
  void start_send(double lat, double lon);
  asio::awaitable<void> send_task(double lat, double lon, std::shared_ptr<bool> alive);

  // Device transport (device_transport.cpp).
  // How the send went, for `note` when it is given: why it did not reach the device, or
  // whether the device acknowledged it.
  asio::awaitable<bool> send_to_device(double lat, double lon, DeliveryNote* note = nullptr);
  asio::awaitable<bool> send_to_device_locked(double lat, double lon, DeliveryNote* note = nullptr);
  void note_readiness(const std::string& udid, DeviceReadiness readiness) EXCLUDES(mutex_);
  // A send that failed: the set-up is dropped and the device's readiness and `note` say
  // why. Returns false, the send's outcome.
  bool failed_send(const std::string& udid, const ios::DeviceError& e, DeliveryNote* note) EXCLUDES(mutex_);
  // Clears one device's simulated location, for a caller that holds send_lock_.
  asio::awaitable<RestoreResult> clear_device_locked(std::string udid);
  // Drops the engine's reference to the open location simulation, if it is still
  // `expected` (any when null).
  void release_location(const std::shared_ptr<ios::LocationSimulation>& expected = nullptr) EXCLUDES(mutex_);

  asio::io_context& io_;
  const Clock* const clock_;
  std::unique_ptr<RandomSource> own_random_;
  RandomSource* random_;
  const std::shared_ptr<ios::DeviceServices> devices_;
  const DeviceSelection* const selection_;
  DeveloperImages* const developer_images_;
  SimulatedPhones* const simulated_;
  Workers workers_;

  mutable Mutex mutex_;
  CooldownTracker* const cooldown_tracker_ PT_GUARDED_BY(mutex_);
  State state_ GUARDED_BY(mutex_);
  std::vector<ListenerHandle> listeners_ GUARDED_BY(mutex_);

  // Engine thread only: the loop and the send in flight.
  AsyncMutex send_lock_;  // one device send at a time
  std::shared_ptr<asio::steady_timer> loop_timer_;
  bool running_ = false;
  double last_pass_ = 0.0;
  double speed_factor_ = 1.0;
  std::optional<double> last_tick_notify_;
  bool send_in_flight_ = false;
  bool pending_send_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velorin
