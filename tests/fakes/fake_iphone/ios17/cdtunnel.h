#pragma once
// The CDTunnel handshake, device side. Each message is the magic "CDTunnel", a 16-bit
// big-endian body length and a JSON body. The host asks with
// {"type": "clientHandshakeRequest", "mtu": N}; the device answers with
// {"clientParameters": {"address", "mtu", "netmask"}, "serverAddress", "serverRSDPort",
// "type": "serverHandshakeResponse"}. After that the stream carries bare IPv6 packets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_iphone/ios17/byte_stream.h"
#include "fakes/fake_iphone/ios17/tcp_packet.h"

namespace fake_iphone::ios17 {

inline constexpr std::uint16_t cdtunnel_min_mtu = 1280;
inline constexpr std::uint16_t cdtunnel_max_mtu = 16000;

struct CdTunnelRequest {
  std::optional<std::uint64_t> mtu;  // as the host asked; absent when it named none
};

struct CdTunnelParameters {
  Ipv6Address client_address;
  Ipv6Address server_address;
  std::string netmask = "ffff:ffff:ffff:ffff::";
  std::uint16_t mtu = cdtunnel_min_mtu;
  std::uint16_t rsd_port = 0;
};

// Reads the host's request. nullopt, with the reason in *error, for a wrong magic, a
// stream that ends early, a body that is not a JSON object, or another message type.
std::optional<CdTunnelRequest> read_cdtunnel_request(ByteStream& stream, std::string* error = nullptr);

// The MTU the device grants for a request: what was asked, kept within 1280..16000.
std::uint16_t negotiated_mtu(const CdTunnelRequest& request);

// The whole response message, magic and length included.
std::vector<std::uint8_t> encode_cdtunnel_response(const CdTunnelParameters& parameters);

}  // namespace fake_iphone::ios17
