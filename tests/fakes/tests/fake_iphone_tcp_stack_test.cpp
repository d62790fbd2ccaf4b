// The fake iPhone's TCP server side, driven segment by segment by a scripted peer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "fakes/fake_iphone/ios17/tcp_stack.h"

namespace fake_iphone::ios17 {
namespace {

using namespace std::chrono_literals;

// Both literals must parse, since the results are dereferenced unchecked while statics initialise.
const Ipv6Address device = *Ipv6Address::parse("fd00:1:2::1");
const Ipv6Address host = *Ipv6Address::parse("fd00:1:2::2");

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Collects what the stack sends and plays the host's side of TCP by hand.
class ScriptedPeer {
 public:
  // Packets are only queued here, under the lock. Connection handlers run on threads other than
  // the test's, so a packet may arrive at any time while the test waits in next() or counts in
  // pending().
  explicit ScriptedPeer(std::uint16_t mtu = 1280)
      : stack(device, mtu, [this](std::vector<std::uint8_t> packet) {
          std::lock_guard lock(mutex_);
          sent_.push_back(std::move(packet));
          arrived_.notify_all();
        }) {}

  // Nothing is tracked between calls: the test works out seq and ack itself, which lets it send
  // gaps, repeats and strays at will. The MSS is left unset, so connect() fills it in on its SYN.
  TcpSegment segment(std::uint16_t port, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                     std::string payload = {}, std::uint16_t window = 65535, std::uint16_t from_port = 50000) {
    TcpSegment s;
    s.source = host;
    s.destination = device;
    s.source_port = from_port;
    s.destination_port = port;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.window = window;
    s.payload = bytes(payload);
    return s;
  }

  // Goes through real packet bytes, so the stack's own parsing and checksum test run on each
  // segment.
  void send(const TcpSegment& s) { stack.handle_packet(build_tcp_packet(s)); }

  // The next segment the stack sent, waiting for it if need be.
  TcpSegment next(std::chrono::milliseconds timeout = 2000ms) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a packet queued before the wait began, whose notification would
    // otherwise be missed.
    if (!arrived_.wait_for(lock, timeout, [&] { return !sent_.empty(); })) {
      ADD_FAILURE() << "the stack sent nothing";
      // An empty segment lets the caller go on to its own expectations instead of blocking for
      // good; the failure is already recorded.
      return {};
    }
    auto packet = std::move(sent_.front());
    sent_.pop_front();
    std::string error;
    auto parsed = parse_tcp_packet(packet, &error);
    EXPECT_TRUE(parsed) << error;
    return parsed.value_or(TcpSegment{});
  }

