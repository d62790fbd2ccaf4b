#pragma once
// A small TCP client over the IPv6 packets of the device tunnel, in user space: no kernel
// tun device and no root rights. Several connections share one tunnel. Lost segments are
// sent again (after a time-out measured from the round trip, or at once when duplicate
// acknowledgements show a hole), a closed window is probed, duplicates and out-of-order
// segments are handled, the peer's window is respected and ours is advertised as the
// application reads. A reset or the end of the tunnel is a clear error.
//
// Threads: every call may block while it waits for packets; calls from several threads
// are serialised on the stack's lock (the caller that waits moves the packets for all,
// and runs the timers: nothing is retransmitted while no call is waiting).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "velorin/ios/tunnel/packet_link.h"
#include "velorin/ios/tunnel/tcp_segment.h"

namespace velorin::ios {

class TcpStackCore;
struct TcpControlBlock;

class TcpConnection final : public ByteStream {
 public:
  ~TcpConnection() override;  // closes in order (FIN) without waiting for the device
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  void write(std::span<const std::uint8_t> data) override;
  // Returns buffered bytes first; throws DeviceError once the device has closed its side
  // (after every byte it sent has been read), after a reset, or when the tunnel is gone.
  std::size_t read(std::span<std::uint8_t> out, Deadline deadline) override;
  // Sends FIN: nothing more will be written. Reading goes on until the device closes.
  void close();

  std::uint16_t local_port() const;
  std::uint16_t remote_port() const;

 private:
  friend class TcpStack;
  TcpConnection(std::shared_ptr<TcpStackCore> core, std::shared_ptr<TcpControlBlock> tcb);
  std::shared_ptr<TcpStackCore> core_;
  std::shared_ptr<TcpControlBlock> tcb_;
};

class TcpStack {
 public:
  struct Options {
    std::uint32_t receive_buffer = 65535;                   // our window: at most 65535 (no scaling)
    std::chrono::milliseconds write_timeout{10000};         // waiting for the device's window
    std::uint16_t segment_cap = 1400 - 60;                  // our segments' payload, whatever the MTU says
  };

  // local and remote are the tunnel's addresses; mtu is the tunnel's.
  TcpStack(std::unique_ptr<PacketLink> link, Ipv6Address local, Ipv6Address remote, std::uint32_t mtu);
  TcpStack(std::unique_ptr<PacketLink> link, Ipv6Address local, Ipv6Address remote, std::uint32_t mtu, Options options);
  ~TcpStack();
  TcpStack(const TcpStack&) = delete;
  TcpStack& operator=(const TcpStack&) = delete;

  // Opens a connection to the device's port and waits until it is established. Throws
  // DeviceError when the device refuses, the deadline passes or the tunnel is gone.
  std::unique_ptr<TcpConnection> connect(std::uint16_t port, Deadline deadline);

  // Moves packets until the deadline (answers the device; fills connection buffers).
  void poll(Deadline deadline);

  // Empty while the tunnel works; otherwise why it stopped.
  std::string failure() const;

 private:
  std::shared_ptr<TcpStackCore> core_;
};

}  // namespace velorin::ios
