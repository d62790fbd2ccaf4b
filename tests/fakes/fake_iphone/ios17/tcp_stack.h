#pragma once
// The device's side of TCP over the tunnel's IPv6 packets. It listens on a few ports of
// the device's tunnel address, accepts several connections at once, and hands each one,
// as a ByteStream, to the port's handler on a thread of its own.
//
// What it does: the three-way handshake (answering with the maximum segment size option
// only, so the peer uses neither window scaling, timestamps nor SACK), in-order delivery
// with cumulative acknowledgements, the peer's receive window respected and our own
// advertised, window updates when the reader frees space, go-back-N retransmission on a
// timer and on three duplicate acknowledgements, orderly close in both directions, RST
// for closed ports and unknown connections, a RST from the peer ending the connection,
// and checksum verification. Out-of-order segments are dropped and acknowledged (the
// peer retransmits). There is no congestion control.
//
// Thread use: handle_packet from the tunnel's reader thread; the connection streams from
// their handler threads; the send callback is called with the stack's lock held.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "fakes/fake_iphone/ios17/byte_stream.h"
#include "fakes/fake_iphone/ios17/tcp_packet.h"

namespace fake_iphone::ios17 {

namespace detail {
struct TcpCore;
}

struct TcpStackStats {
  std::uint64_t packets_received = 0;
  std::uint64_t packets_dropped = 0;  // malformed, bad checksum, not TCP or not for us
  std::uint64_t connections_accepted = 0;
  std::uint64_t connections_refused = 0;  // SYN to a port nobody listens on
  std::uint64_t resets_received = 0;
  std::uint64_t resets_sent = 0;
  std::uint64_t retransmissions = 0;
};

// One accepted connection. Reading returns 0 once the peer closed its side or the
// connection was reset; writing fails once it was reset or closed here. close() sends
// FIN after every byte written so far (the stack keeps retransmitting them).
class TcpConnection : public ByteStream {
 public:
  struct State;
  TcpConnection(std::shared_ptr<detail::TcpCore> core, std::unique_ptr<State> state);
  ~TcpConnection() override;

  std::size_t read_some(std::span<std::uint8_t> buffer) override;
  bool write_all(std::span<const std::uint8_t> data) override;
  void close() override;
  // Ends the connection at once with a RST.
  void abort();

  std::uint16_t local_port() const;
  std::uint16_t remote_port() const;
  Ipv6Address remote_address() const;

 private:
  friend struct detail::TcpCore;
  std::shared_ptr<detail::TcpCore> core_;
  std::unique_ptr<State> state_;
};

class TcpStack {
 public:
  // Called for every packet the stack sends, with the stack's lock held: it must only
  // queue the packet and return.
  using PacketSink = std::function<void(std::vector<std::uint8_t> packet)>;
  using AcceptHandler = std::function<void(std::shared_ptr<TcpConnection> connection)>;

  // `mtu` bounds every packet sent (the segment size is the smaller of the peer's and
  // mtu minus the IPv6 and TCP headers).
  TcpStack(Ipv6Address local_address, std::uint16_t mtu, PacketSink send_packet);
  ~TcpStack();  // shutdown()
  TcpStack(const TcpStack&) = delete;
  TcpStack& operator=(const TcpStack&) = delete;

  void listen(std::uint16_t port, AcceptHandler handler);
  // One whole IPv6 packet from the peer.
  void handle_packet(std::span<const std::uint8_t> packet);
  // The tunnel is gone: every connection ends as if reset (nothing more is sent), and
  // the handler threads are joined.
  void shutdown();

  TcpStackStats stats() const;
  std::size_t open_connections() const;

 private:
  std::shared_ptr<detail::TcpCore> core_;
};

}  // namespace fake_iphone::ios17
