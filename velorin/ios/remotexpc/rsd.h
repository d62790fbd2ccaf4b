#pragma once
// Remote service discovery (RSD): over RemoteXPC the device introduces itself and lists
// its services with their ports inside the tunnel.
#include <map>
#include <string>
#include <string_view>

#include "velorin/ios/remotexpc/remote_xpc.h"

namespace velorin::ios {

struct RsdService {
  std::uint16_t port = 0;
  bool uses_remote_xpc = false;
};

struct RsdHandshake {
  std::map<std::string, RsdService, std::less<>> services;
  std::string udid;             // Properties.UniqueDeviceID, when given
  std::string product_version;  // Properties.OSVersion, when given

  const RsdService* find(std::string_view name) const;
};

// Our own introduction, sent before the device's is read: the current RemoteXPC peers do.
xpc::Value rsd_client_handshake();

// Reads the device's handshake message. Throws DeviceError with the reason when it is not
// a handshake with a service list; entries without a usable port are left out.
RsdHandshake parse_rsd_handshake(const xpc::Value& message);

// Sends ours and reads the device's.
RsdHandshake exchange_rsd_handshake(RemoteXpcConnection& connection, Deadline deadline);

}  // namespace velorin::ios