  // Connects from `from_port`; returns the device's initial sequence number + 1.
  std::uint32_t connect(std::uint16_t port, std::uint32_t iss, std::uint16_t from_port = 50000,
                        std::uint16_t mss = 1000, std::uint16_t window = 65535) {
    // A SYN takes up one sequence number. With iss 1000 the device must acknowledge 1001, and the
    // host's first data byte is then 1001 as well.
    auto syn = segment(port, tcp_flag::syn, iss, 0, {}, window, from_port);
    syn.mss = mss;
    send(syn);
    auto syn_ack = next();
    EXPECT_EQ(syn_ack.flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(syn_ack.ack, iss + 1);
    // Completes the handshake. The device's SYN takes a number too, so its first data byte is
    // syn_ack.seq + 1, the value returned to the test.
    send(segment(port, tcp_flag::ack, iss + 1, syn_ack.seq + 1, {}, window, from_port));
    return syn_ack.seq + 1;
  }

  // A snapshot that does not wait: it counts what is queued and not yet taken by next().
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

  TcpStack stack;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<std::uint8_t>> sent_;
};

// Echoes every line it reads back with a prefix, until the peer closes.
void echo(const std::shared_ptr<TcpConnection>& connection) {
  std::uint8_t buffer[4096];
  // Works by chunk, not by line: whatever one read returns gets one prefix. A read of 0 bytes ends
  // the loop, and the handler's return lets the device close its side.
  while (std::size_t n = connection->read_some(buffer)) {
    std::string reply = "echo:" + std::string(buffer, buffer + n);
    if (!write_text(*connection, reply)) return;
  }
}

TEST(FakeIphoneTcpStack, HandshakeDataAndOrderlyCloseFromThePeer) {
  ScriptedPeer peer;
  peer.stack.listen(7000, echo);
  std::uint32_t device_seq = peer.connect(7000, 1000);

  // The five bytes take numbers 1001 to 1005, so the device next expects 1006. It sends a bare
  // acknowledgement first and the echo as a segment of its own.
  peer.send(peer.segment(7000, tcp_flag::ack | tcp_flag::psh, 1001, device_seq, "hello"));
  auto ack = peer.next();
  EXPECT_EQ(ack.ack, 1006u);
  EXPECT_TRUE(ack.payload.empty());
  auto reply = peer.next();
  EXPECT_EQ(text(reply.payload), "echo:hello");
  EXPECT_EQ(reply.seq, device_seq);
  EXPECT_EQ(reply.ack, 1006u);

  // The host acknowledges and closes; the handler sees the end and the device closes too.
  device_seq += 10;
  // "echo:hello" is 10 bytes, hence the step in device_seq. The FIN takes number 1006 itself, so
  // it is acknowledged with 1007.
  peer.send(peer.segment(7000, tcp_flag::ack | tcp_flag::fin, 1006, device_seq));
  auto fin_ack = peer.next();
  EXPECT_EQ(fin_ack.ack, 1007u);
  auto fin = peer.next();
  EXPECT_TRUE(fin.has(tcp_flag::fin));
  EXPECT_EQ(fin.seq, device_seq);
  // The device's FIN also takes one number; acknowledging it finishes the close before the
  // counters are read.
  peer.send(peer.segment(7000, tcp_flag::ack, 1007, device_seq + 1));
  peer.stack.shutdown();
  EXPECT_EQ(peer.stack.open_connections(), 0u);
  EXPECT_EQ(peer.stack.stats().connections_accepted, 1u);
}

TEST(FakeIphoneTcpStack, RefusesClosedPortsAndUnknownConnections) {
  ScriptedPeer peer;
  peer.stack.listen(7000, echo);
  auto syn = peer.segment(7001, tcp_flag::syn, 500, 0);
  peer.send(syn);
  auto refused = peer.next();
  // A SYN carries no acknowledgement to borrow a sequence number from, so the reset acknowledges
  // it instead: 500 + 1 = 501.
  EXPECT_EQ(refused.flags, tcp_flag::rst | tcp_flag::ack);
  EXPECT_EQ(refused.ack, 501u);

  peer.send(peer.segment(7000, tcp_flag::ack, 900, 12345, "stray"));
  auto reset = peer.next();
  EXPECT_EQ(reset.flags, tcp_flag::rst);
  // The stray segment does carry an acknowledgement, so the reset takes its sequence number from
  // there and has no ACK flag.
  EXPECT_EQ(reset.seq, 12345u);

  // A RST for an unknown connection is never answered.
  peer.send(peer.segment(7000, tcp_flag::rst, 900, 0));
  // Two resets went out, but just one of them counts as a refused connection.
  EXPECT_EQ(peer.stack.stats().connections_refused, 1u);
  EXPECT_EQ(peer.stack.stats().resets_sent, 2u);
  EXPECT_EQ(peer.pending(), 0u);
}

TEST(FakeIphoneTcpStack, DropsPacketsWithBadChecksumsOrForOtherAddresses) {
  ScriptedPeer peer;
  peer.stack.listen(7000, echo);
  auto packet = build_tcp_packet(peer.segment(7000, tcp_flag::syn, 1, 0));
  packet.back() ^= 0xff;  // the checksum no longer matches
  packet[packet.size() - 3] ^= 0x01;
  // Handed over directly, because send() would build a fresh packet with a matching checksum.
  peer.stack.handle_packet(packet);
  auto elsewhere = peer.segment(7000, tcp_flag::syn, 1, 0);
  elsewhere.destination = *Ipv6Address::parse("fd00:1:2::9");
  peer.send(elsewhere);
  // Starts like IPv6 but is 6 bytes long, far short of the 40-byte fixed header.
  std::vector<std::uint8_t> garbage = {0x60, 0, 0, 0, 0, 0xff};
  peer.stack.handle_packet(garbage);
  // One drop for each of the three packets, and none is answered, not even with a reset.
  EXPECT_EQ(peer.stack.stats().packets_dropped, 3u);
  EXPECT_EQ(peer.pending(), 0u);
}

TEST(FakeIphoneTcpStack, SendsNoMoreThanThePeersSegmentSizeAndWindow) {
  ScriptedPeer peer;
  std::string big(5000, 'x');
  peer.stack.listen(7000, [&](const std::shared_ptr<TcpConnection>& c) { write_text(*c, big); });
  // The window of 2500 is smaller than the 5000 bytes to send, so the device must stop after 1000
  // + 1000 + 500 and wait.
  std::uint32_t device_seq = peer.connect(7000, 1, 50000, /*mss=*/1000, /*window=*/2500);

  std::size_t received = 0;
  auto a = peer.next();
  auto b = peer.next();
  auto c = peer.next();
  EXPECT_EQ(a.payload.size(), 1000u);
  EXPECT_EQ(b.payload.size(), 1000u);
  EXPECT_EQ(c.payload.size(), 500u);  // the window is full
  received = 2500;
  EXPECT_EQ(peer.pending(), 0u);
  // Each acknowledgement opens the window again.
  while (received < big.size()) {
    // Acknowledges all that has arrived, which frees the full 2500 again. From 2500 received, one
    // round reaches 5000.
    peer.send(peer.segment(7000, tcp_flag::ack, 2, device_seq + static_cast<std::uint32_t>(received), {}, 2500));
    std::size_t before = received;
    while (received < std::min(before + 2500, big.size())) {
      auto s = peer.next();
      EXPECT_LE(s.payload.size(), 1000u);
      // Each segment must start where the last one ended, with no gap or repeat.
      EXPECT_EQ(s.seq, device_seq + received);
      received += s.payload.size();
    }
  }
  EXPECT_EQ(received, big.size());
}

TEST(FakeIphoneTcpStack, OutOfOrderSegmentsAreDroppedAndAcknowledgedAsBefore) {
  ScriptedPeer peer;
  std::promise<std::string> got;
  peer.stack.listen(7000, [&](const std::shared_ptr<TcpConnection>& c) {
    std::uint8_t buffer[64];
    std::size_t n = c->read_some(buffer);
    got.set_value(std::string(buffer, buffer + n));
    c->read_some(buffer);  // stays open until the stack shuts down
  });
  std::uint32_t device_seq = peer.connect(7000, 100);
  // The device expects 101 and this starts at 106, five bytes too far on.
  peer.send(peer.segment(7000, tcp_flag::ack, 106, device_seq, "world"));  // "hello" is missing
  EXPECT_EQ(peer.next().ack, 101u);
  peer.send(peer.segment(7000, tcp_flag::ack, 101, device_seq, "hello"));
  // 106 and not 111: "world" was not kept for later, so the host would have to send it again.
  EXPECT_EQ(peer.next().ack, 106u);
  EXPECT_EQ(got.get_future().get(), "hello");
  // A retransmission of what the device already has is acknowledged again, and so is a
  // keep-alive probe (an empty segment one before the next expected).
  peer.send(peer.segment(7000, tcp_flag::ack, 101, device_seq, "hello"));
  EXPECT_EQ(peer.next().ack, 106u);
  peer.send(peer.segment(7000, tcp_flag::ack, 105, device_seq));
  EXPECT_EQ(peer.next().ack, 106u);
  // An ordinary acknowledgement is not answered.
  peer.send(peer.segment(7000, tcp_flag::ack, 106, device_seq));
  EXPECT_EQ(peer.pending(), 0u);
}

TEST(FakeIphoneTcpStack, ResetFromThePeerEndsTheConnection) {
  ScriptedPeer peer;
  std::promise<std::pair<std::size_t, bool>> outcome;
  std::promise<void> reset_sent;
  peer.stack.listen(7000, [&](const std::shared_ptr<TcpConnection>& c) {
    std::uint8_t buffer[16];
    // Holds the read back until the RST has been handed to the stack, so that the read meets a
    // connection already reset.
    reset_sent.get_future().wait();
    std::size_t n = c->read_some(buffer);
    bool wrote = write_text(*c, "late");
    outcome.set_value({n, wrote});
  });
  std::uint32_t device_seq = peer.connect(7000, 100);
  // The RST carries 101, exactly the next number the device expects.
  peer.send(peer.segment(7000, tcp_flag::rst, 101, device_seq));
  reset_sent.set_value();
  auto [read, wrote] = outcome.get_future().get();
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(peer.stack.stats().resets_received, 1u);
  EXPECT_EQ(peer.stack.open_connections(), 0u);
}

TEST(FakeIphoneTcpStack, RetransmitsWhatIsNotAcknowledged) {
  ScriptedPeer peer;
  peer.stack.listen(7000, [](const std::shared_ptr<TcpConnection>& c) {
    write_text(*c, "ping");
    // The read keeps the handler, and so the connection, alive while "ping" goes unacknowledged.
    std::uint8_t buffer[16];
    c->read_some(buffer);
  });
  std::uint32_t device_seq = peer.connect(7000, 100);
  auto first = peer.next();
  EXPECT_EQ(text(first.payload), "ping");
  // Waits longer than the default, because the second copy comes only after the retransmission
  // timer runs out.
  auto again = peer.next(5000ms);  // nothing acknowledged it
  EXPECT_EQ(text(again.payload), "ping");
  EXPECT_EQ(again.seq, device_seq);
  // A lower bound, since the timer may fire again before the count is read.
  EXPECT_GE(peer.stack.stats().retransmissions, 1u);
  // Acknowledges the four bytes of "ping" and closes, which ends the handler's pending read.
  peer.send(peer.segment(7000, tcp_flag::ack | tcp_flag::fin, 101, device_seq + 4));
}

TEST(FakeIphoneTcpStack, ServesSeveralConnectionsAtOnce) {
  ScriptedPeer peer;
  peer.stack.listen(7000, echo);
  std::uint32_t seq_a = peer.connect(7000, 100, 50001);
  std::uint32_t seq_b = peer.connect(7000, 900, 50002);
  peer.send(peer.segment(7000, tcp_flag::ack, 101, seq_a, "a", 65535, 50001));
  peer.send(peer.segment(7000, tcp_flag::ack, 901, seq_b, "b", 65535, 50002));
  std::map<std::uint16_t, std::string> replies;
  // Each connection yields a bare acknowledgement and an echo, four segments whose order across
  // connections is not fixed. The echoes are therefore sorted by the host port they are sent to,
  // and the empty ones skipped.
  for (int i = 0; i < 4; ++i) {
    auto s = peer.next();
    if (!s.payload.empty()) replies[s.destination_port] = text(s.payload);
  }
  EXPECT_EQ(replies[50001], "echo:a");
  EXPECT_EQ(replies[50002], "echo:b");
  EXPECT_EQ(peer.stack.open_connections(), 2u);
}

}  // namespace
}  // namespace fake_iphone::ios17
