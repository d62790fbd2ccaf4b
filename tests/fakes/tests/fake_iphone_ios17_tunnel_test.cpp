// The fake iPhone's CoreDeviceProxy tunnel end to end over an in-memory stream, driven by
// a scripted host: the CDTunnel handshake, then TCP to discovery and to the developer
// tools service, with the device's failures injected.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_iphone/ios17/core_device_proxy.h"
#include "fakes/fake_iphone/ios17/dtx.h"
#include "fakes/fake_iphone/ios17/dvt.h"
#include "fakes/fake_iphone/ios17/keyed_archive.h"
#include "fakes/fake_iphone/ios17/tcp_packet.h"

namespace fake_iphone::ios17 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A host's TCP over the tunnel, just enough for tests: nothing is lost in memory, so it
// neither retransmits nor watches the window (test messages are small).
class TunnelHost {
 public:
  // One TCP connection of the host, usable as an ordinary ByteStream. Its state is guarded by the
  // host's mutex_: the host's reader thread adds received bytes and sets the flags, while the
  // test's thread waits on changed_ and sends. It refers to the TunnelHost and cannot be used
  // after it.
  class Connection : public ByteStream {
   public:
    Connection(TunnelHost& host, std::uint16_t local, std::uint16_t remote) : host_(host), local_(local), remote_(remote) {}

