/*
 * Carries location calls from a listed phone to the event log: a lockdown session gives out
 * channels, and a channel's set or clear ends in record_set, which waits, fails or appends an
 * event. Sessions and channels share ownership of the MockDevices, so it outlives them.
 */
#include "support/mock_devices.h"

namespace velorin::tests {
namespace {

class MockLocation : public ios::LocationChannel {
 public:
  MockLocation(std::shared_ptr<MockDevices> owner, std::string udid, std::string route)
      : owner_(std::move(owner)), udid_(std::move(udid)), route_(std::move(route)) {}
  void set(double lat, double lon) override { owner_->record_set(udid_, route_, false, lat, lon); }
  // The zeros are only fillers; the clear flag tells this event from a set at 0, 0.
  void clear() override { owner_->record_set(udid_, route_, true, 0, 0); }

 private:
  std::shared_ptr<MockDevices> owner_;
  std::string udid_, route_;
};

class MockSession : public ios::LockdownSession {
 public:
  MockSession(std::shared_ptr<MockDevices> owner, MockDevices::Device device)
      : owner_(std::move(owner)), device_(std::move(device)) {}
  std::optional<std::string> get_value(const std::string& key) override {
    if (key == "ProductVersion") return device_.version;
    if (key == "DeviceName") return "iPhone";
    return std::nullopt;
  }
  std::optional<bool> developer_mode_status() override { return true; }
  std::unique_ptr<ios::LocationChannel> start_simulate_location() override {
    if (owner_->legacy_unavailable) throw ios::DeviceError(ios::DeviceErrorCode::service_refused, "InvalidService");
    return std::make_unique<MockLocation>(owner_, device_.udid, "legacy");
  }
  std::unique_ptr<ios::LocationChannel> open_developer_tools_location() override {
    if (owner_->tunnel_unavailable) throw ios::DeviceError("tunnel refused");
    owner_->count_tunnel();
    return std::make_unique<MockLocation>(owner_, device_.udid, "dvt");
  }
  std::vector<std::string> copy_provisioning_profiles() override { return {}; }

 private:
  std::shared_ptr<MockDevices> owner_;
  MockDevices::Device device_;
};

}  // namespace

std::vector<ios::MuxDevice> MockDevices::list_devices() {
  std::lock_guard lock(mutex_);
  std::vector<ios::MuxDevice> out;
  // Handles follow list position on each call: remove the first of two phones and the other's
  // handle drops from 2 to 1.
  std::uint32_t handle = 1;
  for (const auto& d : devices_) out.push_back({d.udid, d.connection_type, handle++, d.udid});
  return out;
}

std::unique_ptr<ios::LockdownSession> MockDevices::open_lockdown(const std::string& udid,
                                                                 const std::optional<std::string>&) {
  std::lock_guard lock(mutex_);
  for (const auto& d : devices_) {
    if (d.udid != udid) continue;
    if (d.locked) throw ios::DeviceError(ios::DeviceErrorCode::locked, "Could not connect to lockdownd: PasswordProtected");
    ++lockdown_sessions_;
    // shared_from_this() needs the MockDevices to be held by a shared_ptr, else it throws. The
    // session gets a copy of the device, so a later set_locked or remove_device does not reach it.
    return std::make_unique<MockSession>(shared_from_this(), d);
  }
  throw ios::DeviceError(ios::DeviceErrorCode::device_gone, "No device found with udid " + udid);
}

void MockDevices::record_set(const std::string& udid, const std::string& route, bool clear, double lat, double lon) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The wait releases the mutex, so the test can open the gate or let the phone go meanwhile.
  // Clears are held here as well as sets.
  cv_.wait(lock, [&] { return gate_open_ && !hanging_.count(udid); });
  --waiting_;
  // Checked after the wait, so a switch thrown while a call is held still hits it. With
  // fail_next_sets at 2, two sets throw and leave no event, and the third is recorded.
  if (!clear && fail_next_sets > 0) {
    --fail_next_sets;
    throw ios::DeviceError("connection reset by device");
  }
  if (clear && fail_next_clears > 0) {
    --fail_next_clears;
    throw ios::DeviceError("connection reset by device");
  }
  events_.push_back({udid, route, clear, lat, lon});
}

}  // namespace velorin::tests
