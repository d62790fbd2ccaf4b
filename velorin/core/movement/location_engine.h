#pragma once
// The simulated position and everything that decides how it moves: the mode, the speed
// and its range, humanised movement, the plan being run and the leg being walked, the
// joystick and the pause flag. The engine produces positions and knows no phone: each
// position goes to a PositionSink (the device manager), which hands it to the phones the
// user chose without ever making the engine wait.
//
// Thread rules: the engine belongs to the thread that runs its io_context (the engine
// thread). Every change of its state happens there, under its mutex, so other threads
// may read a consistent snapshot with get_status() (or one value with position(), mode()
// or speed_kmh()). Listeners are called on the engine thread with the new snapshot and
// must return quickly without calling back into the engine.
//
// Movement loop: movement_loop.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "velorin/base/clock.h"
#include "velorin/base/mutex.h"
#include "velorin/base/point.h"
#include "velorin/base/random_source.h"
#include "velorin/base/task_threads.h"
#include "velorin/core/movement/cooldown_tracker.h"
#include "velorin/core/movement/engine_status.h"
#include "velorin/core/movement/journey.h"
#include "velorin/core/movement/plans/plan.h"
#include "velorin/core/movement/position_sink.h"

namespace velorin {

struct LocationEngineTestAccess;

class LocationEngine {
 public:
  using Listener = std::function<void(const EngineStatus& status)>;
  using ListenerHandle = std::shared_ptr<const Listener>;

  // Worker pools lent by the engine's owner, which keeps them running until the engine is
  // gone and joins them afterwards.
  struct Workers {
    // A random walk's next leg, each fetch on a thread of its own: a new plan never waits
    // behind the routing call of a plan that was dropped.
    TaskThreads& plans;
  };

  struct Options {
    const Clock* clock = nullptr;    // SystemClock when null
    RandomSource* random = nullptr;  // an unseeded StdRandom when null
    // Where each new position goes (outlives the engine); null: nowhere (preview).
    PositionSink* sink = nullptr;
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
  // Positions outside the valid ranges are taken as on a sphere (normalize_position). The
  // position goes to the sink at once; the result numbers it, so that the caller can wait
  // for the phones to take it (DeviceManager::wait_for_delivery).
  asio::awaitable<TeleportResult> teleport(double lat, double lon);
  void start_plan(std::shared_ptr<Plan> plan, std::optional<Point> start_at = std::nullopt,
                  std::optional<std::pair<double, double>> speed_range = std::nullopt) EXCLUDES(mutex_);
  void set_speed_range(std::optional<std::pair<double, double>> range) EXCLUDES(mutex_);
  void skip_pause() EXCLUDES(mutex_);
  void pause_route() EXCLUDES(mutex_);
  // Pauses or resumes the plan (pause_route toggles); false when no plan runs.
  bool set_plan_paused(bool paused) EXCLUDES(mutex_);
  // A plan played by its clock (a track): moves it to a moment of its lap, or to a point
  // by its index, and sends the position at once; a paused plan stays paused. False when
  // no such plan runs.
  bool seek_playback(double moment_s, std::optional<std::size_t> point = std::nullopt) EXCLUDES(mutex_);
  // Its speed-up, clamped by the plan; false when no such plan runs.
  bool set_playback_speedup(double speedup) EXCLUDES(mutex_);
  void stop_route() EXCLUDES(mutex_);
  void set_joystick_vector(double dx, double dy) EXCLUDES(mutex_);
  void set_speed(double speed_kmh) EXCLUDES(mutex_);
  void set_humanize(bool enabled) EXCLUDES(mutex_);
  // Ends every movement (a plan, the joystick): the engine turns idle and produces no
  // position after this until the next command. The phones' real locations are the device
  // manager's to restore.
  asio::awaitable<void> stop_all_movement();
  // Gives an idle engine a position without announcing or sending it: the start
  // position, or the computer's rough position. Returns false and changes nothing when
  // the engine is not idle or the position is not a valid one. The engine thread, or its
  // owner before the loop starts.
  bool set_idle_position(double lat, double lon) EXCLUDES(mutex_);

  // The number of the newest position produced (engine thread).
  std::uint64_t newest_seq() const { return seq_; }

  // Every position produced since the engine started, with its time; any thread.
  const Journey& journey() const { return journey_; }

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
  };

  EngineStatus status_locked() const REQUIRES(mutex_);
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
  // Moves a plan played by its clock by `elapsed_s` of real time (or `step_m` metres at
  // the set speed); true when the position changed.
  bool step_playback(Playback& playback, double elapsed_s, double step_m) REQUIRES(mutex_);
  // Takes the position a playback answered: the heading, a jump for the cooldown, the
  // point reached, and the end of the plan.
  bool take_playback_step(const Playback::Step& step) REQUIRES(mutex_);
  bool apply_leg(const std::optional<Leg>& leg) REQUIRES(mutex_);
  // The leg ended at monotonic time `at`: its pause starts then.
  void arrive(const Leg& leg, double at) REQUIRES(mutex_);
  void set_position(const Point& p) REQUIRES(mutex_);
  void finish_plan() REQUIRES(mutex_);
  asio::awaitable<void> fetch_leg(std::shared_ptr<Plan> noted, Point position);
  // Numbers the current position and hands it to the sink (engine thread).
  std::uint64_t offer_position() EXCLUDES(mutex_);

  asio::io_context& io_;
  const Clock* const clock_;
  std::unique_ptr<RandomSource> own_random_;
  RandomSource* random_;
  PositionSink* const sink_;
  Workers workers_;

  mutable Mutex mutex_;
  CooldownTracker* const cooldown_tracker_ PT_GUARDED_BY(mutex_);
  State state_ GUARDED_BY(mutex_);
  std::vector<ListenerHandle> listeners_ GUARDED_BY(mutex_);

  // Engine thread only: the loop and the positions' numbers.
  std::shared_ptr<asio::steady_timer> loop_timer_;
  bool running_ = false;
  double last_pass_ = 0.0;
  double speed_factor_ = 1.0;
  std::optional<double> last_tick_notify_;
  std::uint64_t seq_ = 0;
  Journey journey_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velorin
