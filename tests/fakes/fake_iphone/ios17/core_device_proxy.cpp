/*
 * Turns each service connection into an IPv6 tunnel that ends in a user-space TCP stack. serve()
 * builds a Tunnel on the caller's thread, registers it in tunnels_ and blocks in run(), which
 * answers the handshake and then feeds packets from the stream to the stack, while a second thread
 * writes the stack's outgoing packets from a queue. Counters change under the owner's mutex_,
 * followed by a notify on changed_, which is what wait_for() sleeps on. Where both locks are
 * needed, mutex_ is taken before out_mutex_.
 */
#include "fakes/fake_iphone/ios17/core_device_proxy.h"

#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include "fakes/fake_iphone/ios17/cdtunnel.h"
#include "fakes/fake_iphone/ios17/dvt.h"
#include "fakes/fake_iphone/ios17/tcp_stack.h"

namespace fake_iphone::ios17 {

namespace {

// Big-endian length from bytes 4 and 5: 0x05 0x00 gives 1280. It leaves out the fixed header, so
// callers add ipv6_header_size.
std::uint16_t ipv6_payload_length(const std::uint8_t* header) {
  return static_cast<std::uint16_t>((header[4] << 8) | header[5]);
}

}  // namespace

// One CoreDeviceProxy service connection, from the handshake to its end.
class CoreDeviceProxy::Tunnel : public DvtDevice {
 public:
  Tunnel(CoreDeviceProxy& owner, std::shared_ptr<ByteStream> stream, const RsdDeviceInfo& info, TunnelDevice& device,
         const TunnelSettings& settings)
      : owner_(owner), stream_(std::move(stream)), info_(info), device_(device), settings_(settings) {}

  void run() {
    std::string error;
    auto request = read_cdtunnel_request(*stream_, &error);
    if (!request) {
      // Once ending_ is set, a failed read is the result of our own close and not the host's
      // protocol error.
      if (!ending_) owner_.count([&](auto& c) { note_error(c, "CDTunnel handshake: " + error); });
      return;
    }
    std::mt19937 random{std::random_device{}()};
    CdTunnelParameters parameters;
    // A unique local address prefix of our own: fdXX:XXXX:XXXX::/64, the device at ::1.
    parameters.server_address.bytes[0] = 0xfd;
    for (int i = 1; i < 6; ++i) parameters.server_address.bytes[i] = static_cast<std::uint8_t>(random());
    // Both ends share the random prefix and differ only in the last byte.
    parameters.client_address = parameters.server_address;
    parameters.server_address.bytes[15] = 1;
    parameters.client_address.bytes[15] = 2;
    parameters.mtu = negotiated_mtu(*request);
    // The upper bound leaves room for the offsets below: 60000 + 2 still fits in 16 bits.
    std::uniform_int_distribution<int> base_port(49152, 60000);
    std::uint16_t first = static_cast<std::uint16_t>(base_port(random));
    parameters.rsd_port = first;
    bool mounted = settings_.developer_image_mounted;
    RsdPorts ports{mounted ? static_cast<std::uint16_t>(first + 1) : std::uint16_t{0},
                   static_cast<std::uint16_t>(first + 2)};
    if (!stream_->write_all(encode_cdtunnel_response(parameters))) return;
    // Counted only after the response went out, so the early returns above have no tunnels_open to
    // undo.
    owner_.count([](auto& c) {
      ++c.tunnels_opened;
      ++c.tunnels_open;
    });

    XpcValue handshake = make_rsd_handshake(info_, ports);
    // Outgoing packets are only queued here; the writer thread does the stream write, so the
    // stack's callback does not wait for the host.
    TcpStack stack(parameters.server_address, parameters.mtu, [this](std::vector<std::uint8_t> packet) {
      std::lock_guard lock(out_mutex_);
      out_.push_back(std::move(packet));
      out_ready_.notify_one();
    });
    // handshake is captured by reference, so it is declared before the stack and outlives it.
    stack.listen(parameters.rsd_port, [this, &handshake](std::shared_ptr<TcpConnection> connection) {
      std::string problem = serve_rsd(*connection, handshake, [this] { owner_.count([](auto& c) { ++c.rsd_handshakes; }); });
      if (!problem.empty()) owner_.count([&](auto& c) { note_error(c, "RSD: " + problem); });
    });
    if (mounted) {
      stack.listen(ports.dvt, [this](std::shared_ptr<TcpConnection> connection) {
        owner_.count([](auto& c) { ++c.dvt_connections; });
        std::string problem = serve_dvt(*connection, *this, {settings_.dvt_max_fragment_body});
        if (!problem.empty()) owner_.count([&](auto& c) { note_error(c, "DVT: " + problem); });
      });
    }

    std::thread writer([this] { write_packets(); });
    read_packets(stack);
    // drop() must come before join(): when the host simply closes the stream, nothing else has set
    // ending_, and the writer would wait for ever.
    stack.shutdown();
    drop();
    writer.join();
    owner_.count([](auto& c) { --c.tunnels_open; });
  }

  // Closes the tunnel; the caller holds the owner's lock.
  void drop_locked() {
    ending_ = true;
    stream_->close();
    {
      // The writer tests ending_ while holding out_mutex_. Taking that lock here means the notify
      // cannot fall between its test and its wait and get lost.
      std::lock_guard lock(out_mutex_);
      out_ready_.notify_all();
    }
    owner_.changed_.notify_all();
  }

  void drop() {
    std::lock_guard lock(owner_.mutex_);
    drop_locked();
  }

