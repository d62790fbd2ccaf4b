#pragma once
// IPv6 packets carrying TCP segments, as they cross the device tunnel: building them with
// correct checksums, and reading them back with every length and checksum checked.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

using Ipv6Address = std::array<std::uint8_t, 16>;

// "fd00::1" and the like; throws DeviceError for anything that is not an IPv6 address.
Ipv6Address parse_ipv6_address(const std::string& text);
std::string format_ipv6_address(const Ipv6Address& address);

namespace tcp_flags {
constexpr std::uint8_t fin = 0x01;
constexpr std::uint8_t syn = 0x02;
constexpr std::uint8_t rst = 0x04;
constexpr std::uint8_t psh = 0x08;
constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flags

struct TcpSegment {
  Ipv6Address source{};
  Ipv6Address destination{};
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;          // the maximum segment size option (SYN only)
  std::optional<std::uint8_t> window_scale;  // the window scale option (SYN only)
  Bytes payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment occupies: its payload plus one for SYN and one for FIN.
  std::uint32_t sequence_length() const;
};

constexpr std::size_t ipv6_header_size = 40;
constexpr std::uint8_t ipv6_next_header_tcp = 6;

// The whole IPv6 packet for a segment: hop limit 64, TCP checksum over the pseudo-header.
Bytes encode_tcp_packet(const TcpSegment& segment);

// Reads one IPv6 packet. Returns nullopt for a well-formed packet that carries something
// other than TCP; throws DeviceError with the reason for a malformed packet (truncated,
// a length that disagrees with the data, a bad checksum, a bad option).
std::optional<TcpSegment> decode_tcp_packet(std::span<const std::uint8_t> packet);

// The Internet checksum of TCP over IPv6 (pseudo-header included) for a whole TCP segment.
std::uint16_t tcp_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                           std::span<const std::uint8_t> tcp_segment);

}  // namespace velorin::ios
