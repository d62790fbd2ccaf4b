// The CoreDeviceProxy tunnel handshake and its packet framing.
#include <gtest/gtest.h>

#include <thread>

#include "support/byte_pipe.h"
#include "velorin/ios/tunnel/cdtunnel.h"

using namespace velorin::ios;
using velorin::tests::make_byte_pipe;
using namespace std::chrono_literals;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a handshake message by hand, independently of the code under test: the 8-byte magic, the
// body's length as two bytes with the high one first, then the body. The 45-byte request gets 00
// 2D. Two bytes hold lengths up to 65535.
Bytes framed(std::string_view body) {
  Bytes out = bytes_of("CDTunnel");
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

const char* good_answer =
    R"({"clientParameters":{"address":"fd58:8c92:8961::2","mtu":1280,"netmask":"ffff:ffff:ffff:ffff::"},)"
    R"("serverAddress":"fd58:8c92:8961::1","serverRSDPort":56307,"type":"serverHandshakeResponse"})";

TEST(CdTunnel, RequestIsMagicLengthAndJson) {
  const std::string body = R"({"type":"clientHandshakeRequest","mtu":16000})";
  // Compares bytes, not parsed JSON, so the key order and the lack of spaces are fixed too.
  EXPECT_EQ(encode_tunnel_handshake_request(16000), framed(body));
}

TEST(CdTunnel, ExchangeReadsTheDevicesParameters) {
  auto [ours, theirs] = make_byte_pipe();
  std::thread device([&theirs = theirs] {
    // Magic, length field and the 45 bytes of JSON that a request with MTU 16000 takes. Reading
    // exactly this much makes the device answer only after the whole request has arrived.
    Bytes request(8 + 2 + 45);
    read_exact(*theirs, request, deadline_in(1s), "the request");
    // The answer arrives in two pieces, split inside the magic.
    const Bytes answer = framed(good_answer);
    theirs->write(std::span(answer).subspan(0, 5));
    theirs->write(std::span(answer).subspan(5));
  });
  const TunnelParameters p = exchange_tunnel_handshake(*ours, 16000, deadline_in(1s));
  device.join();
  EXPECT_EQ(p.client_address, "fd58:8c92:8961::2");
  EXPECT_EQ(p.server_address, "fd58:8c92:8961::1");
  EXPECT_EQ(p.mtu, 1280u);
  EXPECT_EQ(p.rsd_port, 56307);
}

TEST(CdTunnel, BadAnswersAreErrorsWithAText) {
  struct Case {
    const char* name;
    std::string body;
    const char* text;
  };
  // Apart from the first three, each answer is complete but for one flaw, so the text shows which
  // check caught it. 576 is below 1280, the smallest MTU IPv6 allows, and 70000 does not fit a
  // 16-bit port.
  const Case cases[] = {
      {"not JSON", "{oops", "not a JSON object"},
      {"wrong type", R"({"type":"clientHandshakeRequest"})", "not a serverHandshakeResponse"},
      {"no client parameters", R"({"type":"serverHandshakeResponse"})", "no clientParameters"},
      {"no server address",
       R"({"type":"serverHandshakeResponse","clientParameters":{"address":"fd00::2","mtu":1280},"serverRSDPort":1})",
       "no server serverAddress"},
      {"MTU too small",
       R"({"type":"serverHandshakeResponse","clientParameters":{"address":"fd00::2","mtu":576},"serverAddress":"fd00::1","serverRSDPort":1})",
       "MTU 576 is out of range"},
      {"port out of range",
       R"({"type":"serverHandshakeResponse","clientParameters":{"address":"fd00::2","mtu":1280},"serverAddress":"fd00::1","serverRSDPort":70000})",
       "port 70000 is out of range"},
      {"address is not IPv6",
       R"({"type":"serverHandshakeResponse","clientParameters":{"address":"10.0.0.2","mtu":1280},"serverAddress":"fd00::1","serverRSDPort":1})",
       "not an IPv6 address"},
  };
  for (const auto& c : cases) {
    try {
      parse_tunnel_handshake_response(bytes_of(c.body));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }

  auto [ours, theirs] = make_byte_pipe();
  Bytes wrong = framed(good_answer);
  // The length and the JSON stay valid, so only the check of the magic can refuse this answer.
  wrong[0] = 'X';
  theirs->write(wrong);
  EXPECT_THROW(exchange_tunnel_handshake(*ours, 1280, deadline_in(1s)), DeviceError);

  auto [ours2, theirs2] = make_byte_pipe();
  // Five of the magic's eight bytes, with the other end still open: the reader has to give up at
  // its deadline, not at an end of stream.
  theirs2->write(bytes_of("CDTun"));
  try {
    exchange_tunnel_handshake(*ours2, 1280, deadline_in(30ms));
    ADD_FAILURE() << "a half answer was accepted";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for the tunnel handshake answer");
  }
}

// Makes a minimal IPv6 packet: a 40-byte header, then the payload. The high half of byte 0 is the
// version, 6, and bytes 4 and 5 hold the payload length without the header, high byte first: 1000
// becomes 03 E8. That length is how the link finds where a packet ends.
Bytes ipv6_packet(std::size_t payload, std::uint8_t fill) {
  Bytes p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  return p;
}

TEST(CdTunnel, LinkCutsTheStreamIntoPackets) {
  auto [ours, theirs] = make_byte_pipe();
  TunnelLink link(std::shared_ptr<ByteStream>(std::move(ours)));
  const Bytes a = ipv6_packet(3, 0xaa), b = ipv6_packet(1000, 0xbb);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Half of the first packet, then a pause: the half must survive the deadline.
  theirs->write(std::span(both).subspan(0, 20));
  // 20 bytes are not even a full header. Running out of time here gives an empty result, not an
  // exception, so a caller can simply ask again.
  EXPECT_FALSE(link.receive_packet(deadline_in(20ms)));
  theirs->write(std::span(both).subspan(20));
  // The last write held the remaining 23 bytes of a and all 1040 of b. The link has to stop after
  // 43 bytes and keep the rest for the next call.
  EXPECT_EQ(link.receive_packet(deadline_in(1s)), a);
  EXPECT_EQ(link.receive_packet(deadline_in(1s)), b);

  link.send_packet(a);
  Bytes echoed(a.size());
  read_exact(*theirs, echoed, deadline_in(1s), "the packet");
  // Packets go out as they are, with no magic or length in front.
  EXPECT_EQ(echoed, a);

  // The high half of 0x45 is version 4. Just four bytes are sent, so the link must judge by the
  // version without waiting for a full 40-byte header.
  theirs->write(Bytes{0x45, 0, 0, 20});
  try {
    link.receive_packet(deadline_in(1s));
    ADD_FAILURE() << "an IPv4 packet was taken";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "the tunnel carried something that is not an IPv6 packet (version 4)");
  }
}

}  // namespace
