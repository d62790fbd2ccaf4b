#include "velorin/core/devices/device_manager.h"

#include <algorithm>
#include <utility>

#include "velorin/base/offload.h"
#include "velorin/base/logging.h"

namespace velorin {
namespace {

const log::Logger logger("velorin.device_manager");

constexpr const char* kLockedName = "iPhone \u2014 unlock it and tap Trust";

// What one lockdown read gave, or the reason it failed.
struct LockdownRead {
  bool ok = false;
  std::string error;
  ios::DeviceErrorCode error_code = ios::DeviceErrorCode::other;
  std::optional<std::string> name, product_type, version;
  std::optional<bool> developer_mode;
};

LockdownRead read_lockdown(const std::shared_ptr<ios::DeviceServices>& services, const std::string& udid,
                           const std::string& conn_type) {
  LockdownRead read;
  std::unique_ptr<ios::LockdownSession> session;
  try {
    if (!services) throw ios::DeviceError("no device service is available");
    session = services->open_lockdown(udid, conn_type);
    read.name = session->get_value("DeviceName");
    read.product_type = session->get_value("ProductType");
    read.version = session->get_value("ProductVersion");
  } catch (const ios::DeviceError& e) {
    read.error = e.what();
    read.error_code = e.code();
    return read;
  } catch (const std::exception& e) {
    read.error = e.what();
    return read;
  }
  read.ok = true;
  try {
    read.developer_mode = session->developer_mode_status();
  } catch (const std::exception&) {
    // A device that cannot say still counts as trusted; the status stays unknown.
  }
  return read;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

// Locked, or waiting for the user to tap Trust: what the user can fix at the phone.
bool looks_locked(ios::DeviceErrorCode code) {
  return code == ios::DeviceErrorCode::locked || code == ios::DeviceErrorCode::not_trusted;
}

}  // namespace

const std::map<std::string, std::string> APPLE_MODEL_MAP = {
    {"iPhone11,2", "iPhone XS"},          {"iPhone11,4", "iPhone XS Max"},
    {"iPhone11,6", "iPhone XS Max"},      {"iPhone11,8", "iPhone XR"},
    {"iPhone12,1", "iPhone 11"},          {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},  {"iPhone12,8", "iPhone SE (2nd gen)"},
    {"iPhone13,1", "iPhone 12 mini"},     {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},      {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,2", "iPhone 13 Pro"},      {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},     {"iPhone14,5", "iPhone 13"},
    {"iPhone14,6", "iPhone SE (3rd gen)"}, {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},     {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},  {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},     {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},  {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},  {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},     {"iPhone17,5", "iPhone 16e"},
    {"iPhone18,1", "iPhone 17 Pro"},      {"iPhone18,2", "iPhone 17 Pro Max"},
    {"iPhone18,3", "iPhone 17"},          {"iPhone18,4", "iPhone Air"},
};

DeviceManager::DeviceManager(std::shared_ptr<ios::DeviceServices> services, asio::thread_pool& workers,
                             ActiveDeviceListener on_active_device_changed)
    : services_(std::move(services)),
      workers_(workers),
      on_active_device_changed_(std::move(on_active_device_changed)),
      cached_devices_(std::make_shared<const std::vector<DeviceRecord>>()) {}

void DeviceManager::announce(const std::optional<std::string>& device_id) const {
  if (on_active_device_changed_) on_active_device_changed_(device_id);
}

asio::awaitable<json> DeviceManager::get_ios_device_info(std::string udid, std::string conn_type) {
  auto read_device = [&] { return read_lockdown(services_, udid, conn_type); };
  LockdownRead read = co_await run_on(workers_, read_device);

  json info = json::object();
  if (!read.ok) {
    bool locked = looks_locked(read.error_code);
    logger.info("Lockdown info for {} unavailable: {}", udid, read.error);
    info["name"] = locked ? std::string(kLockedName) : "iPhone (" + first_chars(udid, 8) + "\u2026)";
    info["model"] = "Apple device";
    info["ios_version"] = "";
    info["version"] = locked ? "Locked" : "iOS";
    info["trusted"] = false;
    info["developer_mode"] = nullptr;
    co_return info;
  }

  std::string device_name = read.name && !read.name->empty() ? *read.name : "iPhone";
  std::string product_type = read.product_type.value_or("");
  std::string model;
  if (auto it = APPLE_MODEL_MAP.find(product_type); it != APPLE_MODEL_MAP.end()) {
    model = it->second;
  } else {
    model = product_type.empty() ? "Apple device" : product_type;
  }
  std::string ios_version = read.version.value_or("");

  info["name"] = device_name != model ? device_name + " (" + model + ")" : model;
  info["model"] = model;
  info["ios_version"] = ios_version;
  info["version"] = ios_version.empty() ? "iOS" : "iOS " + ios_version;
  info["trusted"] = true;
  info["developer_mode"] = read.developer_mode ? json(*read.developer_mode) : json(nullptr);
  co_return info;
}

asio::awaitable<std::vector<DeviceRecord>> DeviceManager::list_devices() {
  std::vector<DeviceRecord> devices;
  try {
    auto list_mux = [&] {
      if (!services_) throw ios::DeviceError("no device service is available");
      return services_->list_devices();
    };
    auto entries = co_await run_on(workers_, list_mux);
    // With no device chosen yet, the first one listed becomes the active device as soon
    // as the multiplexer names it: a position can go to it while each device's lockdown
    // read (a TLS session, the slow part) is still under way. The listing below keeps it.
    if (!entries.empty()) choose_if_none(entries.front().udid.empty() ? entries.front().text : entries.front().udid);
    for (const auto& entry : entries) {
      std::string id = entry.udid.empty() ? entry.text : entry.udid;
      std::string conn_type = entry.connection_type.empty() ? "USB" : entry.connection_type;
      auto cached = info_cache_.find(id);
      if (cached == info_cache_.end() || !cached->second.value("trusted", false)) {
        json info = co_await get_ios_device_info(id, conn_type);
        cached = info_cache_.insert_or_assign(id, std::move(info)).first;
      }
      DeviceRecord record = json::object();
      record["id"] = id;
      record["platform"] = "iOS";
      record["connection_type"] = conn_type;
      for (const char* key : {"name", "model", "ios_version", "version", "trusted", "developer_mode"}) {
        record[key] = cached->second.at(key);
      }
      devices.push_back(std::move(record));
    }
  } catch (const std::exception& e) {
    logger.debug("usbmux listing failed: {}", e.what());
  }

  std::optional<std::optional<std::string>> changed;
  {
    MutexLock lock(mutex_);
    cached_devices_ = std::make_shared<const std::vector<DeviceRecord>>(devices);
    bool still_listed = false;
    if (active_device_id_) {
      for (const auto& record : devices) {
        if (record["id"] == *active_device_id_) {
          still_listed = true;
          break;
        }
      }
    }
    if (!still_listed) {
      std::optional<std::string> next;
      if (!devices.empty()) next = devices.front()["id"].get<std::string>();
      if (next != active_device_id_) changed = next;
      active_device_id_ = std::move(next);
    }
  }
  if (changed) announce(*changed);
  co_return devices;
}

void DeviceManager::choose_if_none(const std::string& device_id) {
  {
    MutexLock lock(mutex_);
    if (active_device_id_) return;
    active_device_id_ = device_id;
  }
  announce(device_id);
}

bool DeviceManager::select_device(const std::string& device_id) {
  bool changed = false;
  {
    MutexLock lock(mutex_);
    auto listed = std::find_if(cached_devices_->begin(), cached_devices_->end(),
                               [&](const DeviceRecord& record) { return record["id"] == device_id; });
    if (listed == cached_devices_->end()) return false;
    changed = active_device_id_ != device_id;
    active_device_id_ = device_id;
  }
  if (changed) announce(device_id);
  return true;
}

std::optional<DeviceRecord> DeviceManager::get_active_device() const {
  MutexLock lock(mutex_);
  if (!active_device_id_) return std::nullopt;
  for (const auto& record : *cached_devices_) {
    if (record["id"] == *active_device_id_) return record;
  }
  return std::nullopt;
}

std::vector<DeviceRecord> DeviceManager::cached_devices() const {
  std::shared_ptr<const std::vector<DeviceRecord>> list;
  {
    MutexLock lock(mutex_);
    list = cached_devices_;
  }
  return *list;
}

std::vector<std::string> DeviceManager::attached_device_ids() const {
  std::vector<std::string> ids;
  for (const DeviceRecord& record : cached_devices()) ids.push_back(record.value("id", std::string()));
  return ids;
}

std::optional<std::string> DeviceManager::active_device_id() const {
  MutexLock lock(mutex_);
  return active_device_id_;
}

}  // namespace velorin
