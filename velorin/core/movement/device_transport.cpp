// Putting the simulated position on the active device and taking it off again. Before
// iOS 17: the simulate-location service on a lockdown session. From iOS 17 on (and on an
// older device whose service cannot start): the tunnel to remote service discovery and
// the developer tools' location-simulation channel. The connection that worked is kept
// and reused; a failure drops it and the next send builds a new one. Blocking device
// calls run on the device workers; the engine loop keeps ticking meanwhile.
#include <charconv>
#include <cstdio>

#include "velorin/core/movement/location_engine.h"
#include "velorin/base/offload.h"
#include "velorin/base/logging.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.location_engine");

// The major version: the text before the first "." read as an integer; 15 when it is not one.
int major_version(const std::string& version) {
  std::string head = version.substr(0, version.find('.'));
  int major = 0;
  auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  if (head.empty() || ec != std::errc() || ptr != head.data() + head.size()) return 15;
  return major;
}

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

asio::awaitable<bool> LocationEngine::_send_to_device(double lat, double lon) {
  co_await _send_lock.lock();
  AsyncLockGuard guard(_send_lock);
  co_return co_await _send_to_device_locked(lat, lon);
}

void LocationEngine::_cleanup_connections() {
  std::lock_guard lock(state_mutex);
  _ios_service.reset();
  _loc_sim.reset();
  _loc_sim_ctx.reset();
  _dvt.reset();
  _dvt_ctx.reset();
  _rsd.reset();
}

asio::awaitable<bool> LocationEngine::_send_to_device_locked(double lat, double lon) {
  std::optional<std::string> device;
  std::shared_ptr<ios::LocationSimulation> loc_sim, legacy;
  {
    std::lock_guard lock(state_mutex);
    device = active_device_id;
    loc_sim = _loc_sim;
    legacy = _ios_service;
  }
  if (!device) co_return false;
  const std::string udid = *device;
  auto& workers = device_workers_;

  if (loc_sim) {
    try {
      auto set_on_channel = [&] { loc_sim->set(lat, lon); };
      co_await run_on(workers, set_on_channel);
      co_return true;
    } catch (const std::exception& e) {
      logger.debug("[iOS 17+ DVT] Active session hiccup: {}, resetting...", e.what());
      _cleanup_connections();
    }
  }
  if (legacy) {
    try {
      auto set_on_service = [&] { legacy->set(lat, lon); };
      co_await run_on(workers, set_on_service);
      co_return true;
    } catch (const std::exception& e) {
      logger.debug("[iOS Legacy] Active session hiccup: {}, resetting...", e.what());
      std::lock_guard lock(state_mutex);
      if (_ios_service == legacy) _ios_service.reset();
    }
  }

  // A connection set up here is kept only while its device is still the active one: a
  // device switch during the set-up must not leave the old device's connection in place.
  auto still_active = [this, &udid] {
    std::lock_guard lock(state_mutex);
    return active_device_id == udid;
  };

  auto services = devices_;
  try {
    if (!services) throw ios::DeviceError("no device service is available");
    auto open_session = [&] { return std::shared_ptr<ios::LockdownSession>(services->open_lockdown(udid)); };
    std::shared_ptr<ios::LockdownSession> session = co_await run_on(workers, open_session);
    auto read_version = [&] { return session->get_value("ProductVersion").value_or("15.0"); };
    std::string version = co_await run_on(workers, read_version);
    if (major_version(version) < 17) {
      try {
        auto start_service = [&] { return std::shared_ptr<ios::LocationSimulation>(session->start_simulate_location()); };
        std::shared_ptr<ios::LocationSimulation> service = co_await run_on(workers, start_service);
        if (still_active()) {
          std::lock_guard lock(state_mutex);
          _ios_service = service;
        }
        auto first_set = [&] { service->set(lat, lon); };
        co_await run_on(workers, first_set);
        logger.info("[iOS {}] Injected location ({}, {})", version, fixed6(lat), fixed6(lon));
        co_return true;
      } catch (const std::exception& e) {
        logger.debug("Legacy location service unavailable: {}", e.what());
        std::lock_guard lock(state_mutex);
        _ios_service.reset();
      }
    }
    logger.info("[iOS {}] Establishing Userspace RSD Tunnel for DVT Location Simulation...", version);
    auto open_tunnel = [&] { return services->open_rsd_tunnel_via(udid, *session); };
    std::shared_ptr<ios::RsdTunnel> rsd = co_await run_on(workers, open_tunnel);
    if (still_active()) {
      std::lock_guard lock(state_mutex);
      _rsd = rsd;
    }
    auto open_dvt = [&] { return services->open_dvt(rsd); };
    std::shared_ptr<ios::DvtService> dvt = co_await run_on(workers, open_dvt);
    auto open_channel = [&] { return services->open_location_channel(dvt); };
    std::shared_ptr<ios::LocationSimulation> channel = co_await run_on(workers, open_channel);
    if (still_active()) {
      std::lock_guard lock(state_mutex);
      _dvt_ctx = dvt;
      _dvt = dvt;
      _loc_sim_ctx = channel;
      _loc_sim = channel;
    }
    auto set_on_new_channel = [&] { channel->set(lat, lon); };
    co_await run_on(workers, set_on_new_channel);
    logger.info("[iOS {} DVT] Location ({}, {}) successfully injected!", version, fixed6(lat), fixed6(lon));
    co_return true;
  } catch (const std::exception& e) {
    logger.warning("Failed to inject location to iOS device {}: {}", udid, e.what());
    _cleanup_connections();
    co_return false;
  }
}

asio::awaitable<void> LocationEngine::restore_device_gps() {
  {
    std::lock_guard lock(state_mutex);
    mode = "idle";
    joystick_active = false;
    _clear_plan();
  }
  // Wait for a send in flight: its set must not land after the clear.
  co_await _send_lock.lock();
  AsyncLockGuard guard(_send_lock);
  std::shared_ptr<ios::LocationSimulation> loc_sim, legacy;
  {
    std::lock_guard lock(state_mutex);
    loc_sim = _loc_sim;
    legacy = _ios_service;
  }
  if (loc_sim) {
    try {
      auto clear_channel = [&] { loc_sim->clear(); };
      co_await run_on(device_workers_, clear_channel);
      logger.info("[iOS 17+ DVT] Restored real hardware GPS.");
    } catch (const std::exception& e) {
      logger.debug("Failed to clear DVT location: {}", e.what());
    }
  }
  if (legacy) {
    try {
      auto clear_service = [&] { legacy->clear(); };
      co_await run_on(device_workers_, clear_service);
      logger.info("[iOS Legacy] Restored real hardware GPS.");
    } catch (const std::exception& e) {
      logger.debug("Failed to clear legacy location: {}", e.what());
    }
  }
  _cleanup_connections();
  _notify();
}

}  // namespace velorin
