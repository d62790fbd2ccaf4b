#include "velorin/app/backend.h"

#include <pthread.h>

#include <cmath>

#include <asio/detached.hpp>

#include "velorin/base/json_values.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/state_file.h"
#include "velorin/platform/program_launcher.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.api");

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string push_json(const json& value) { return to_json_text(value, {.indent = -1, .ensure_ascii = true}); }

}  // namespace

Backend::Backend() : Backend(Options{}) {}

Backend::Backend(Options options)
    : options_(std::move(options)), work_(asio::make_work_guard(io_)), cooldown_(options_.clock ? *options_.clock : SystemClock::instance()) {
  LocationEngine::Options engine_options;
  engine_options.clock = options_.clock;
  engine_options.random = options_.random;
  engine_options.devices = options_.devices;
  engine_ = std::make_unique<LocationEngine>(io_, cooldown_, engine_options);
  devices_ = std::make_unique<DeviceManager>(options_.devices, &engine_->device_workers());
  SideloadManager::Options sideload_options = options_.sideload;
  sideload_options.devices = options_.devices;
  sideload_options.clock = options_.clock;
  if (!sideload_options.workers) sideload_options.workers = &engine_->device_workers();
  if (!sideload_options.launcher) sideload_options.launcher = platform::system_program_launcher();
  sideload_ = std::make_unique<SideloadManager>(std::move(sideload_options));
  engine_->add_listener([this](const json& state) { _on_state(state); });
}

Backend::~Backend() {
  {
    std::scoped_lock lock(state_mutex_, stop_mutex_);
    stopping_ = true;
  }
  state_event_.notify_all();
  stop_event_.notify_all();
  if (pusher_.joinable()) pusher_.join();
  if (poller_.joinable()) poller_.join();
  if (engine_thread_.joinable()) {
    asio::post(io_, [this] { engine_->stop_loop(); });
    work_.reset();
    io_.stop();
    engine_thread_.join();
  }
  engine_.reset();
}

void Backend::start() {
  if (started_) return;
  started_ = true;
  bool located = false;
  if (options_.locate) {
    try {
      if (auto p = options_.locate(); p && (p->lat != 0.0 || p->lon != 0.0)) {
        std::lock_guard lock(engine_->state_mutex);
        engine_->current_lat = p->lat;
        engine_->current_lon = p->lon;
        located = true;
      }
    } catch (...) {
    }
  }
  if (!located) _load_last_position();

  engine_thread_ = std::thread([this] {
    name_thread("velorin-engine");
    engine_thread_id_ = std::this_thread::get_id();
    io_.run();
  });
  post([this] { engine_->start_loop(); });
  // The page gets the status it starts with without waiting for the first change; the
  // window runs the push once the page has loaded.
  _on_state(engine_->get_status());
  pusher_ = std::thread([this] {
    name_thread("velorin-ui-push");
    _push_states();
  });
  poller_ = std::thread([this] {
    name_thread("velorin-devices");
    _device_poll();
  });
}

void Backend::_load_last_position() {
  try {
    auto state = state_file::read();
    if (!state || !state->is_object()) return;
    auto it = state->find("last_position");
    if (it == state->end() || !truthy(*it)) return;
    if (!it->is_object()) return;
    auto lat = to_number(it->value("lat", json()));
    auto lon = to_number(it->value("lon", json()));
    if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return;
    std::lock_guard lock(engine_->state_mutex);
    engine_->current_lat = *lat;
    engine_->current_lon = *lon;
  } catch (...) {
  }
}

void Backend::_on_state(const json& state) {
  {
    std::lock_guard lock(state_mutex_);
    latest_state_ = state;
    state_set_ = true;
  }
  state_event_.notify_one();
}

void Backend::_push_states() {
  auto interval = std::chrono::duration<double>(options_.push_interval_s);
  while (!stopping_) {
    std::optional<json> record;
    {
      std::unique_lock lock(state_mutex_);
      state_event_.wait(lock, [this] { return state_set_ || stopping_; });
      if (stopping_) return;
      state_set_ = false;
      record = latest_state_;
    }
    platform::Window* w = window();
    if (w && record) {
      try {
        w->evaluate_script("window.qmOnState && window.qmOnState(" + push_json(*record) + ")");
      } catch (...) {
      }
    }
    std::unique_lock lock(state_mutex_);
    state_event_.wait_for(lock, interval, [this] { return stopping_.load(); });
  }
}

void Backend::_device_poll() {
  auto interval = std::chrono::duration<double>(options_.poll_interval_s);
  while (!stopping_) {
    _device_poll_round();
    std::unique_lock lock(stop_mutex_);
    if (!first_poll_done_) {
      first_poll_done_ = true;
      stop_event_.notify_all();
    }
    stop_event_.wait_for(lock, interval, [this] { return stopping_.load(); });
  }
}

void Backend::_device_poll_round() {
  try {
    std::vector<DeviceRecord> listed = run(devices_->list_devices(), 15.0);
    std::optional<std::string> active = devices_->active_device_id();
    std::optional<std::string> engine_device;
    {
      std::lock_guard lock(engine_->state_mutex);
      engine_device = engine_->active_device_id;
    }
    if (active != engine_device) post([this, active] { engine_->set_active_device(active); });

    std::vector<std::string> ids;
    for (const DeviceRecord& device : listed) ids.push_back(device.value("id", std::string()));
    if (ids != polled_ids_) {
      polled_ids_ = ids;
      json payload = json::object();
      payload["devices"] = json(listed);
      payload["active_device_id"] = active ? json(*active) : json(nullptr);
      push_event("devices", payload);
      for (const std::string& udid : ids) {
        asio::co_spawn(io_, sideload_->read_installed_expiry(udid), asio::detached);
      }
    }
  } catch (const std::exception& e) {
    logger.debug("device poll: {}", e.what());
  }
}

bool Backend::wait_for_first_device_poll(double timeout_s) {
  std::unique_lock lock(stop_mutex_);
  return stop_event_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                              [this] { return first_poll_done_ || stopping_.load(); }) &&
         first_poll_done_;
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

void Backend::save_last_position() {
  double lat, lon;
  {
    std::lock_guard lock(engine_->state_mutex);
    lat = engine_->current_lat;
    lon = engine_->current_lon;
  }
  try {
    state_file::update([&](json& state) { state["last_position"] = json{{"lat", lat}, {"lon", lon}}; });
  } catch (const std::exception& e) {
    logger.debug("save position: {}", e.what());
  }
}

void Backend::shutdown(bool restore_gps) {
  save_last_position();
  std::string mode;
  {
    std::lock_guard lock(engine_->state_mutex);
    mode = engine_->mode;
  }
  if (restore_gps && mode != "idle") {
    try {
      run(engine_->restore_device_gps(), 4.0);
    } catch (const std::exception& e) {
      logger.info("Restore on exit failed: {}", e.what());
    }
  }
  post([this] { engine_->stop_loop(); });
}

}  // namespace velorin
