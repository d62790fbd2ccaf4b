#pragma once
// Remote service discovery on the tunnel's RSD port: after the RemoteXPC channel set-up
// the device sends one "Handshake" message with its properties and the services it
// offers inside the tunnel, each with its port.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_iphone/ios17/byte_stream.h"
#include "fakes/fake_iphone/ios17/xpc.h"

namespace fake_iphone::ios17 {

// What the handshake says about the device.
struct RsdDeviceInfo {
  std::string udid;
  std::string product_type = "iPhone15,3";
  std::string product_version = "17.5";
  std::string build_version = "21F79";
  std::string serial_number = "F2LXK0A1B2C3";
};

// The developer tools service the location channel lives on.
inline constexpr char dvt_service_name[] = "com.apple.instruments.dtservicehub";

struct RsdPorts {
  std::uint16_t dvt = 0;  // 0 when the developer disk image is not mounted: the service is not listed
  // Other services the handshake lists; nothing listens on them.
  std::uint16_t first_other = 0;
};

// The handshake message body: MessageType, MessagingProtocolVersion, Properties,
// Services, UUID.
XpcValue make_rsd_handshake(const RsdDeviceInfo& device, const RsdPorts& ports);

// Serves one RSD connection until the host closes it; `on_handshake_sent` (optional) is
// called once the handshake is queued. Returns an empty text for an orderly end, else
// what the host got wrong.
std::string serve_rsd(ByteStream& stream, const XpcValue& handshake,
                      const std::function<void()>& on_handshake_sent = {});

}  // namespace fake_iphone::ios17
