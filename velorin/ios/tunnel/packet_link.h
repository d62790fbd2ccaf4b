#pragma once
// A link that carries whole IPv6 packets: the device tunnel, or a scripted peer in a test.
#include <optional>
#include <span>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

class PacketLink {
 public:
  virtual ~PacketLink() = default;
  // Sends one packet. Throws DeviceError when the link is gone.
  virtual void send_packet(std::span<const std::uint8_t> packet) = 0;
  // The next packet, or nullopt when the deadline passes first. Throws DeviceError when the
  // link is gone or carries something that is not an IPv6 packet.
  virtual std::optional<Bytes> receive_packet(Deadline deadline) = 0;
};

}  // namespace velorin::ios
