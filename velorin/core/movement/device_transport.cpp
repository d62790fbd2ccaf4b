// Putting the simulated position on the active device and taking it off again. The device
// layer chooses the route (ios::DeviceServices::open_location_simulation); the engine
// keeps the one handle that worked and reuses it. A failure drops it and the same send
// sets up a new one. Blocking device calls run on the device workers; the engine loop
// keeps ticking meanwhile.
#include <algorithm>
#include <cstdio>

#include "velorin/base/logging.h"
#include "velorin/base/offload.h"
#include <asio/post.hpp>

#include "velorin/core/devices/developer_images.h"
#include "velorin/core/devices/device_selection.h"
#include "velorin/core/devices/simulated_phones.h"
#include "velorin/core/movement/location_engine.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.location_engine");

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

bool through_tunnel(const ios::LocationSimulation& location) {
  return location.route() == ios::LocationRoute::developer_tools;
}

// A set-up whose steps are told in the engine's log.
ios::LocationSetUp logged_set_up() {
  ios::LocationSetUp set_up;
  set_up.legacy_unavailable = [](const std::string& reason) {
    logger.debug("Legacy location service unavailable: {}", reason);
  };
  set_up.opening_tunnel = [](const std::string& version) {
    logger.info("[iOS {}] Establishing Userspace RSD Tunnel for DVT Location Simulation...", version);
  };
  return set_up;
}

}  // namespace

void LocationEngine::set_active_device(const std::optional<std::string>& device_id) {
  std::shared_ptr<ios::LocationSimulation> released;
  {
    MutexLock lock(mutex_);
    if (state_.location && state_.location->udid() != device_id) released = std::move(state_.location);
  }
}

void LocationEngine::release_location(const std::shared_ptr<ios::LocationSimulation>& expected) {
  std::shared_ptr<ios::LocationSimulation> released;  // closed after the lock is let go
  MutexLock lock(mutex_);
  if (!expected || state_.location == expected) released = std::move(state_.location);
}

void LocationEngine::note_readiness(const std::string& udid, DeviceReadiness readiness) {
  MutexLock lock(mutex_);
  state_.readiness = std::make_pair(udid, std::move(readiness));
}

void LocationEngine::forget_device_readiness(const std::string& udid) {
  {
    MutexLock lock(mutex_);
    if (state_.readiness && state_.readiness->first == udid) state_.readiness.reset();
  }
  notify();
}

asio::awaitable<bool> LocationEngine::send_to_device(double lat, double lon, DeliveryNote* note) {
  co_await send_lock_.lock();
  AsyncLockGuard guard(send_lock_);
  co_return co_await send_to_device_locked(lat, lon, note);
}

asio::awaitable<bool> LocationEngine::send_to_device_locked(double lat, double lon, DeliveryNote* note) {
  const std::optional<std::string> device = selected_device();
  if (!device) {
    if (note) note->error = note->detail = "no device is selected";
    co_return false;
  }
  const std::string udid = *device;

  std::shared_ptr<ios::LocationSimulation> open;
  {
    MutexLock lock(mutex_);
    open = state_.location;
  }
  if (open && open->udid() != udid) {  // the choice changed before this engine heard of it
    release_location(open);
    open.reset();
  }
  if (open) {
    try {
      auto set_on_open = [&] {
        open->set(lat, lon);
        if (simulated_) simulated_->note_set(udid);
      };
      co_await run_on(workers_.devices, set_on_open);
      if (note) note->acknowledged = through_tunnel(*open);
      co_return true;
    } catch (const std::exception& e) {
      logger.debug("{} Active session hiccup: {}, resetting...", through_tunnel(*open) ? "[iOS 17+ DVT]" : "[iOS Legacy]",
                   e.what());
      release_location(open);
    }
  }

  auto services = devices_;
  try {
    if (!services) throw ios::DeviceError("no device service is available");
    ios::LocationSetUp set_up = logged_set_up();
    set_up.first_position = std::make_pair(lat, lon);
    if (auto* images = developer_images_) {
      set_up.mount_developer_image = [this, images, udid](ios::LockdownSession& session, const std::string& version) {
        logger.info("[iOS {}] The developer disk image is not mounted; mounting it...", version);
        asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
          if (alive.lock()) notify();  // the page shows the mount as it starts
        });
        images->mount(session, udid, version);
      };
    }
    auto open_route = [&] {
      auto opened = std::shared_ptr<ios::LocationSimulation>(services->open_location_simulation(udid, set_up));
      if (simulated_) simulated_->note_set(udid);
      return opened;
    };
    std::shared_ptr<ios::LocationSimulation> opened = co_await run_on(workers_.devices, open_route);
    // Kept only while its device is still the chosen one: a device switch during the
    // set-up must not leave the old device's connection in place.
    if (selected_device() == udid) {
      MutexLock lock(mutex_);
      state_.location = opened;
    }
    if (through_tunnel(*opened)) {
      logger.info("[iOS {} DVT] Location ({}, {}) successfully injected!", opened->version(), fixed6(lat), fixed6(lon));
    } else {
      logger.info("[iOS {}] Injected location ({}, {})", opened->version(), fixed6(lat), fixed6(lon));
    }
    note_readiness(udid, ready_readiness());
    if (note) note->acknowledged = through_tunnel(*opened);
    co_return true;
  } catch (const ios::DeviceError& e) {
    co_return failed_send(udid, e, note);
  } catch (const std::exception& e) {
    co_return failed_send(udid, ios::DeviceError(e.what()), note);
  }
}

