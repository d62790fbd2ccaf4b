#pragma once
// The CoreDeviceProxy tunnel protocol: a "CDTunnel" handshake (magic, a 16-bit big-endian
// length, a JSON body) that gives both ends their IPv6 addresses, the MTU and the port of
// remote service discovery; after it the stream carries raw IPv6 packets back to back.
#include <memory>
#include <string>

#include "velorin/ios/tunnel/packet_link.h"
#include "velorin/ios/tunnel/tcp_segment.h"

namespace velorin::ios {

struct TunnelParameters {
  std::string client_address;  // ours inside the tunnel
  std::string server_address;  // the device's
  std::uint32_t mtu = 0;
  std::uint16_t rsd_port = 0;
};

// {"type":"clientHandshakeRequest","mtu":<mtu>} with the magic and length in front.
Bytes encode_tunnel_handshake_request(std::uint32_t mtu);

// The JSON body of the device's answer. Throws DeviceError with the reason when it is not
// a server handshake response with usable addresses, MTU and port.
TunnelParameters parse_tunnel_handshake_response(std::span<const std::uint8_t> body);

// Sends the request and reads the answer (magic checked, body length capped by the 16-bit
// field) from the service stream.
TunnelParameters exchange_tunnel_handshake(ByteStream& stream, std::uint32_t requested_mtu, Deadline deadline);

// The packets of an established tunnel over its service stream. A partial packet survives
// a deadline; anything that is not an IPv6 packet ends the link (the stream is out of step).
class TunnelLink final : public PacketLink {
 public:
  explicit TunnelLink(std::shared_ptr<ByteStream> stream);
  void send_packet(std::span<const std::uint8_t> packet) override;
  std::optional<Bytes> receive_packet(Deadline deadline) override;

 private:
  std::shared_ptr<ByteStream> stream_;
  Bytes pending_;
  std::size_t filled_ = 0;
};

// How many bytes of `buffer` the first packet takes: 0 when more bytes are needed; throws
// DeviceError when the bytes are not an IPv6 packet header.
std::size_t ipv6_packet_length(std::span<const std::uint8_t> buffer);

}  // namespace velorin::ios
