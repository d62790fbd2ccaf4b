#pragma once
// An in-process stand-in for the device layer, for engine and backend tests that are
// about ordering and failure handling rather than the protocols (those run against the
// fake iPhone). Records every set and clear; failures and a gate are scriptable.
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velorin/ios/device_services.h"

namespace velorin::tests {

class MockDevices : public ios::DeviceServices, public std::enable_shared_from_this<MockDevices> {
 public:
  struct Event {
    std::string udid;
    std::string route;  // "legacy" or "dvt"
    bool clear;
    double lat, lon;
  };
  struct Device {
    std::string udid;
    std::optional<std::string> version = "16.7.2";
    std::string connection_type = "USB";
    bool locked = false;
  };

  void add_device(Device d) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(d));
  }
  void remove_device(const std::string& udid) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& d) { return d.udid == udid; });
  }
  void set_locked(const std::string& udid, bool locked) {
    std::lock_guard lock(mutex_);
    for (Device& d : devices_) {
      if (d.udid == udid) d.locked = locked;
    }
  }
  // Sets and clears on this phone wait until it is let go (a phone that hangs).
  void hang(const std::string& udid) {
    std::lock_guard lock(mutex_);
    hanging_.insert(udid);
  }
  void let_go(const std::string& udid) {
    {
      std::lock_guard lock(mutex_);
      hanging_.erase(udid);
    }
    cv_.notify_all();
  }

  std::vector<ios::MuxDevice> list_devices() override;
  std::unique_ptr<ios::LockdownSession> open_lockdown(const std::string& udid,
                                                      const std::optional<std::string>& connection_type) override;
  std::optional<std::string> read_pair_record(const std::string&) override { return std::nullopt; }

  // Each set waits while the gate is closed.
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // Sets that are waiting at the gate now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int lockdown_sessions() const {
    std::lock_guard lock(mutex_);
    return lockdown_sessions_;
  }
  int tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }

  // Failure switches.
  std::atomic<int> fail_next_sets{0};        // the next N sets fail
  std::atomic<int> fail_next_clears{0};      // the next N clears fail
  std::atomic<bool> legacy_unavailable{false};  // simulate-location cannot start
  std::atomic<bool> tunnel_unavailable{false};

  // Used by the mock's services.
  void record_set(const std::string& udid, const std::string& route, bool clear, double lat, double lon);
  void count_tunnel() {
    std::lock_guard lock(mutex_);
    ++tunnels_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  std::set<std::string> hanging_;
  int waiting_ = 0;
  std::vector<Device> devices_;
  std::vector<Event> events_;
  int lockdown_sessions_ = 0;
  int tunnels_ = 0;
};

}  // namespace velorin::tests