  // DvtDevice.
  bool location_channel_allowed() override {
    if (!settings_.refuse_location_channel) return true;
    owner_.count([](auto& c) { ++c.location_channels_refused; });
    return false;
  }

  void location_channel_opened() override { owner_.count([](auto& c) { ++c.location_channels_opened; }); }

  bool location_set(double latitude, double longitude) override {
    // A false result travels back through device_dropped() to the DVT connection, which then ends
    // without answering; the set is not counted.
    if (!device_.apply_location_set(latitude, longitude)) return device_dropped();
    owner_.count([](auto& c) { ++c.dvt_sets; });
    return true;
  }

  bool location_cleared() override {
    if (!device_.apply_location_clear()) return device_dropped();
    owner_.count([](auto& c) { ++c.dvt_clears; });
    return true;
  }

 private:
  // The device ends the tunnel (a drop fault, or it was going away anyway).
  bool device_dropped() {
    std::lock_guard lock(owner_.mutex_);
    // Skips a tunnel that is already ending: if drop_tunnels() counted it and the device then
    // refuses a pending set, this does not add a second drop.
    if (!ending_) ++owner_.counters_.tunnels_dropped;
    drop_locked();
    return false;
  }

  // Touches the shared counters, so it is called from inside count(), which holds the lock.
  static void note_error(CoreDeviceProxyCounters& c, std::string text) {
    ++c.protocol_errors;
    c.last_error = std::move(text);
  }

  void read_packets(TcpStack& stack) {
    std::vector<std::uint8_t> packet;
    for (;;) {
      packet.resize(ipv6_header_size);
      if (!read_exact(*stream_, packet)) return;
      if ((packet[0] >> 4) != 6) {
        // The stream is out of step; nothing after this can be trusted.
        if (!ending_) owner_.count([](auto& c) { note_error(c, "tunnel: a packet that is not IPv6"); });
        return;
      }
      // resize() keeps the header already read, and the 16-bit length bounds the packet to 65535
      // bytes beyond the header.
      packet.resize(ipv6_header_size + ipv6_payload_length(packet.data()));
      if (!read_exact(*stream_, std::span(packet).subspan(ipv6_header_size))) return;
      stack.handle_packet(packet);
    }
  }

  void write_packets() {
    std::unique_lock lock(out_mutex_);
    for (;;) {
      out_ready_.wait(lock, [this] { return !out_.empty() || ending_; });
      // Ending wins over a non-empty queue: packets still waiting are discarded.
      if (ending_) return;
      auto packet = std::move(out_.front());
      out_.pop_front();
      // The packet has left the queue, so the stack may push more while this write blocks.
      lock.unlock();
      bool written = stream_->write_all(packet);
      lock.lock();
      if (!written) {
        // drop() takes mutex_ and then out_mutex_; still holding out_mutex_ here would deadlock.
        lock.unlock();
        drop();
        return;
      }
    }
  }

  CoreDeviceProxy& owner_;
  std::shared_ptr<ByteStream> stream_;
  RsdDeviceInfo info_;
  TunnelDevice& device_;
  TunnelSettings settings_;
  // Written under the owner's lock but also read without it, by the reader and writer loops, hence
  // atomic.
  std::atomic<bool> ending_{false};
  std::mutex out_mutex_;
  std::condition_variable out_ready_;
  std::deque<std::vector<std::uint8_t>> out_;
};

CoreDeviceProxy::~CoreDeviceProxy() {
  std::unique_lock lock(mutex_);
  // Set under the same lock as the drops, so a serve() that arrives later turns its connection
  // away and does not register a new tunnel.
  closing_ = true;
  for (Tunnel* tunnel : tunnels_) tunnel->drop_locked();
  changed_.wait(lock, [this] { return tunnels_.empty(); });
}

void CoreDeviceProxy::serve(std::shared_ptr<ByteStream> connection, const RsdDeviceInfo& info, TunnelDevice& device,
                            const TunnelSettings& settings) {
  // Lives in this stack frame while tunnels_ holds a bare pointer to it, so it has to be erased
  // before serve() returns.
  Tunnel tunnel(*this, connection, info, device, settings);
  {
    std::lock_guard lock(mutex_);
    if (closing_) {
      connection->close();
      return;
    }
    tunnels_.insert(&tunnel);
  }
  tunnel.run();
  std::lock_guard lock(mutex_);
  tunnels_.erase(&tunnel);
  changed_.notify_all();
}

// Does not wait: each tunnel stays in tunnels_ until its own serve() call has unwound.
void CoreDeviceProxy::drop_tunnels() {
  std::lock_guard lock(mutex_);
  for (Tunnel* tunnel : tunnels_) {
    ++counters_.tunnels_dropped;
    tunnel->drop_locked();
  }
}

void CoreDeviceProxy::note_bad_settings(const std::string& text) {
  count([&](auto& c) {
    ++c.bad_settings;
    c.last_error = text;
  });
}

CoreDeviceProxyCounters CoreDeviceProxy::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

bool CoreDeviceProxy::wait_for(const std::function<bool(const CoreDeviceProxyCounters&)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // done runs with mutex_ held, so it must look only at its argument; calling counters() from it
  // would lock the mutex twice.
  return changed_.wait_for(lock, timeout, [&] { return done(counters_); });
}

void CoreDeviceProxy::count(const std::function<void(CoreDeviceProxyCounters&)>& change) {
  std::lock_guard lock(mutex_);
  change(counters_);
  changed_.notify_all();
}

}  // namespace fake_iphone::ios17