    std::size_t read_some(std::span<std::uint8_t> buffer) override {
      std::unique_lock lock(host_.mutex_);
      // Waits for data, the device's FIN or a reset. Bytes already received are still handed out
      // after either of these; only when they are used up does the call return 0 for the end of
      // the stream.
      host_.changed_.wait(lock, [&] { return !received_.empty() || fin_ || reset_; });
      std::size_t n = std::min(buffer.size(), received_.size());
      std::copy_n(received_.begin(), n, buffer.begin());
      received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    bool write_all(std::span<const std::uint8_t> data) override {
      std::lock_guard lock(host_.mutex_);
      if (reset_) return false;
      // Pieces of 1000 bytes plus 40 of IPv6 and 20 of TCP header make 1060, below the default MTU
      // of 1280. Writing 2500 bytes sends 1000, 1000 and 500, and moves snd_nxt_ from 1000 to
      // 3500.
      for (std::size_t at = 0; at < data.size(); at += 1000) {
        Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + 1000)));
        // Noted before the piece is moved away, as its size is still needed to advance the
        // sequence number.
        std::uint32_t length = static_cast<std::uint32_t>(piece.size());
        host_.send(*this, tcp_flag::ack | tcp_flag::psh, snd_nxt_, std::move(piece));
        snd_nxt_ += length;
      }
      return true;
    }
    void close() override {
      std::lock_guard lock(host_.mutex_);
      if (closed_ || reset_) return;
      closed_ = true;
      // A FIN takes one sequence number, like a byte of data. closed_ keeps a second close() from
      // sending another. Receiving goes on until the device closes its side.
      host_.send(*this, tcp_flag::ack | tcp_flag::fin, snd_nxt_++);
    }
    bool reset() {
      std::lock_guard lock(host_.mutex_);
      return reset_;
    }

   private:
    friend class TunnelHost;
    TunnelHost& host_;
    std::uint16_t local_, remote_;
    // 1000 is the number of the first data byte, the SYN having used 999. rcv_nxt_ gets its value
    // from the device's SYN-ACK.
    std::uint32_t snd_nxt_ = 1000, rcv_nxt_ = 0;
    bool established_ = false, fin_ = false, reset_ = false, closed_ = false;
    std::deque<std::uint8_t> received_;
  };

  explicit TunnelHost(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  // Closing the stream ends the reader's blocking read, and only then can the join return. Without
  // a completed handshake there is no reader to join.
  ~TunnelHost() {
    stream_->close();
    if (reader_.joinable()) reader_.join();
  }

  // Has to come before connect(): it learns both addresses and starts the reader. Returns a null
  // JSON value when the stream ends before the response is complete.
  nlohmann::json handshake(std::uint64_t mtu = 1280) {
    std::string body = nlohmann::json{{"type", "clientHandshakeRequest"}, {"mtu", mtu}}.dump();
    std::string magic = "CDTunnel";
    Bytes request(magic.begin(), magic.end());
    request.push_back(0);
    request.push_back(static_cast<std::uint8_t>(body.size()));
    request.insert(request.end(), body.begin(), body.end());
    stream_->write_all(request);
    std::uint8_t header[10];
    if (!read_exact(*stream_, header)) return nullptr;
    Bytes response((header[8] << 8) | header[9]);
    if (!read_exact(*stream_, response)) return nullptr;
    auto json = nlohmann::json::parse(response.begin(), response.end());
    device_ = *Ipv6Address::parse(json["serverAddress"].get<std::string>());
    self_ = *Ipv6Address::parse(json["clientParameters"]["address"].get<std::string>());
    // Started only now, because until here this function reads the stream itself and a second
    // reader would take bytes from it. Both addresses are already set when the thread begins.
    reader_ = std::thread([this] { read_packets(); });
    return json;
  }

  // A connection to `port` on the device; nullptr when the device refused it.
  std::shared_ptr<Connection> connect(std::uint16_t port) {
    // Held until the wait below releases it, so the reader cannot handle the device's answer
    // before this thread is waiting for it.
    std::unique_lock lock(mutex_);
    auto connection = std::make_shared<Connection>(*this, next_port_++, port);
    connections_[connection->local_] = connection;
    // The SYN goes out one below snd_nxt_, at 999, so that the first data byte has number 1000 as
    // the device expects.
    TcpSegment syn = segment(*connection, tcp_flag::syn, connection->snd_nxt_ - 1);
    // The default MTU of 1280 less 40 bytes of IPv6 and 20 of TCP header.
    syn.mss = 1220;
    stream_->write_all(build_tcp_packet(syn));
    // Ends with the SYN-ACK, a reset or the end of the tunnel, or after five seconds. All but the
    // first return nullptr.
    changed_.wait_for(lock, 5s, [&] { return connection->established_ || connection->reset_ || ended_; });
    return connection->established_ ? connection : nullptr;
  }

  bool wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

  ByteStream& stream() { return *stream_; }

 private:
  // Reads the connection's rcv_nxt_, so the caller must hold mutex_. The same goes for send().
  TcpSegment segment(const Connection& c, std::uint8_t flags, std::uint32_t seq, Bytes payload = {}) {
    TcpSegment s;
    s.source = self_;
    s.destination = device_;
    s.source_port = c.local_;
    s.destination_port = c.remote_;
    s.seq = seq;
    s.ack = c.rcv_nxt_;
    s.flags = flags;
    s.window = 65535;
    s.payload = std::move(payload);
    return s;
  }
  void send(const Connection& c, std::uint8_t flags, std::uint32_t seq, Bytes payload = {}) {
    stream_->write_all(build_tcp_packet(segment(c, flags, seq, std::move(payload))));
  }

  // The reader thread: takes packets off the tunnel, updates the connection each one belongs to
  // and wakes the waiting threads, until the stream ends.
  void read_packets() {
    Bytes packet;
    for (;;) {
      packet.resize(40);
      if (!read_exact(*stream_, packet)) break;
      // Payload length from bytes 4 and 5 of the IPv6 header. Resizing keeps the 40 bytes already
      // read, and the rest is read in behind them.
      packet.resize(40 + ((packet[4] << 8) | packet[5]));
      if (!read_exact(*stream_, std::span(packet).subspan(40))) break;
      auto s = parse_tcp_packet(packet);
      ASSERT_TRUE(s);
      std::lock_guard lock(mutex_);
      // The destination port of an incoming packet is the host's local port, the key of the map.
      // Packets for unknown ports are ignored.
      auto found = connections_.find(s->destination_port);
      if (found == connections_.end()) continue;
      Connection& c = *found->second;
      if (s->has(tcp_flag::rst)) {
        c.reset_ = true;
      } else if (s->has(tcp_flag::syn)) {
        // The device's SYN takes one sequence number, so its first data byte is expected at seq +
        // 1. The ACK sent below completes the handshake.
        c.rcv_nxt_ = s->seq + 1;
        c.established_ = true;
        send(c, tcp_flag::ack, c.snd_nxt_);
      } else if (s->seq == c.rcv_nxt_ && (!s->payload.empty() || s->has(tcp_flag::fin))) {
        // Only segments that continue exactly where the last one ended get here. Bare
        // acknowledgements do not, so the two sides never acknowledge each other's ACKs without
        // end.
        c.received_.insert(c.received_.end(), s->payload.begin(), s->payload.end());
        c.rcv_nxt_ += static_cast<std::uint32_t>(s->payload.size());
        if (s->has(tcp_flag::fin)) {
          c.fin_ = true;
          // The FIN counts as one more than the data: 10 bytes at 500 together with a FIN move
          // rcv_nxt_ to 511.
          c.rcv_nxt_ += 1;
        }
        send(c, tcp_flag::ack, c.snd_nxt_);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    // The end of the tunnel resets each connection, which releases threads blocked in read_some()
    // and makes later writes fail.
    for (auto& [port, c] : connections_) c->reset_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<ByteStream> stream_;
  Ipv6Address device_, self_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint16_t, std::shared_ptr<Connection>> connections_;
  std::uint16_t next_port_ = 50000;
  bool ended_ = false;
};

// Applies sets and clears the way a device with a drop-after-sets fault does.
class TestDevice : public TunnelDevice {
 public:
  bool apply_location_set(double latitude, double longitude) override {
    std::lock_guard lock(mutex_);
    events_.push_back("set " + std::to_string(latitude) + " " + std::to_string(longitude));
    // The set is recorded before the verdict. With n = 2 the first set makes the count 1 and
    // returns true, the second makes it 2 and returns false. Sets are counted only once a limit
    // has been given.
    return !(drop_after_sets_ && ++sets_ == *drop_after_sets_);
  }
  bool apply_location_clear() override {
    std::lock_guard lock(mutex_);
    events_.push_back("clear");
    return true;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void drop_after_sets(int n) {
    std::lock_guard lock(mutex_);
    drop_after_sets_ = n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<int> drop_after_sets_;
  int sets_ = 0;
};

Bytes archived_string(const char* text) {
  Plist node(plist_new_string(text));
  return archive(node.get());
}
Bytes archived_real(double value) {
  Plist node(plist_new_real(value));
  return archive(node.get());
}

// A developer tools client over a host connection.
class DvtClient {
 public:
  // Takes the device's first message as the capabilities, so that from then on the next message is
  // the answer to the latest call. Blocks until that message arrives or the connection ends.
  explicit DvtClient(std::shared_ptr<TunnelHost::Connection> c) : c_(std::move(c)), reader_(*c_) { capabilities = reader_.next(); }
  std::optional<DtxMessage> call(std::int32_t channel, const char* selector, std::vector<DtxAux> aux = {}) {
    DtxMessage m;
    m.identifier = next_++;
    m.channel_code = channel;
    m.expects_reply = true;
    m.payload = archived_string(selector);
    m.aux = std::move(aux);
    c_->write_all(encode_dtx_message(m));
    return reader_.next();
  }
  // Opens the channel under code 1, the number set() uses, so it has to succeed before the first
  // set().
  std::optional<DtxMessage> open_location_channel() {
    return call(0, "_requestChannelWithCode:identifier:",
                {DtxAux::int32(1), DtxAux::buffer(archived_string(location_simulation_channel))});
  }
  std::optional<DtxMessage> set(double latitude, double longitude) {
    return call(1, "simulateLocationWithLatitude:longitude:",
                {DtxAux::buffer(archived_real(latitude)), DtxAux::buffer(archived_real(longitude))});
  }
  std::optional<DtxMessage> capabilities;

 private:
  std::shared_ptr<TunnelHost::Connection> c_;
  // Reads from the connection held by c_, which is declared first and so outlives it.
  DtxReader reader_;
  std::uint32_t next_ = 1;
};

// A tunnel being served on its own thread.
struct ServedTunnel {
  // The proxy and the device are used by reference on the serving thread, so both must be declared
  // before the tunnel. The lambda keeps its own pointer to the device's end.
  explicit ServedTunnel(CoreDeviceProxy& proxy, TestDevice& device, TunnelSettings settings = {}) {
    auto [host_end, device_end] = make_stream_pair();
    host = std::make_unique<TunnelHost>(host_end);
    served = std::async(std::launch::async, [&proxy, &device, settings, d = device_end] {
      proxy.serve(d, {.udid = "UDID-17"}, device, settings);
      d->close();  // as the fake does once the handler returns
    });
  }
  ~ServedTunnel() {
    // Destroying the host closes the stream and lets serve() return. Waiting first would block for
    // as long as the tunnel stays open.
    host.reset();
    served.wait();
  }
  std::unique_ptr<TunnelHost> host;
  std::future<void> served;
};

// The tunnel's discovery port; the developer tools service listens on the next one.
std::uint16_t rsd_port(const nlohmann::json& handshake) { return handshake["serverRSDPort"].get<std::uint16_t>(); }

// Follows a whole session: handshake, discovery, the location channel, one set and one clear, then
// the counters. The requested MTU must come back in the response.
TEST(FakeIphoneTunnel, HandshakeThenDiscoveryAndTheLocationChannel) {
  CoreDeviceProxy proxy;
  TestDevice device;
  ServedTunnel tunnel(proxy, device);
  auto handshake = tunnel.host->handshake(1500);
  ASSERT_FALSE(handshake.is_null());
  EXPECT_EQ(handshake["type"], "serverHandshakeResponse");
  EXPECT_EQ(handshake["clientParameters"]["mtu"], 1500);
  std::uint16_t rsd = rsd_port(handshake);

  // Discovery answers on its port; the developer tools service listens next to it.
  auto discovery = tunnel.host->connect(rsd);
  ASSERT_TRUE(discovery);
  // The preface alone is enough to get the device's SETTINGS, so nothing more is sent on this
  // connection.
  write_text(*discovery, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  std::uint8_t settings_header[9];
  ASSERT_TRUE(read_exact(*discovery, settings_header));
  EXPECT_EQ(settings_header[3], 4);  // SETTINGS
  discovery->close();

  auto dvt = tunnel.host->connect(static_cast<std::uint16_t>(rsd + 1));
  ASSERT_TRUE(dvt);
  DvtClient client(dvt);
  ASSERT_TRUE(client.capabilities);
  ASSERT_TRUE(client.open_location_channel());
  auto set = client.set(48.8584, 2.2945);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->type, dtx_type::ok);
  auto clear = client.call(1, "stopLocationSimulation");
  ASSERT_TRUE(clear);
  EXPECT_EQ(device.events(), (std::vector<std::string>{"set 48.858400 2.294500", "clear"}));

  auto counters = proxy.counters();
  EXPECT_EQ(counters.tunnels_opened, 1u);
  EXPECT_EQ(counters.tunnels_open, 1u);
  // Both connections went through the same tunnel, but the one to discovery is not counted here.
  EXPECT_EQ(counters.dvt_connections, 1u);
  EXPECT_EQ(counters.location_channels_opened, 1u);
  EXPECT_EQ(counters.dvt_sets, 1u);
  EXPECT_EQ(counters.dvt_clears, 1u);
  EXPECT_EQ(counters.protocol_errors, 0u) << counters.last_error;

  // Ports nobody listens on refuse the connection.
  EXPECT_FALSE(tunnel.host->connect(static_cast<std::uint16_t>(rsd + 5)));
}

// The first set is answered; the second reaches the device, which then ends the whole tunnel, so
// the client gets no reply. Only the answered set is in dvt_sets, while the device has recorded
// both.
TEST(FakeIphoneTunnel, DropAfterSetsClosesTheTunnelWithoutAnAnswer) {
  CoreDeviceProxy proxy;
  TestDevice device;
  device.drop_after_sets(2);
  ServedTunnel tunnel(proxy, device);
  auto handshake = tunnel.host->handshake();
  auto dvt = tunnel.host->connect(static_cast<std::uint16_t>(rsd_port(handshake) + 1));
  ASSERT_TRUE(dvt);
  DvtClient client(dvt);
  ASSERT_TRUE(client.open_location_channel());
  EXPECT_TRUE(client.set(1, 2));
  EXPECT_FALSE(client.set(3, 4));
  EXPECT_TRUE(tunnel.host->wait_ended(5s));
  // The counters change on the serving thread, possibly after the host has already seen the stream
  // end.
  EXPECT_TRUE(proxy.wait_for([](const auto& c) { return c.tunnels_open == 0; }, 5s));
  auto counters = proxy.counters();
  EXPECT_EQ(counters.tunnels_dropped, 1u);
  EXPECT_EQ(counters.dvt_sets, 1u);
  EXPECT_EQ(device.events().size(), 2u);  // the device took the second set, then hung up
}

TEST(FakeIphoneTunnel, DropOnDemandEndsEveryOpenTunnel) {
  CoreDeviceProxy proxy;
  TestDevice device;
  ServedTunnel first(proxy, device);
  ServedTunnel second(proxy, device);
  ASSERT_FALSE(first.host->handshake().is_null());
  ASSERT_FALSE(second.host->handshake().is_null());
  // A host may have its response before the proxy's count is seen to change, so both tunnels are
  // confirmed open before they are dropped.
  ASSERT_TRUE(proxy.wait_for([](const auto& c) { return c.tunnels_open == 2; }, 5s));
  proxy.drop_tunnels();
  EXPECT_TRUE(first.host->wait_ended(5s));
  EXPECT_TRUE(second.host->wait_ended(5s));
  EXPECT_TRUE(proxy.wait_for([](const auto& c) { return c.tunnels_open == 0 && c.tunnels_dropped == 2; }, 5s));
}

TEST(FakeIphoneTunnel, RefusedChannelAndMissingDeveloperImage) {
  CoreDeviceProxy proxy;
  TestDevice device;
  {
    // Lives in its own block, so this tunnel has ended before the next one is served with other
    // settings.
    ServedTunnel tunnel(proxy, device, {.refuse_location_channel = true});
    auto dvt = tunnel.host->connect(static_cast<std::uint16_t>(rsd_port(tunnel.host->handshake()) + 1));
    ASSERT_TRUE(dvt);
    DvtClient client(dvt);
    auto refused = client.open_location_channel();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, dtx_type::error);
    EXPECT_EQ(proxy.counters().location_channels_refused, 1u);
  }
  ServedTunnel tunnel(proxy, device, {.developer_image_mounted = false});
  auto handshake = tunnel.host->handshake();
  // Without the developer image discovery still accepts connections; only the port next to it
  // refuses them.
  EXPECT_TRUE(tunnel.host->connect(rsd_port(handshake)));
  EXPECT_FALSE(tunnel.host->connect(static_cast<std::uint16_t>(rsd_port(handshake) + 1)));
}

TEST(FakeIphoneTunnel, MalformedInputEndsTheTunnelWithAReason) {
  struct Case {
    const char* name;
    Bytes after_handshake;  // empty: the handshake itself is the garbage
    Bytes instead_of_handshake;
  };
  // The first input is longer than the ten-byte CDTunnel header, so the device can reject it
  // without waiting for more. The second is an IPv4 header, version 4 in its first byte, padded
  // with zeros to the length of an IPv6 header.
  const Case cases[] = {
      {"not a handshake", {}, Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', '\n'}},
      {"not an IPv6 packet", Bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {}},
  };
  for (const auto& c : cases) {
    // A new proxy for each case, so that exactly one protocol error is expected each time.
    CoreDeviceProxy proxy;
    TestDevice device;
    ServedTunnel tunnel(proxy, device);
    if (c.instead_of_handshake.empty()) {
      ASSERT_FALSE(tunnel.host->handshake().is_null()) << c.name;
      tunnel.host->stream().write_all(c.after_handshake);
      EXPECT_TRUE(tunnel.host->wait_ended(5s)) << c.name;
    } else {
      tunnel.host->stream().write_all(c.instead_of_handshake);
    }
    EXPECT_TRUE(proxy.wait_for([](const auto& k) { return k.protocol_errors == 1; }, 5s)) << c.name;
    EXPECT_FALSE(proxy.counters().last_error.empty()) << c.name;
  }
}

// Destroys the proxy while a tunnel is open. The stream, the host and the future are declared
// outside the inner block, so they can be examined afterwards.
TEST(FakeIphoneTunnel, StoppingTheDeviceEndsItsTunnels) {
  TestDevice device;
  auto [host_end, device_end] = make_stream_pair();
  TunnelHost host(host_end);
  std::future<void> served;
  {
    CoreDeviceProxy proxy;
    served = std::async(std::launch::async, [&proxy, &device, d = device_end] { proxy.serve(d, {.udid = "U"}, device); });
    ASSERT_FALSE(host.handshake().is_null());
    // Makes sure the tunnel is being served before the proxy goes out of scope.
    ASSERT_TRUE(proxy.wait_for([](const auto& c) { return c.tunnels_open == 1; }, 5s));
  }  // the destructor drops the tunnel and waits for it
  EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(host.wait_ended(5s));
}

}  // namespace
}  // namespace fake_iphone::ios17