bool LocationEngine::failed_send(const std::string& udid, const ios::DeviceError& e, DeliveryNote* note) {
  logger.warning("Failed to inject location to iOS device {}: {}", udid, e.what());
  release_location();
  DeviceReadiness readiness = readiness_after(e);
  if (note) {
    note->error = readiness.message;
    note->detail = e.what();
  }
  note_readiness(udid, std::move(readiness));
  return false;
}

asio::awaitable<RestoreResult> LocationEngine::restore_device_gps() {
  {
    MutexLock lock(mutex_);
    state_.mode = EngineMode::idle;
    state_.joystick_active = false;
    clear_plan();
  }
  // The last movement's position is never sent after the clear.
  pending_send_ = false;
  // A send in flight ends first: its set must not land after the clear.
  co_await send_lock_.lock();
  AsyncLockGuard guard(send_lock_);
  const std::optional<std::string> selected = selected_device();
  RestoreResult result{RestoreResult::Outcome::no_device, {}, {}};
  if (selected) result = co_await clear_device_locked(*selected);
  release_location();
  std::vector<std::string> owed;
  if (selected && result.outcome == RestoreResult::Outcome::not_cleared && simulated_) {
    const std::vector<std::string> holding = simulated_->simulated();
    if (std::find(holding.begin(), holding.end(), *selected) != holding.end()) owed.push_back(*selected);
  }

  // Every other phone still showing a place this program set gets its real location
  // back too: now when it is plugged in, when it is plugged in again otherwise.
  if (simulated_) {
    const std::vector<std::string> attached = selection_ ? selection_->attached_device_ids() : std::vector<std::string>{};
    bool unplugged = false;
    for (const std::string& udid : simulated_->simulated()) {
      if (udid == selected) continue;
      if (std::find(attached.begin(), attached.end(), udid) == attached.end()) {
        owed.push_back(udid);
        unplugged = true;
        continue;
      }
      RestoreResult other = co_await clear_device_locked(udid);
      if (other.outcome == RestoreResult::Outcome::not_cleared) owed.push_back(udid);
      if (other.outcome == RestoreResult::Outcome::not_cleared ||
          result.outcome == RestoreResult::Outcome::no_device) {
        result.outcome = other.outcome;
        result.reason = other.reason;
      }
    }
    // A phone that could not take its clear is owed one too, paid once it can.
    if (!owed.empty()) {
      simulated_->owe(owed);
      result.owed = owed;
      if (unplugged && result.outcome != RestoreResult::Outcome::not_cleared)
        result.outcome = RestoreResult::Outcome::owed;
    }
  }
  notify();
  co_return result;
}

asio::awaitable<bool> LocationEngine::pay_owed_restore(std::string udid) {
  if (!simulated_ || !simulated_->is_owed(udid)) co_return false;
  // A phone chosen again while something moves takes the new positions instead.
  if (selected_device() == udid && mode() != EngineMode::idle) co_return false;
  co_await send_lock_.lock();
  AsyncLockGuard guard(send_lock_);
  if (!simulated_->is_owed(udid)) co_return false;
  const RestoreResult result = co_await clear_device_locked(udid);
  if (result.outcome == RestoreResult::Outcome::cleared) {
    logger.info("Gave {} its real location back, as owed since it was unplugged", udid);
    co_return true;
  }
  co_return false;
}

asio::awaitable<RestoreResult> LocationEngine::clear_device_locked(std::string udid) {
  std::shared_ptr<ios::LocationSimulation> open;
  {
    MutexLock lock(mutex_);
    open = state_.location;
  }
  if (open && open->udid() == udid) {
    const bool tunnel = through_tunnel(*open);
    try {
      auto clear_open = [&] {
        open->clear();
        if (simulated_) simulated_->note_cleared(udid);
      };
      co_await run_on(workers_.devices, clear_open);
      logger.info("{} Restored real hardware GPS.", tunnel ? "[iOS 17+ DVT]" : "[iOS Legacy]");
      co_return RestoreResult{RestoreResult::Outcome::cleared, {}, {}};
    } catch (const std::exception& e) {
      // The connection may have gone since the last send: a new one is tried below.
      logger.warning("Failed to clear {} location: {}", tunnel ? "DVT" : "legacy", e.what());
    }
    release_location(open);
  }

  // No connection this process holds (the location may have been set by another run, or
  // before the window closed), or the open one failed: the device is cleared over a new
  // connection.
  auto services = devices_;
  try {
    if (!services) throw ios::DeviceError("no device service is available");
    const ios::LocationSetUp set_up = logged_set_up();
    bool tunnel = false;
    auto clear_fresh = [&] {
      std::unique_ptr<ios::LocationSimulation> fresh = services->open_location_simulation(udid, set_up);
      tunnel = through_tunnel(*fresh);
      fresh->clear();
      if (simulated_) simulated_->note_cleared(udid);
    };
    co_await run_on(workers_.devices, clear_fresh);
    logger.info("{} Restored real hardware GPS.", tunnel ? "[iOS 17+ DVT]" : "[iOS Legacy]");
    co_return RestoreResult{RestoreResult::Outcome::cleared, {}, {}};
  } catch (const std::exception& e) {
    logger.warning("Failed to restore the real location of iOS device {}: {}", udid, e.what());
    co_return RestoreResult{RestoreResult::Outcome::not_cleared, e.what(), {}};
  }
}

}  // namespace velorin
