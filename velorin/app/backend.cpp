#include "velorin/app/backend.h"

#include <pthread.h>

#include <asio/detached.hpp>

#include "velorin/api/status_json.h"
#include "velorin/base/file_io.h"
#include "velorin/base/json_values.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/state_file.h"
#include "velorin/platform/clipboard.h"
#include "velorin/platform/program_launcher.h"
#include "velorin/platform/system_places.h"
#include "velorin/platform/system_probe.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.api");

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string push_json(const json& value) { return to_json_text(value, {.indent = -1, .ensure_ascii = true}); }

}  // namespace

Backend::Backend() : Backend(Options{}) {}

Backend::Backend(Options options)
    : options_(std::move(options)), work_(asio::make_work_guard(io_)), cooldown_(options_.clock ? *options_.clock : SystemClock::instance()) {
  DeveloperImages::Options image_options = options_.developer_images;
  image_options.devices = options_.devices;
  developer_images_ = std::make_shared<DeveloperImages>(std::move(image_options));
  simulated_phones_ = std::make_shared<SimulatedPhones>();
  DeviceManager::Options device_options;
  device_options.services = options_.devices;
  device_options.images = developer_images_;
  device_options.simulated = simulated_phones_;
  device_options.clock = options_.clock;
  device_options.prepare_chosen = options_.prepare_chosen_phones;
  device_options.changed = [this] { state_changed(); };
  devices_ = std::make_unique<DeviceManager>(std::move(device_options), device_workers_);
  LocationEngine::Options engine_options;
  engine_options.clock = options_.clock;
  engine_options.random = options_.random;
  engine_options.sink = devices_.get();
  engine_ = std::make_unique<LocationEngine>(io_, cooldown_, LocationEngine::Workers{plan_workers_}, engine_options);
  SideloadManager::Options sideload_options = options_.sideload;
  sideload_options.devices = options_.devices;
  sideload_options.clock = options_.clock;
  if (!sideload_options.launcher) sideload_options.launcher = platform::system_program_launcher();
  // Sideloadly's places and Apple's lockdown folder where the system names them itself.
  if (!sideload_options.program_files_dirs) sideload_options.program_files_dirs = platform::program_files_dirs();
  if (!sideload_options.lockdown_dir) sideload_options.lockdown_dir = platform::lockdown_dir();
  sideload_ = std::make_unique<SideloadManager>(device_workers_, std::move(sideload_options));
  engine_->add_listener([this](const EngineStatus&) { state_changed(); });
}

Backend::~Backend() {
  {
    MutexLock state_lock(state_mutex_);
    MutexLock stop_lock(stop_mutex_);
    stopping_ = true;
  }
  state_event_.notify_all();
  stop_event_.notify_all();
  // Only once the poller is told to stop: a watch reports every device as gone when it
  // stops, and a listing started for that would hold up the exit.
  device_watch_.reset();  // no report reaches a backend on its way out
  if (pusher_.joinable()) pusher_.join();
  if (poller_.joinable()) poller_.join();
  // The phones' feeds end (a feed still waiting on a phone ends on its own, holding only
  // what it shares).
  devices_->close();
  if (engine_thread_.joinable()) {
    // Tasks still under way (a send or a listing waiting on a phone, one a command gave
    // up waiting for) run to their end on the engine thread rather than being dropped
    // with the loop: a dropped task's frame would be freed after the engine it points
    // into. Each device call has a limit of its own, so this ends.
    asio::post(io_, [this] { engine_->stop_loop(); });
    work_.reset();
    engine_thread_.join();
  }
  // A blocking call still under way finishes before the objects it works for go; a
  // developer image download would hold it for minutes.
  developer_images_->stop_downloads();
  device_workers_.join();
  plan_workers_.join();
  // A task whose blocking call ended only now resumes here, still before its engine goes
  // (and on a backend that was never started, everything posted to it runs now).
  work_.reset();
  io_.restart();
  io_.run();
  sideload_.reset();
  engine_.reset();
  devices_.reset();
}

void Backend::start() {
  if (started_) return;
  started_ = true;
  bool located = false;
  if (options_.locate) {
    try {
      if (auto p = options_.locate(); p && (p->lat != 0.0 || p->lon != 0.0)) {
        located = engine_->set_idle_position(p->lat, p->lon);
      }
    } catch (...) {
    }
  }
  if (!located) load_last_position();

  engine_thread_ = std::thread([this] {
    name_thread("velorin-engine");
    engine_thread_id_ = std::this_thread::get_id();
    io_.run();
  });
  post([this] { engine_->start_loop(); });
  // The page gets the status it starts with without waiting for the first change; the
  // window runs the push once the page has loaded.
  state_changed();
  pusher_ = std::thread([this] {
    name_thread("velorin-ui-push");
    push_states();
  });
  // A phone plugged in is listed (and chosen) at once rather than at the next poll.
  if (options_.devices) device_watch_ = options_.devices->watch_devices([this] { request_device_poll(); });
  poller_ = std::thread([this] {
    name_thread("velorin-devices");
    device_poll();
  });
}

void Backend::load_last_position() {
  try {
    auto state = state_file::read();
    if (!state || !state->is_object()) return;
    auto it = state->find("last_position");
    if (it == state->end() || !truthy(*it)) return;
    if (!it->is_object()) return;
    auto lat = to_number(it->value("lat", json()));
    auto lon = to_number(it->value("lon", json()));
    // A position off the globe is refused like any unreadable one (set_idle_position).
    if (!lat || !lon) return;
    engine_->set_idle_position(*lat, *lon);
  } catch (...) {
  }
}

