#pragma once
// DeviceServices on libimobiledevice, libusbmuxd and libplist: the multiplexer's list and
// pair records, lockdown sessions with their services. Every call opens its own handles,
// so two threads may use it at once. The iOS 17 tunnel is not part of this layer yet.
#include "velorin/ios/device_services.h"

namespace velorin::ios {

class LibimobiledeviceServices final : public DeviceServices {
 public:
  LibimobiledeviceServices();

  std::vector<MuxDevice> list_devices() override;
  std::unique_ptr<LockdownSession> open_lockdown(const std::string& udid,
                                                 const std::optional<std::string>& connection_type = {}) override;
  std::optional<std::string> read_pair_record(const std::string& udid) override;

  std::shared_ptr<RsdTunnel> open_rsd_tunnel(const std::string& udid) override;
  std::shared_ptr<RsdTunnel> open_rsd_tunnel_via(const std::string& udid, LockdownSession& session) override;
  std::shared_ptr<DvtService> open_dvt(const std::shared_ptr<RsdTunnel>& tunnel) override;
  std::shared_ptr<LocationSimulation> open_location_channel(const std::shared_ptr<DvtService>& dvt) override;
};

}  // namespace velorin::ios
