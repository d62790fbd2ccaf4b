#pragma once
// The iOS 17 route to a device's simulated location, over a started CoreDeviceProxy
// service: the tunnel with its service discovery, the developer tools service over it,
// and that service's location-simulation channel. The channel handed out owns the whole
// chain; letting it go closes the connections in order.
#include <chrono>
#include <cstdint>
#include <memory>

#include "velorin/ios/device_services.h"
#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

inline constexpr const char* developer_tools_service = "com.apple.instruments.dtservicehub";

struct DeveloperToolsRouteOptions {
  std::uint32_t requested_mtu = 16000;
  std::chrono::milliseconds handshake_timeout{5000};  // tunnel and discovery handshakes
  std::chrono::milliseconds connect_timeout{5000};    // TCP connections in the tunnel
  std::chrono::milliseconds reply_timeout{10000};     // answers of the developer tools service
};

// Establishes the tunnel over the proxy service's stream, runs service discovery, connects
// to the developer tools service and opens its location-simulation channel. Throws
// DeviceError with the reason; when discovery does not list the developer tools service
// the code is developer_unavailable and the text says the developer disk image may not be
// mounted.
std::unique_ptr<LocationChannel> open_developer_tools_location_over(std::unique_ptr<ByteStream> proxy_service,
                                                                    const DeveloperToolsRouteOptions& options = {});

}  // namespace velorin::ios
