/*
 * Converts between raw IPv6 packets and TcpSegment values, reading and writing the big-endian
 * fields at fixed offsets from the start of each header. Parsing checks the lengths before it
 * reads what they cover, then the checksum, and only then fills in the ports, numbers, options and
 * payload. Building runs the other way and ends with the checksum, which both directions compute
 * with the same function. Nothing here keeps state between calls.
 */
#include "fakes/fake_iphone/ios17/tcp_packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace fake_iphone::ios17 {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Returning nullopt_t, which converts to an empty optional, lets a parser record the reason and
// leave in one statement.
std::nullopt_t reject(std::string* error, const char* text) {
  if (error) *error = text;
  return std::nullopt;
}

}  // namespace

std::optional<Ipv6Address> Ipv6Address::parse(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so text of that length is already too long. The
  // copy below is needed because inet_pton wants a terminated string and a string_view need not be
  // one.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  Ipv6Address address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::string Ipv6Address::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::uint32_t TcpSegment::sequence_length() const {
  return static_cast<std::uint32_t>(payload.size()) + (has(tcp_flag::syn) ? 1 : 0) + (has(tcp_flag::fin) ? 1 : 0);
}

std::uint16_t tcp_checksum(const Ipv6Address& source, const Ipv6Address& destination,
                           std::span<const std::uint8_t> tcp_bytes) {
  // Carries pile up above bit 15 and are folded back in at the end: 0x1fffe becomes 0xfffe + 1 =
  // 0xffff, whose complement is 0.
  std::uint64_t sum = 0;
  auto add_bytes = [&sum](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
  };
  add_bytes(source.bytes.data(), 16);
  add_bytes(destination.bytes.data(), 16);
  sum += static_cast<std::uint32_t>(tcp_bytes.size());
  sum += ip_protocol_tcp;
  add_bytes(tcp_bytes.data(), tcp_bytes.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::optional<TcpSegment> parse_tcp_packet(std::span<const std::uint8_t> packet, std::string* error) {
  if (packet.size() < ipv6_header_size) return reject(error, "shorter than an IPv6 header");
  const std::uint8_t* ip = packet.data();
  if ((ip[0] >> 4) != 6) return reject(error, "not IPv6");
  std::size_t payload_length = get16(ip + 4);
  // The length must match exactly, so both a cut-off packet and one with trailing bytes are
  // refused.
  if (ipv6_header_size + payload_length != packet.size())
    return reject(error, "payload length does not match the packet");
  if (ip[6] != ip_protocol_tcp) return reject(error, "not TCP");
  if (payload_length < 20) return reject(error, "shorter than a TCP header");

  TcpSegment segment;
  std::memcpy(segment.source.bytes.data(), ip + 8, 16);
  std::memcpy(segment.destination.bytes.data(), ip + 24, 16);
  const std::uint8_t* tcp = ip + ipv6_header_size;
  // The high four bits count 32-bit words: 5 gives the minimum of 20 bytes, 15 the maximum of 60.
  std::size_t header_length = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (header_length < 20 || header_length > payload_length)
    return reject(error, "bad TCP data offset");
  // The sum includes the checksum field as received, so an intact segment folds to 0xffff and
  // yields 0.
  if (tcp_checksum(segment.source, segment.destination, {tcp, payload_length}) != 0)
    return reject(error, "bad TCP checksum");

  segment.source_port = get16(tcp);
  segment.destination_port = get16(tcp + 2);
  segment.seq = get32(tcp + 4);
  segment.ack = get32(tcp + 8);
  segment.flags = tcp[13];
  segment.window = get16(tcp + 14);

  // Options: only the maximum segment size matters here; the rest are skipped.
  std::size_t at = 20;
  // Kind 0 ends the list and kind 1 is a single padding byte. Any other option has a length byte
  // that counts the kind and length bytes too, so a length below 2 is invalid, and 0 would keep
  // the loop in place.
  while (at < header_length) {
    std::uint8_t kind = tcp[at];
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    if (at + 1 >= header_length) return reject(error, "truncated TCP option");
    std::size_t length = tcp[at + 1];
    if (length < 2 || at + length > header_length) return reject(error, "bad TCP option length");
    if (kind == 2 && length == 4) segment.mss = get16(tcp + at + 2);
    at += length;
  }
  segment.payload.assign(tcp + header_length, tcp + payload_length);
  return segment;
}

std::vector<std::uint8_t> build_tcp_packet(const TcpSegment& segment) {
  // The one option written takes 4 bytes, which keeps the header a whole number of 32-bit words:
  // 24 / 4 = 6, stored as 0x60.
  std::size_t header_length = segment.mss ? 24 : 20;
  std::size_t tcp_length = header_length + segment.payload.size();
  std::vector<std::uint8_t> packet(ipv6_header_size + tcp_length, 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x60;
  put16(ip + 4, static_cast<std::uint16_t>(tcp_length));
  ip[6] = ip_protocol_tcp;
  ip[7] = 64;
  std::memcpy(ip + 8, segment.source.bytes.data(), 16);
  std::memcpy(ip + 24, segment.destination.bytes.data(), 16);

  std::uint8_t* tcp = ip + ipv6_header_size;
  put16(tcp, segment.source_port);
  put16(tcp + 2, segment.destination_port);
  put32(tcp + 4, segment.seq);
  put32(tcp + 8, segment.ack);
  tcp[12] = static_cast<std::uint8_t>((header_length / 4) << 4);
  tcp[13] = segment.flags;
  put16(tcp + 14, segment.window);
  if (segment.mss) {
    tcp[20] = 2;
    tcp[21] = 4;
    put16(tcp + 22, *segment.mss);
  }
  // An empty payload's data() may be null, which memcpy must never be given.
  if (!segment.payload.empty()) std::memcpy(tcp + header_length, segment.payload.data(), segment.payload.size());
  // This must come last, when the other fields and the payload are in place and the checksum field
  // itself is still zero.
  put16(tcp + 16, tcp_checksum(segment.source, segment.destination, {tcp, tcp_length}));
  return packet;
}

}  // namespace fake_iphone::ios17
