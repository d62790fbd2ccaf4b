/*
 * Turns a TcpSegment into a complete IPv6 packet and back. Encoding lays down the TCP header,
 * options and payload with a zero checksum, sums the result, patches the sum in and then puts the
 * IPv6 header in front. Decoding works from the outside in: the IPv6 lengths, the TCP header
 * length and the checksum are tested before the ports, flags, options and payload are taken. Both
 * directions share tcp_checksum and the big-endian helpers. Nothing here keeps state between
 * calls.
 */
#include "velorin/ios/tunnel/tcp_segment.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

namespace velorin::ios {
namespace {

constexpr std::size_t tcp_header_size = 20;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// The caller must already know that at + 1 lies inside p. The bytes 0x12 0x34 give 0x1234.
std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(p, at)) << 16) | get16(p, at + 2);
}

}  // namespace

Ipv6Address parse_ipv6_address(const std::string& text) {
  Ipv6Address a{};
  if (::inet_pton(AF_INET6, text.c_str(), a.data()) != 1) throw ProtocolError("not an IPv6 address: \"" + text + "\"");
  return a;
}

std::string format_ipv6_address(const Ipv6Address& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
  return buf;
}

// A bare SYN gives 1, a FIN with 10 bytes gives 11 and a plain acknowledgement gives 0.
std::uint32_t TcpSegment::sequence_length() const {
  return static_cast<std::uint32_t>(payload.size()) + (has(tcp_flags::syn) ? 1 : 0) + (has(tcp_flags::fin) ? 1 : 0);
}