void Backend::state_changed() {
  {
    MutexLock lock(state_mutex_);
    state_set_ = true;
  }
  state_event_.notify_one();
  {
    MutexLock lock(stop_mutex_);  // a waiter between its check and its wait hears this too
  }
  stop_event_.notify_all();  // wait_for_phones_named
}

json Backend::status_record() const { return api::status_json(engine_->get_status(), devices_->view()); }

void Backend::push_states() {
  auto interval = std::chrono::duration<double>(options_.push_interval_s);
  while (!stopping_) {
    {
      MutexLock lock(state_mutex_);
      while (!state_set_ && !stopping_) state_event_.wait(lock);
      if (stopping_) return;
      state_set_ = false;
    }
    platform::Window* w = window();
    if (w) {
      try {
        w->evaluate_script("window.qmOnState && window.qmOnState(" + push_json(status_record()) + ")");
      } catch (...) {
      }
    }
    MutexLock lock(state_mutex_);
    state_event_.wait_for(lock, interval, [this] { return stopping_.load(); });
  }
}

void Backend::device_poll() {
  while (!stopping_) {
    {
      MutexLock lock(stop_mutex_);
      poll_requested_ = false;  // this round sees every change reported so far
    }
    device_poll_round();
    // A phone waiting for its user to unlock it or tap Trust is looked at every second,
    // so that it takes the newest position soon after.
    auto interval = std::chrono::duration<double>(
        devices_->waiting_for_the_user() ? std::min(1.0, options_.poll_interval_s) : options_.poll_interval_s);
    MutexLock lock(stop_mutex_);
    if (!first_poll_done_) {
      first_poll_done_ = true;
      stop_event_.notify_all();
    }
    stop_event_.wait_for(lock, interval, [this] {
      stop_mutex_.assert_held();
      return stopping_.load() || poll_requested_;
    });
  }
}

void Backend::request_device_poll() {
  {
    MutexLock lock(stop_mutex_);
    if (stopping_) return;
    poll_requested_ = true;
  }
  stop_event_.notify_all();
}

void Backend::device_poll_round() {
  try {
    std::vector<DeviceRecord> listed = run(devices_->list_devices(), 30.0);
    const std::vector<std::string> chosen = devices_->chosen_device_ids();

    std::vector<std::string> ids;
    for (const DeviceRecord& device : listed) ids.push_back(device.value("id", std::string()));
    // Nothing new is started for a backend on its way out: the exit would wait for it.
    if ((ids != polled_ids_ || chosen != polled_chosen_) && !stopping_) {
      const bool new_ids = ids != polled_ids_;
      polled_ids_ = ids;
      polled_chosen_ = chosen;
      push_event("devices", api::devices_json(devices_->view()));
      if (new_ids && options_.read_companion_expiry) {
        for (const std::string& udid : ids) {
          asio::co_spawn(io_, sideload_->read_installed_expiry(udid), asio::detached);
        }
      }
    }
  } catch (const std::exception& e) {
    logger.debug("device poll: {}", e.what());
  }
}

bool Backend::wait_for_first_device_poll(double timeout_s) {
  MutexLock lock(stop_mutex_);
  const bool woken = stop_event_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] {
    stop_mutex_.assert_held();
    return first_poll_done_ || stopping_.load();
  });
  return woken && first_poll_done_;
}

void Backend::wait_for_phones_named(double timeout_s) {
  MutexLock lock(stop_mutex_);
  stop_event_.wait_for(lock, std::chrono::duration<double>(timeout_s), [this] {
    stop_mutex_.assert_held();
    return devices_->listed_once() || first_poll_done_ || stopping_.load();
  });
}

std::optional<json> Backend::active_device() const { return devices_->get_active_device(); }

void Backend::push_event(const std::string& name, const json& payload) {
  platform::Window* w = window();
  if (!w) return;
  try {
    w->evaluate_script("window.qmOnEvent && window.qmOnEvent(" + push_json(json(name)) + ", " + push_json(payload) + ")");
  } catch (...) {
  }
}

std::optional<std::string> Backend::save_last_position() {
  const Point at = engine_->position();
  try {
    state_file::update([&](json& state) { state["last_position"] = json{{"lat", at.lat}, {"lon", at.lon}}; });
    return std::nullopt;
  } catch (const FileWriteError& e) {
    logger.warning("save position: {}", e.what());
    return e.what();
  } catch (const std::exception& e) {
    // A state file that is not an object is left as it is.
    logger.warning("save position: {}", e.what());
    return "Could not save state.json: " + std::string(e.what()) + ".";
  }
}

void Backend::shutdown(bool restore_gps) {
  developer_images_->stop_downloads();  // the program is ending: no one waits for an image
  save_last_position();
  if (restore_gps && devices_->simulating()) {
    try {
      run(engine_->stop_all_movement(), 2.0);
    } catch (const std::exception& e) {
      logger.warning("Stopping the movement on exit failed: {}", e.what());
    }
    for (const PhoneRestore& restore : devices_->restore_all(4.0)) {
      if (restore.outcome != "cleared")
        logger.warning("Restore on exit of {} failed: {} ({})", restore.id, restore.reason, restore.detail);
    }
  }
  post([this] { engine_->stop_loop(); });
}

std::string Backend::clipboard_text() const { return platform::current_clipboard()->read_text(); }

std::shared_ptr<const SystemProbe> Backend::system_probe() const { return platform::system_probe(); }

std::shared_ptr<UrlOpener> Backend::url_opener() const { return platform::system_url_opener(); }

}  // namespace velorin
