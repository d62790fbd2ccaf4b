/*
 * Opens the tunnel with one framed JSON exchange and then splits the same byte stream into IPv6
 * packets. The request and the answer share one frame: magic, two length bytes, body. The answer
 * is checked in full before its parameters are handed out. After that TunnelLink collects whatever
 * the stream delivers in one buffer and uses the length in each IPv6 header to find where a packet
 * ends.
 */
#include "velorin/ios/tunnel/cdtunnel.h"

#include <cstring>

#include <fmt/format.h>

#include "velorin/base/json.h"
#include "velorin/base/json_text.h"

namespace velorin::ios {
namespace {

constexpr char magic[] = "CDTunnel";
// Leaves out the terminating NUL, which is not sent: 8 bytes.
constexpr std::size_t magic_size = sizeof magic - 1;

std::string text_field(const json& j, const char* key, const char* where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string())
    throw ProtocolError(fmt::format("tunnel handshake answer has no {} {}", where, key));
  return it->get<std::string>();
}

std::uint64_t number_field(const json& j, const char* key, const char* where) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    // Also takes a non-negative number held as a signed integer. Negative numbers and fractions
    // fall through to the error.
    if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    throw ProtocolError(fmt::format("tunnel handshake answer has no {} {}", where, key));
  }
  return it->get<std::uint64_t>();
}

}  // namespace

Bytes encode_tunnel_handshake_request(std::uint32_t mtu) {
  const std::string body = json{{"type", "clientHandshakeRequest"}, {"mtu", mtu}}.dump();
  Bytes out(magic, magic + magic_size);
  // High byte first. With an MTU of 16000 the body is 45 bytes, so the length bytes are 00 2D and
  // the whole request is 55 bytes. The MTU is the one part that varies, so the body stays far
  // below the 16-bit limit.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TunnelParameters parse_tunnel_handshake_response(std::span<const std::uint8_t> body) {
  json j = parse_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (j.is_discarded() || !j.is_object()) throw ProtocolError("tunnel handshake answer is not a JSON object");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || *type != "serverHandshakeResponse")
    throw ProtocolError("tunnel handshake answer is not a serverHandshakeResponse");
  auto client = j.find("clientParameters");
  if (client == j.end() || !client->is_object()) throw ProtocolError("tunnel handshake answer has no clientParameters");

  TunnelParameters p;
  p.client_address = text_field(*client, "address", "client");
  p.server_address = text_field(j, "serverAddress", "server");
  // The MTU and our address sit inside clientParameters, the device's address and port at the top
  // level.
  const std::uint64_t mtu = number_field(*client, "mtu", "client");
  const std::uint64_t port = number_field(j, "serverRSDPort", "server");
  // Below 1280 IPv6 cannot work; above 64 KiB a packet's length field cannot say it.
  if (mtu < 1280 || mtu > 65535) throw ProtocolError(fmt::format("tunnel MTU {} is out of range", mtu));
  // Checked while still 64 bits wide: cast first, a port of 65537 would turn into 1 and pass.
  if (port == 0 || port > 65535) throw ProtocolError(fmt::format("tunnel RSD port {} is out of range", port));
  p.mtu = static_cast<std::uint32_t>(mtu);
  p.rsd_port = static_cast<std::uint16_t>(port);
  // The results are dropped; the calls make an unusable address fail here, before a TCP stack is
  // built on it.
  parse_ipv6_address(p.client_address);
  parse_ipv6_address(p.server_address);
  return p;
}

TunnelParameters exchange_tunnel_handshake(ByteStream& stream, std::uint32_t requested_mtu, Deadline deadline) {
  stream.write(encode_tunnel_handshake_request(requested_mtu));
  std::uint8_t header[magic_size + 2];
  read_exact(stream, header, deadline, "the tunnel handshake answer");
  if (std::memcmp(header, magic, magic_size) != 0)
    throw ProtocolError("tunnel handshake answer does not start with CDTunnel");
  // Bytes 01 2C give 300. Exactly that many are read next, because whatever follows the body
  // already belongs to the first packet.
  const std::size_t length = (static_cast<std::size_t>(header[magic_size]) << 8) | header[magic_size + 1];
  Bytes body(length);
  read_exact(stream, body, deadline, "the tunnel handshake answer");
  return parse_tunnel_handshake_response(body);
}

std::size_t ipv6_packet_length(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  // The version is in the top four bits of the first byte, so a stream out of step is noticed
  // before a full header has arrived.
  if ((buffer[0] >> 4) != 6)
    throw ProtocolError(
        fmt::format("the tunnel carried something that is not an IPv6 packet (version {})", buffer[0] >> 4));
  if (buffer.size() < ipv6_header_size) return 0;
  // The header's length field counts only what follows the 40 fixed bytes: 05 14 is 1300, so the
  // packet takes 1340.
  const std::size_t total = ipv6_header_size + ((static_cast<std::size_t>(buffer[4]) << 8) | buffer[5]);
  return buffer.size() >= total ? total : 0;
}

TunnelLink::TunnelLink(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)), pending_(128 * 1024) {}

void TunnelLink::send_packet(std::span<const std::uint8_t> packet) { stream_->write(packet); }

std::optional<Bytes> TunnelLink::receive_packet(Deadline deadline) {
  for (;;) {
    // Looks in the buffer before reading, since one read may bring several packets. Those are
    // handed out one per call without touching the stream, even past the deadline.
    const std::size_t length = ipv6_packet_length(std::span(pending_.data(), filled_));
    if (length > 0) {
      Bytes packet(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
      // Moves the start of the next packet to the front; memmove because the ranges may overlap.
      // With 3000 bytes held and a packet of 1340, 1660 remain.
      std::memmove(pending_.data(), pending_.data() + length, filled_ - length);
      filled_ -= length;
      return packet;
    }
    // The buffer always has room: a packet is at most 40 + 65535 bytes.
    std::size_t n = stream_->read(std::span(pending_.data() + filled_, pending_.size() - filled_), deadline);
    // Means the deadline only because the span was not empty; a full buffer would make FdStream
    // return 0 as well.
    if (n == 0) return std::nullopt;
    filled_ += n;
  }
}

}  // namespace velorin::ios
