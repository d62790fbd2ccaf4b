#pragma once
// The iOS 17 route as the device-services interface hands it out: the tunnel with its
// service discovery (RsdTunnel), the developer tools service over it (DvtService) and that
// service's location-simulation channel (LocationSimulation). Each handle keeps the one
// below it alive, so releasing them in any order is safe; the last one gone closes the
// connections in order.
#include <chrono>
#include <memory>
#include <string>

#include "velorin/ios/device_services.h"
#include "velorin/ios/remotexpc/rsd.h"
#include "velorin/ios/tunnel/byte_stream.h"
#include "velorin/ios/tunnel/cdtunnel.h"

namespace velorin::ios {

inline constexpr const char* developer_tools_service = "com.apple.instruments.dtservicehub";

struct RsdRouteOptions {
  std::uint32_t requested_mtu = 16000;
  std::chrono::milliseconds handshake_timeout{5000};  // tunnel and discovery handshakes
  std::chrono::milliseconds connect_timeout{5000};    // TCP connections in the tunnel
  std::chrono::milliseconds reply_timeout{10000};     // answers of the developer tools service
};

// Establishes the tunnel over a started CoreDeviceProxy service stream and runs service
// discovery through it. Throws DeviceError with the reason.
std::shared_ptr<RsdTunnel> open_rsd_tunnel_over(std::unique_ptr<ByteStream> proxy_service,
                                                const RsdRouteOptions& options = {});

// Connects to the developer tools service listed by discovery and exchanges capabilities.
// When discovery does not list it, the text says the developer disk image may not be
// mounted.
std::shared_ptr<DvtService> open_developer_tools(const std::shared_ptr<RsdTunnel>& tunnel);

// Opens the location-simulation channel on the developer tools service.
std::shared_ptr<LocationSimulation> open_location_simulation(const std::shared_ptr<DvtService>& dvt);

// What a tunnel made here knows: its parameters and the discovered services.
const TunnelParameters& tunnel_parameters(const RsdTunnel& tunnel);
const RsdHandshake& discovered_services(const RsdTunnel& tunnel);

}  // namespace velorin::ios
