#pragma once
// DeviceServices over the USB multiplexer: its list and pair records, lockdown sessions with
// their services, and from iOS 17 on the tunnel route started through those sessions. The
// device client under it is the one the build chose (libimobiledevice, or our own client of
// the same protocols). Every call opens its own handles, so two threads may use it at once.
#include "velorin/ios/device_services.h"

namespace velorin::ios {

class MuxDeviceServices final : public DeviceServices {
 public:
  MuxDeviceServices();

  std::vector<MuxDevice> list_devices() override;
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override;
  std::unique_ptr<LockdownSession> open_lockdown(const std::string& udid,
                                                 const std::optional<std::string>& connection_type = {}) override;
  std::optional<std::string> read_pair_record(const std::string& udid) override;
};

}  // namespace velorin::ios
