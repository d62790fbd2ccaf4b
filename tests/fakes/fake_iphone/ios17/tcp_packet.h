#pragma once
// IPv6 packets that carry TCP, as they travel through the CoreDeviceProxy tunnel: parsing
// with checksum verification, and building with the checksum filled in.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fake_iphone::ios17 {

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};

  // Standard text forms ("fd00::1", "fd00:0:0:0:0:0:0:1"); nullopt when malformed.
  static std::optional<Ipv6Address> parse(std::string_view text);
  // The compressed text form ("fd12:3456:789a::1").
  std::string to_string() const;
  bool operator==(const Ipv6Address&) const = default;
};

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcp_flag

struct TcpSegment {
  Ipv6Address source;
  Ipv6Address destination;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;  // the maximum segment size option, on SYN segments
  std::vector<std::uint8_t> payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space the segment occupies: its payload plus one each for SYN and FIN.
  std::uint32_t sequence_length() const;
};

inline constexpr std::size_t ipv6_header_size = 40;
inline constexpr std::uint8_t ip_protocol_tcp = 6;

// Parses one whole IPv6 packet. Returns nullopt, with the reason in *error, for anything
// that is not a well-formed TCP segment with a correct checksum.
std::optional<TcpSegment> parse_tcp_packet(std::span<const std::uint8_t> packet, std::string* error = nullptr);

// Builds the IPv6 packet for a segment (hop limit 64, checksum computed).
std::vector<std::uint8_t> build_tcp_packet(const TcpSegment& segment);

// The TCP checksum over the IPv6 pseudo-header and the TCP header plus payload.
std::uint16_t tcp_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                           std::span<const std::uint8_t> tcp_bytes);

}  // namespace fake_iphone::ios17
