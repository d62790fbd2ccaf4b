#pragma once
// The iPhones and iPads that the USB multiplexer reports, each with its name, model and
// iOS version read over a lockdown session, and the active device: the one that receives
// the simulated locations.
//
// Threads: list_devices and _get_ios_device_info run on the engine thread (they suspend
// while a worker makes the blocking device calls); they alone use the info cache. The
// last listing and the active id are shared with the bridge threads behind one mutex:
// a reader sees one listing as a whole and an active id of one moment.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "velorin/ios/device_services.h"
#include "velorin/base/json.h"

namespace velorin {

// One listed device: id, platform, connection_type, name, model, ios_version, version,
// trusted, developer_mode, in this order.
using DeviceRecord = json;

// Product type (lockdown's ProductType) to marketing name; iPads and unknown types are
// not listed and keep their raw product type.
extern const std::map<std::string, std::string> APPLE_MODEL_MAP;

class DeviceManager {
 public:
  // The blocking device calls run on `workers` when given, else on a worker of its own.
  explicit DeviceManager(std::shared_ptr<ios::DeviceServices> services, asio::thread_pool* workers = nullptr);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Lists the devices afresh, replaces the cached list and keeps the active id valid.
  // Never fails: a multiplexer that cannot be reached gives a short or empty list.
  asio::awaitable<std::vector<DeviceRecord>> list_devices();

  // The six device-info keys (name, model, ios_version, version, trusted,
  // developer_mode) for one device. Never fails.
  asio::awaitable<json> _get_ios_device_info(std::string udid, std::string conn_type);

  // Any thread.
  bool select_device(const std::string& device_id);
  std::optional<DeviceRecord> get_active_device() const;
  std::vector<DeviceRecord> cached_devices() const;
  std::optional<std::string> active_device_id() const;

 private:
  std::shared_ptr<ios::DeviceServices> services_;
  std::unique_ptr<asio::thread_pool> own_workers_;
  asio::thread_pool* workers_;

  std::map<std::string, json> _info_cache;  // engine thread only

  mutable std::mutex mutex_;  // guards the two fields below
  std::shared_ptr<const std::vector<DeviceRecord>> cached_devices_;
  std::optional<std::string> active_device_id_;
};

}  // namespace velorin
