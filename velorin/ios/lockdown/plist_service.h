#pragma once
// PlistChannel over a service connection started on a lockdown session.
#include <memory>
#include <string>

#include "velorin/ios/lockdown/device_connection.h"
#include "velorin/ios/plist_channel.h"

namespace velorin::ios {

class PlistService final : public PlistChannel {
 public:
  PlistService(DeviceHandle device, const lockdownd_service_descriptor& service, std::string name)
      : connection_(std::move(device), service, std::move(name)) {}

  void send(plist_t message) override;
  PlistNode receive(unsigned int timeout_ms) override;
  void send_bytes(std::string_view bytes) override { connection_.send_all(bytes); }

 private:
  ServiceConnection connection_;
};

}  // namespace velorin::ios
