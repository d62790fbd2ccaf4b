#pragma once
// The Backend owns the objects that do the work and the threads they run on: the engine
// thread "velorin-engine" (an Asio event loop running the movement loop, device sends and
// every task handed over by run() or post()), the pusher "velorin-ui-push" (the newest
// engine status into the page, at most once per 50 ms), the device poller
// "velorin-devices" (every poll interval, and at once when the multiplexer reports a
// device attached or detached), and the worker pools that the engine and the managers
// borrow for blocking calls (created before them, joined after them). Command handlers
// reach it through the Api as an api::Context.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "velorin/api/context.h"
#include "velorin/base/clock.h"
#include "velorin/base/json.h"
#include "velorin/base/mutex.h"
#include "velorin/base/point.h"
#include "velorin/core/companion/sideload_manager.h"
#include "velorin/core/devices/device_manager.h"
#include "velorin/core/devices/simulated_phones.h"
#include "velorin/core/movement/cooldown_tracker.h"
#include "velorin/core/movement/location_engine.h"
#include "velorin/platform/window.h"

namespace velorin {

struct BackendTestAccess;

class Backend final : public api::Context {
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
    // How long a teleport or a stop waits for the chosen phones to answer.
    double phone_wait_s = 25.0;
    // A phone just chosen opens its location service before the first position, so that
    // the window shows whether it is ready (the command line sets it up at its first one).
    bool prepare_chosen_phones = true;
    // Each newly listed device's companion app expiry is read in the background, for the
    // page. The command line reads it only when asked (POST /api/sideload/refresh_expiry).
    bool read_companion_expiry = true;
    // Exports write to the `path` of their request (the command line has no save dialog).
    bool exports_take_a_path = false;
    // The companion app's manager's settings (its devices and clock are the backend's).
    SideloadManager::Options sideload;
    // Where developer images come from (its devices are the backend's).
    DeveloperImages::Options developer_images;
  };

  Backend();
  explicit Backend(Options options);
  // Stops the threads and joins them, the worker pools included, before the objects
  // that borrow them go (the process normally ends without this).
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  LocationEngine& engine() override { return *engine_; }
  CooldownTracker& cooldown() { return cooldown_; }
  DeviceManager& devices() override { return *devices_; }
  SideloadManager& sideload() override { return *sideload_; }
  TrackShelf& tracks() override { return tracks_; }
  DeveloperImages& developer_images() override { return *developer_images_; }
  asio::io_context& loop() { return io_; }

  platform::Window* window() const override { return window_.load(); }
  void set_window(platform::Window* window) { window_.store(window); }
  std::string clipboard_text() const override;
  std::shared_ptr<const SystemProbe> system_probe() const override;
  std::shared_ptr<UrlOpener> url_opener() const override;
  bool exports_take_a_path() const override { return options_.exports_take_a_path; }
  double phone_wait_s() const override { return options_.phone_wait_s; }

  // Sets the start position and starts the engine thread, the loop, the pusher (with the
  // starting status as its first record) and the poller. Called once, before the
  // window's event loop.
  void start();

  // Runs a plain operation on the engine thread without waiting; operations run in
  // posting order.
  void post(std::function<void()> operation) override { asio::post(io_, std::move(operation)); }

  // The active device's record from the last listing, or nullopt.
  std::optional<json> active_device() const override;

  // The engine's status with every phone's choice, readiness and delivery, as the page and
  // the status command read it.
  json status_record() const override;

  // Pushes the named event into the page (no window: nothing happens).
  void push_event(const std::string& name, const json& payload) override;

  // Writes the engine's position into state.json as "last_position". Never throws: gives
  // the sentence for the user when the position could not be saved, nullopt when it was.
  std::optional<std::string> save_last_position() override;

  // When the window closes: save the position, give every phone holding a simulated
  // location its real one back (at most 4 s; a phone that did not take it is owed it and
  // logged), stop the movement loop.
  void shutdown(bool restore_gps = true);

  // Waits until the poller's first round is done (or timeout_s passes); false on time-out.
  bool wait_for_first_device_poll(double timeout_s) EXCLUDES(stop_mutex_);
  // Waits until the first listing has named the phones plugged in (and chosen the only
  // one), before their reads are done, or timeout_s passes.
  void wait_for_phones_named(double timeout_s) EXCLUDES(stop_mutex_);

  bool on_engine_thread() const override { return std::this_thread::get_id() == engine_thread_id_.load(); }

 private:
  friend struct BackendTestAccess;

  asio::io_context& engine_loop() override { return io_; }
  // The engine's listener, and the device manager's: the pusher has something new.
  void state_changed() EXCLUDES(state_mutex_);
  // Loads "last_position" from the state file into the engine (both or neither).
  void load_last_position();
  void push_states() EXCLUDES(state_mutex_);
  void device_poll() EXCLUDES(stop_mutex_);
  // One round of the device poller: list (the manager starts and ends the phones' feeds
  // and gives a phone plugged in again the restore it is owed), and on a changed id list
  // or choice push "devices" and start the companion app's expiry readings.
  void device_poll_round();
  // A device was attached or detached: the poller lists at once.
  void request_device_poll() EXCLUDES(stop_mutex_);

  Options options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  CooldownTracker cooldown_;
  // Lent to the engine and the managers below, which are gone before the pools are.
  asio::thread_pool device_workers_{2};
  TaskThreads plan_workers_;
  // Shared with the phones' feeds, whose threads may outlive a backend on its way out.
  std::shared_ptr<DeveloperImages> developer_images_;
  std::shared_ptr<SimulatedPhones> simulated_phones_;
  std::unique_ptr<DeviceManager> devices_;  // the engine's positions go to it
  std::unique_ptr<LocationEngine> engine_;
  std::unique_ptr<SideloadManager> sideload_;
  TrackShelf tracks_;
  std::atomic<platform::Window*> window_{nullptr};

  Mutex state_mutex_;
  ConditionVariable state_event_;
  bool state_set_ GUARDED_BY(state_mutex_) = false;
  std::atomic<bool> stopping_{false};
  Mutex stop_mutex_;
  ConditionVariable stop_event_;  // wakes the poller's sleep when the backend goes
  bool first_poll_done_ GUARDED_BY(stop_mutex_) = false;
  bool poll_requested_ GUARDED_BY(stop_mutex_) = false;
  // The multiplexer's reports of attached and detached devices; null when it cannot be
  // watched (the list is then only polled). Gone before the poller is joined.
  std::unique_ptr<ios::DeviceWatch> device_watch_;

  std::thread engine_thread_;
  std::atomic<std::thread::id> engine_thread_id_{};
  std::thread pusher_;
  std::thread poller_;
  std::vector<std::string> polled_ids_;     // poller thread only
  std::vector<std::string> polled_chosen_;  // poller thread only
  bool started_ = false;
};

}  // namespace velorin