std::uint16_t tcp_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                           std::span<const std::uint8_t> tcp_segment) {
  // Carries collect in the wide sum and are folded in at the end: 0x1fffe folds to 0xffff. One
  // fold can carry again, as 0x1ffff gives 0x10000, hence a loop.
  std::uint64_t sum = 0;
  auto add_bytes = [&sum](std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
    // An odd last byte is the high half of a word padded with zero, so 0xab counts as 0xab00. The
    // addresses have even lengths, so summing the pieces one by one keeps the words aligned.
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  };
  add_bytes(source);
  add_bytes(destination);
  const auto length = static_cast<std::uint32_t>(tcp_segment.size());
  sum += length >> 16;
  sum += length & 0xffff;
  sum += ipv6_next_header_tcp;
  add_bytes(tcp_segment);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Over a segment whose checksum field is already filled in correctly, the result is 0;
  // decode_tcp_packet relies on that.
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

Bytes encode_tcp_packet(const TcpSegment& s) {
  Bytes tcp;
  tcp.reserve(tcp_header_size + 8 + s.payload.size());
  put16(tcp, s.source_port);
  put16(tcp, s.destination_port);
  put32(tcp, s.seq);
  put32(tcp, s.ack);
  Bytes options;
  if (s.mss) {
    options.push_back(2);
    options.push_back(4);
    put16(options, *s.mss);
  }
  if (s.window_scale) {
    options.push_back(1);  // no-operation, to keep the next option aligned
    options.push_back(3);
    options.push_back(3);
    options.push_back(*s.window_scale);
  }
  while (options.size() % 4) options.push_back(0);
  // With both options there are 4 + 4 option bytes, so the header is 28 bytes, or 7 words, and the
  // offset byte becomes 0x70.
  const std::size_t header = tcp_header_size + options.size();
  tcp.push_back(static_cast<std::uint8_t>((header / 4) << 4));
  tcp.push_back(s.flags);
  put16(tcp, s.window);
  put16(tcp, 0);  // checksum, filled in below
  put16(tcp, 0);  // urgent pointer
  tcp.insert(tcp.end(), options.begin(), options.end());
  tcp.insert(tcp.end(), s.payload.begin(), s.payload.end());
  const std::uint16_t sum = tcp_checksum(s.source, s.destination, tcp);
  tcp[16] = static_cast<std::uint8_t>(sum >> 8);
  tcp[17] = static_cast<std::uint8_t>(sum);

  Bytes packet;
  packet.reserve(ipv6_header_size + tcp.size());
  put32(packet, 0x60000000u);
  // Counts the TCP header, options and payload, but not the IPv6 header. The field has 16 bits, so
  // the TCP part must stay within 65535 bytes.
  put16(packet, static_cast<std::uint16_t>(tcp.size()));
  packet.push_back(ipv6_next_header_tcp);
  packet.push_back(64);
  packet.insert(packet.end(), s.source.begin(), s.source.end());
  packet.insert(packet.end(), s.destination.begin(), s.destination.end());
  packet.insert(packet.end(), tcp.begin(), tcp.end());
  return packet;
}

std::optional<TcpSegment> decode_tcp_packet(std::span<const std::uint8_t> p) {
  if (p.size() < ipv6_header_size)
    throw ProtocolError(
        fmt::format("truncated IPv6 packet: {} bytes, the header alone is {}", p.size(), ipv6_header_size));
  if ((p[0] >> 4) != 6) throw ProtocolError(fmt::format("not an IPv6 packet (version {})", p[0] >> 4));
  const std::size_t payload_length = get16(p, 4);
  // Both directions count: missing bytes and trailing extra bytes are refused alike.
  if (payload_length != p.size() - ipv6_header_size)
    throw ProtocolError(fmt::format("IPv6 payload length {} disagrees with the {} bytes that follow the header",
                                  payload_length, p.size() - ipv6_header_size));
  // An IPv6 extension header in front of TCP also has another number here, so such a packet comes
  // back as nullopt too.
  if (p[6] != ipv6_next_header_tcp) return std::nullopt;

  TcpSegment s;
  std::copy(p.begin() + 8, p.begin() + 24, s.source.begin());
  std::copy(p.begin() + 24, p.begin() + 40, s.destination.begin());
  auto tcp = p.subspan(ipv6_header_size);
  if (tcp.size() < tcp_header_size)
    throw ProtocolError(
        fmt::format("truncated TCP segment: {} bytes, the header alone is {}", tcp.size(), tcp_header_size));
  // The upper four bits count 4-byte words, so 5 means 20 bytes and 15 means 60. The check below
  // keeps the option and payload ranges inside the segment.
  const std::size_t header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (header < tcp_header_size || header > tcp.size())
    throw ProtocolError(fmt::format("TCP header length {} does not fit the {}-byte segment", header, tcp.size()));
  if (tcp_checksum(s.source, s.destination, tcp) != 0) throw ProtocolError("TCP checksum mismatch");

  s.source_port = get16(tcp, 0);
  s.destination_port = get16(tcp, 2);
  s.seq = get32(tcp, 4);
  s.ack = get32(tcp, 8);
  s.flags = tcp[13];
  s.window = get16(tcp, 14);

  auto options = tcp.subspan(tcp_header_size, header - tcp_header_size);
  for (std::size_t i = 0; i < options.size();) {
    const std::uint8_t kind = options[i];
    if (kind == 0) break;  // end of the option list
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) throw ProtocolError("truncated TCP option");
    const std::size_t len = options[i + 1];
    // The length includes the kind and length bytes themselves. Without the lower bound, a length
    // of 0 would leave i where it is and the loop would not end.
    if (len < 2 || i + len > options.size())
      throw ProtocolError(fmt::format("TCP option {} has a bad length {}", kind, len));
    if (kind == 2) {
      if (len != 4) throw ProtocolError("TCP maximum segment size option has a bad length");
      s.mss = get16(options, i + 2);
    } else if (kind == 3) {
      if (len != 3) throw ProtocolError("TCP window scale option has a bad length");
      s.window_scale = options[i + 2];
    }
    // Options of other kinds are stepped over by their length.
    i += len;
  }
  s.payload.assign(tcp.begin() + static_cast<std::ptrdiff_t>(header), tcp.end());
  return s;
}

}  // namespace velorin::ios
