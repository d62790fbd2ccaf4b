// IPv6/TCP packets from the device: the decoder, then the TCP client's state machine fed
// with the input cut into packets.
#include <deque>

#include "velorin/ios/tunnel/cdtunnel.h"
#include "velorin/ios/tunnel/tcp_segment.h"
#include "velorin/ios/tunnel/userspace_tcp.h"

using namespace velorin::ios;

namespace {

const Ipv6Address host = parse_ipv6_address("fd00::2");
const Ipv6Address device = parse_ipv6_address("fd00::1");

// Answers our SYN, then delivers the input's packets with the tunnel's addresses and our
// port written in, and correct checksums, so that they reach the connection.
class InputLink final : public PacketLink {
 public:
  InputLink(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void send_packet(std::span<const std::uint8_t> packet) override {
    auto s = decode_tcp_packet(packet);
    if (s && s->has(tcp_flags::syn)) {
      our_port_ = s->source_port;
      TcpSegment r;
      r.source = device;
      r.destination = host;
      r.source_port = s->destination_port;
      r.destination_port = s->source_port;
      r.seq = 1000;
      r.ack = s->seq + 1;
      r.flags = tcp_flags::syn | tcp_flags::ack;
      r.window = 65535;
      queue_.push_back(encode_tcp_packet(r));
    }
  }
  std::optional<Bytes> receive_packet(Deadline) override {
    if (!queue_.empty()) {
      Bytes p = std::move(queue_.front());
      queue_.pop_front();
      return p;
    }
    if (pos_ + 24 > size_) throw DeviceError("end of input");
    // 24 input bytes make a segment header's worth of fields; a length byte adds payload.
    const std::uint8_t* f = data_ + pos_;
    pos_ += 24;
    TcpSegment s;
    s.source = device;
    s.destination = host;
    s.source_port = (f[0] & 1) ? static_cast<std::uint16_t>(f[1] << 8 | f[2]) : 58783;
    s.destination_port = (f[0] & 2) ? static_cast<std::uint16_t>(f[3] << 8 | f[4]) : our_port_;
    s.seq = 1001 + static_cast<std::uint32_t>(f[5] << 24 | f[6] << 16 | f[7] << 8 | f[8]) % ((f[0] & 4) ? 0xffffffffu : 200000);
    s.ack = static_cast<std::uint32_t>(f[9] << 24 | f[10] << 16 | f[11] << 8 | f[12]);
    s.flags = f[13];
    s.window = static_cast<std::uint16_t>(f[14] << 8 | f[15]);
    if (f[16] & 1) s.mss = static_cast<std::uint16_t>(f[17] << 8 | f[18]);
    const std::size_t n = std::min<std::size_t>(f[19] * 64 + f[20], size_ - pos_);
    s.payload.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    Bytes packet = encode_tcp_packet(s);
    if (f[21] & 1) packet[40 + (f[22] % 20)] ^= f[23];  // damage the header now and then
    return packet;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint16_t our_port_ = 0;
  std::deque<Bytes> queue_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    decode_tcp_packet(std::span(data, size));
  } catch (const DeviceError&) {
  }
  try {
    TcpStack::Options options;
    options.write_timeout = std::chrono::milliseconds(0);
    TcpStack stack(std::make_unique<InputLink>(data, size), host, device, 1500, options);
    auto c = stack.connect(58783, deadline_in(std::chrono::seconds(1)));
    Bytes buf(4096);
    for (int i = 0; i < 64; ++i) {
      if (i % 8 == 3) c->write(Bytes(100, 'x'));
      if (i == 40) c->close();
      c->read(buf, deadline_in(std::chrono::seconds(1)));
    }
  } catch (const DeviceError&) {
  }
  return 0;
}
