#pragma once
// The iPhones and iPads that the USB multiplexer reports, each with its name, model and
// iOS version read over a lockdown session, and the active device: the one that receives
// the simulated locations. The manager alone holds that choice; the engine asks it
// (DeviceSelection) and is told of each change.
//
// Threads: list_devices runs on the engine thread (it suspends while a worker makes the
// blocking device calls); it alone uses the info cache. The last listing and the active
// id are shared with the bridge threads behind one mutex: a reader sees one listing as a
// whole and an active id of one moment.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "velorin/base/json.h"
#include "velorin/base/mutex.h"
#include "velorin/core/devices/device_selection.h"
#include "velorin/ios/device_services.h"

namespace velorin {

struct DeviceManagerTestAccess;

// One listed device: id, platform, connection_type, name, model, ios_version, version,
// trusted, developer_mode, in this order.
using DeviceRecord = json;

// Product type (lockdown's ProductType) to marketing name; iPads and unknown types are
// not listed and keep their raw product type.
extern const std::map<std::string, std::string> APPLE_MODEL_MAP;

class DeviceManager final : public DeviceSelection {
 public:
  // Told of the new active id each time it changes, on the thread that changed it, after
  // the manager's lock is let go.
  using ActiveDeviceListener = std::function<void(const std::optional<std::string>& device_id)>;

  // The blocking device calls run on `workers`, lent by the owner, which keeps them
  // running until the manager is gone.
  DeviceManager(std::shared_ptr<ios::DeviceServices> services, asio::thread_pool& workers,
                ActiveDeviceListener on_active_device_changed = {});
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Lists the devices afresh, replaces the cached list and keeps the active id valid.
  // Never fails: a multiplexer that cannot be reached gives a short or empty list. With no
  // active device yet, the first device the multiplexer names is made active (and
  // announced) before the device-info reads; the cached list follows when they are done.
  asio::awaitable<std::vector<DeviceRecord>> list_devices();

  // Any thread.
  bool select_device(const std::string& device_id) EXCLUDES(mutex_);
  std::optional<DeviceRecord> get_active_device() const EXCLUDES(mutex_);
  std::vector<DeviceRecord> cached_devices() const EXCLUDES(mutex_);
  std::optional<std::string> active_device_id() const override EXCLUDES(mutex_);
  std::vector<std::string> attached_device_ids() const override EXCLUDES(mutex_);

 private:
  friend struct DeviceManagerTestAccess;

  // The six device-info keys (name, model, ios_version, version, trusted,
  // developer_mode) for one device. Never fails.
  asio::awaitable<json> get_ios_device_info(std::string udid, std::string conn_type);
  void announce(const std::optional<std::string>& device_id) const;
  // Makes device_id the active device when there is none (engine thread).
  void choose_if_none(const std::string& device_id) EXCLUDES(mutex_);

  const std::shared_ptr<ios::DeviceServices> services_;
  asio::thread_pool& workers_;
  const ActiveDeviceListener on_active_device_changed_;

  std::map<std::string, json> info_cache_;  // engine thread only

  mutable Mutex mutex_;
  std::shared_ptr<const std::vector<DeviceRecord>> cached_devices_ GUARDED_BY(mutex_);
  std::optional<std::string> active_device_id_ GUARDED_BY(mutex_);
};

}  // namespace velorin
