// IPv6/TCP packets and the userspace TCP client, against a scripted device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "velorin/ios/tunnel/tcp_segment.h"
#include "velorin/ios/tunnel/userspace_tcp.h"

using namespace velorin::ios;
using namespace std::chrono_literals;

namespace {

// Checks the IPv6/TCP codec against fixed bytes, then runs TcpStack against a device played by the
// test. ScriptedLink decodes each packet the stack sends, records it in Script::sent and passes it
// to on_send, which may push replies into the inbound queue that receive_packet empties. Tests
// then call poll, read or write so that the stack takes those packets in. Expected numbers are
// relative: the device's data starts at device_iss + 1 and ours one past the sequence number of
// the recorded SYN. Handlers must be in place before connect, because replies are produced during
// the send.
const Ipv6Address host = parse_ipv6_address("fd00::2");
const Ipv6Address device = parse_ipv6_address("fd00::1");

// A SYN from fd00::2:50000 to fd00::1:58783, seq 1000, window 65535, MSS 1400; and a data
// segment "hi" with seq 1001, ack 7001, PSH|ACK. Checksums computed independently.
const Bytes syn_packet = {
    0x60, 0x00, 0x00, 0x00, 0x00, 0x18, 0x06, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xc3, 0x50, 0xe5, 0x9f, 0x00, 0x00, 0x03, 0xe8,
    0x00, 0x00, 0x00, 0x00, 0x60, 0x02, 0xff, 0xff, 0xf1, 0x85, 0x00, 0x00, 0x02, 0x04, 0x05, 0x78};
// The payload length 0x16 is 22: a 20-byte TCP header and the two bytes of text. In the SYN it is
// 0x18, or 24, because the 4-byte segment size option lengthens the header.
const Bytes data_packet = {
    0x60, 0x00, 0x00, 0x00, 0x00, 0x16, 0x06, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xc3, 0x50, 0xe5, 0x9f, 0x00, 0x00, 0x03, 0xe9,
    0x00, 0x00, 0x1b, 0x59, 0x50, 0x18, 0xff, 0xff, 0x85, 0x2a, 0x00, 0x00, 0x68, 0x69};

TEST(TcpSegment, EncodesHandBuiltPackets) {
  TcpSegment syn;
  syn.source = host;
  syn.destination = device;
  syn.source_port = 50000;
  syn.destination_port = 58783;
  syn.seq = 1000;
  syn.flags = tcp_flags::syn;
  syn.window = 65535;
  syn.mss = 1400;
  EXPECT_EQ(encode_tcp_packet(syn), syn_packet);

  TcpSegment data = syn;
  // Ports, addresses and window carry over from the SYN, but a leftover size option would make the
  // header 24 bytes long.
  data.mss.reset();
  data.seq = 1001;
  data.ack = 7001;
  data.flags = tcp_flags::psh | tcp_flags::ack;
  data.payload = {'h', 'i'};
  EXPECT_EQ(encode_tcp_packet(data), data_packet);
}

// The input is the fixed bytes and not the encoder's output, so a mistake made the same way in
// both directions would still show.
TEST(TcpSegment, DecodesWhatItEncodes) {
  auto s = decode_tcp_packet(data_packet);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, host);
  EXPECT_EQ(s->destination, device);
  EXPECT_EQ(s->source_port, 50000);
  EXPECT_EQ(s->destination_port, 58783);
  EXPECT_EQ(s->seq, 1001u);
  EXPECT_EQ(s->ack, 7001u);
  EXPECT_TRUE(s->has(tcp_flags::ack) && s->has(tcp_flags::psh));
  EXPECT_EQ(s->payload, (Bytes{'h', 'i'}));
  auto syn = decode_tcp_packet(syn_packet);
  ASSERT_TRUE(syn && syn->mss);
  EXPECT_EQ(*syn->mss, 1400);
}

TEST(TcpSegment, OtherProtocolsAreNotErrors) {
  Bytes icmp = syn_packet;
  // Byte 6 of the IPv6 header names the next protocol and 58 is ICMPv6. Such a packet gives an
  // empty result instead of an exception.
  icmp[6] = 58;
  EXPECT_FALSE(decode_tcp_packet(icmp));
}

TEST(TcpSegment, MalformedPacketsAreErrorsWithAText) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* text;
  };
  // Each case damages the 64-byte SYN, 40 bytes of IPv6 header and 24 of TCP, in one place.
  // Setting byte 5 to 0x40 claims 64 bytes where 24 follow, and 0xf0 in byte 52 claims a 60-byte
  // TCP header. The 50-byte packet also gets a matching length of 10, so that the short TCP header
  // is what fails and not the length check. Byte 61 is the length of the segment size option,
  // which must be 4.
  const Case cases[] = {
      {"truncated header", [](Bytes& p) { p.resize(39); }, "truncated IPv6 packet"},
      {"not version 6", [](Bytes& p) { p[0] = 0x45; }, "not an IPv6 packet"},
      {"length beyond the data", [](Bytes& p) { p[5] = 0x40; }, "disagrees"},
      {"truncated TCP header", [](Bytes& p) { p.resize(50); p[5] = 10; }, "truncated TCP segment"},
      {"data offset beyond the segment", [](Bytes& p) { p[52] = 0xf0; }, "does not fit"},
      {"bad checksum", [](Bytes& p) { p.back() ^= 1; }, "checksum"},
      {"option longer than the header", [](Bytes& p) { p[61] = 9; }, "bad length"},
      {"maximum segment size option of length 3", [](Bytes& p) { p[61] = 3; }, "bad length"},
  };
  for (const auto& c : cases) {
    Bytes p = syn_packet;
    c.damage(p);
    if (std::string(c.text) == "bad length") {  // damage behind a correct checksum
      // The checksum is computed with its own field as zero, so the old value has to be cleared
      // first. Without the new sum these cases would stop at the checksum error and not reach the
      // option parser.
      p[56] = p[57] = 0;
      const std::uint16_t sum = tcp_checksum(host, device, std::span(p).subspan(40));
      p[56] = static_cast<std::uint8_t>(sum >> 8);
      p[57] = static_cast<std::uint8_t>(sum);
    }
    try {
      decode_tcp_packet(p);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// The device side of the tests: answers what the client sends, synchronously.
struct Script {
  // Held while the link or a test touches the queue, the record of sent segments or the failure
  // text.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Bytes> inbound;
  std::vector<TcpSegment> sent;
  std::function<void(const TcpSegment&)> on_send;
  std::string fail_with;  // receive_packet throws this once set

  // Encoding here means the stack receives real packet bytes with valid checksums and goes through
  // its own decoder.
  void push(const TcpSegment& s) {
    std::lock_guard lock(mutex);
    inbound.push_back(encode_tcp_packet(s));
    cv.notify_all();
  }
};

class ScriptedLink final : public PacketLink {
 public:
  explicit ScriptedLink(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void send_packet(std::span<const std::uint8_t> packet) override {
    auto seg = decode_tcp_packet(packet);
    ASSERT_TRUE(seg);
    std::function<void(const TcpSegment&)> on_send;
    {
      std::lock_guard lock(s_->mutex);
      s_->sent.push_back(*seg);
      // The handler is copied under the lock and called after it is released, because handlers
      // call push(), which takes the same mutex.
      on_send = s_->on_send;
    }
    if (on_send) on_send(*seg);
  }
  // Waits for a packet or a failure and returns nothing at the deadline. A failure wins over
  // queued packets and stays set, so later calls throw as well.
  std::optional<Bytes> receive_packet(Deadline deadline) override {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait_until(lock, deadline, [&] { return !s_->inbound.empty() || !s_->fail_with.empty(); });
    if (!s_->fail_with.empty()) throw DeviceError(s_->fail_with);
    if (s_->inbound.empty()) return std::nullopt;
    Bytes p = std::move(s_->inbound.front());
    s_->inbound.pop_front();
    return p;
  }

 private:
  std::shared_ptr<Script> s_;
};

class UserspaceTcp : public ::testing::Test {
 protected:
  static constexpr std::uint16_t port = 58783;
  // The device's SYN uses up number 7000, so its first data byte is 7001.
  static constexpr std::uint32_t device_iss = 7000;

  void SetUp() override { make_stack({}); }

  // Replaces the script as well as the stack, so it discards any handler set before; call it ahead
  // of accept_connections(). The old link shares ownership of its script, which therefore lives
  // until the old stack is gone.
  void make_stack(TcpStack::Options options, std::uint32_t mtu = 1500) {
    script = std::make_shared<Script>();
    stack = std::make_unique<TcpStack>(std::make_unique<ScriptedLink>(script), host, device, mtu, options);
  }

  // The device accepts connections on `port` with this window and MSS.
  void accept_connections(std::uint16_t window = 65535, std::uint16_t mss = 1400) {
    script->on_send = [this, window, mss](const TcpSegment& s) {
      if (s.has(tcp_flags::syn)) {
        // The SYN takes one sequence number, hence the acknowledgement of s.seq + 1.
        TcpSegment r = from_device(s.source_port, tcp_flags::syn | tcp_flags::ack, device_iss, s.seq + 1);
        r.window = window;
        r.mss = mss;
        script->push(r);
      }
    };
  }

  TcpSegment from_device(std::uint16_t to_port, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                         std::string payload = {}, std::uint16_t window = 65535) {
    TcpSegment s;
    s.source = device;
    s.destination = host;
    s.source_port = port;
    s.destination_port = to_port;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = window;
    s.payload.assign(payload.begin(), payload.end());
    return s;
  }

  // Returns a copy, so tests can inspect it without the lock. A reference into that copy, as in
  // sent().back(), lasts until the end of its statement.
  std::vector<TcpSegment> sent() {
    std::lock_guard lock(script->mutex);
    return script->sent;
  }

  std::unique_ptr<TcpConnection> open() {
    accept_connections();
    auto c = stack->connect(port, deadline_in(1s));
    // From here the device is silent and a test decides each further packet. A completed open()
    // leaves two segments in the record, the SYN and the final ACK.
    script->on_send = nullptr;
    return c;
  }

  // What a connection reads until the device's data runs out.
  static std::string read_all(TcpConnection& c, std::size_t expected) {
    std::string out;
    Bytes buf(4096);
    // Stopping at the expected size matters after a FIN, where one more read would throw instead
    // of returning 0. If data is missing, a read returns 0 after 200 ms and the caller compares a
    // short string.
    while (out.size() < expected) {
      const std::size_t n = c.read(buf, deadline_in(200ms));
      if (n == 0) break;
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }

  std::shared_ptr<Script> script;
  std::unique_ptr<TcpStack> stack;
};

TEST_F(UserspaceTcp, ThreeWayHandshake) {
  auto c = open();
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].flags, tcp_flags::syn);
  EXPECT_EQ(s[0].destination_port, port);
  ASSERT_TRUE(s[0].mss);
  // The 60 bytes are the 40-byte IPv6 header and the 20-byte TCP header, which leaves 1440 of the
  // 1500.
  EXPECT_EQ(*s[0].mss, 1500 - 60);
  EXPECT_EQ(s[0].window, 65535);
  EXPECT_EQ(s[1].flags, tcp_flags::ack);
  EXPECT_EQ(s[1].seq, s[0].seq + 1);
  EXPECT_EQ(s[1].ack, device_iss + 1);
  EXPECT_EQ(c->remote_port(), port);
  EXPECT_EQ(c->local_port(), s[0].source_port);
}

TEST_F(UserspaceTcp, RefusedAndUnansweredConnectionsFailWithAText) {
  script->on_send = [this](const TcpSegment& s) {
    // The reset acknowledges s.seq + 1 because TCP accepts a reset during connecting only when it
    // acknowledges the SYN.
    if (s.has(tcp_flags::syn)) script->push(from_device(s.source_port, tcp_flags::rst | tcp_flags::ack, 0, s.seq + 1));
  };
  EXPECT_THROW(
      {
        try {
          stack->connect(port, deadline_in(1s));
        } catch (const DeviceError& e) {
          EXPECT_STREQ(e.what(), "the device refused the connection to port 58783");
          // Thrown again so that the surrounding EXPECT_THROW sees it; the inner catch is there to
          // check the text.
          throw;
        }
      },
      DeviceError);

  script->on_send = nullptr;
  try {
    stack->connect(port, deadline_in(50ms));
    ADD_FAILURE() << "connected to nobody";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "timed out connecting to port 58783 on the device");
  }
}

TEST_F(UserspaceTcp, ReceivedDataComesOutInOrderWhateverTheSegmentsDo) {
  // Segments as (offset, text) from the device's first data byte; "hello world" in all.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> segments;
  };
  // In the overlapping case "hello w" covers offsets 0 to 6 and " world" starts at 5, so its first
  // two bytes are already held and "orld" is new. In the last case "world" must wait at offset 6
  // until the two shorter pieces have filled 0 to 5.
  const Case cases[] = {
      {"in order", {{0, "hello"}, {5, " world"}}},
      {"duplicate", {{0, "hello"}, {0, "hello"}, {5, " world"}}},
      {"out of order", {{5, " world"}, {0, "hello"}}},
      {"overlapping", {{0, "hello w"}, {5, " world"}}},
      {"beyond and back", {{6, "world"}, {0, "hel"}, {3, "lo "}}},
  };
  for (const auto& c : cases) {
    // Gives each case a new script and stack. The connection of the previous pass is already
    // destroyed, as it is local to the loop body.
    SetUp();
    auto conn = open();
    const std::uint16_t ours = conn->local_port();
    for (const auto& [offset, text] : c.segments)
      script->push(from_device(ours, tcp_flags::ack | tcp_flags::psh, device_iss + 1 + offset, sent()[0].seq + 1, text));
    EXPECT_EQ(read_all(*conn, 11), "hello world") << c.name;
    // The final acknowledgement is 7001 + 11 = 7012, whatever order the pieces came in.
    EXPECT_EQ(sent().back().ack, device_iss + 1 + 11) << c.name;
  }
}

TEST_F(UserspaceTcp, OutOfOrderDataIsAcknowledgedWhereTheGapStarts) {
  auto conn = open();
  // "world" is placed at 7006, five bytes past the next expected 7001. It cannot be acknowledged
  // yet, so the answer repeats 7001.
  script->push(from_device(conn->local_port(), tcp_flags::ack, device_iss + 6, sent()[0].seq + 1, "world"));
  stack->poll(deadline_in(30ms));
  EXPECT_EQ(sent().back().ack, device_iss + 1);
}

TEST_F(UserspaceTcp, KeepAliveProbesAreAnswered) {
  auto conn = open();
  const auto before = sent().size();
  // A probe uses the number just before the next expected one, 7000 instead of 7001, to provoke an
  // acknowledgement without delivering anything new.
  script->push(from_device(conn->local_port(), tcp_flags::ack, device_iss, sent()[0].seq + 1));  // empty probe
  script->push(from_device(conn->local_port(), tcp_flags::ack, device_iss, sent()[0].seq + 1, "x"));  // one old byte
  stack->poll(deadline_in(30ms));
  const auto s = sent();
  // Each probe gets its own answer, also the one without a payload.
  ASSERT_EQ(s.size(), before + 2);
  for (std::size_t i = before; i < s.size(); ++i) {
    EXPECT_EQ(s[i].flags, tcp_flags::ack);
    EXPECT_EQ(s[i].ack, device_iss + 1);
  }
  Bytes buf(8);
  EXPECT_EQ(conn->read(buf, deadline_in(10ms)), 0u) << "the probe's byte is not data";
}

TEST_F(UserspaceTcp, WritesKeepToTheDevicesWindowAndSegmentSize) {
  accept_connections(/*window=*/100, /*mss=*/64);
  auto conn = stack->connect(port, deadline_in(1s));
  const std::uint32_t first = sent()[0].seq + 1;
  // The device acknowledges everything it gets and opens its window to 4 again.
  script->on_send = [this, &conn](const TcpSegment& s) {
    if (!s.payload.empty())
      script->push(from_device(conn->local_port(), tcp_flags::ack, device_iss + 1,
                               s.seq + static_cast<std::uint32_t>(s.payload.size()), {}, 100));
  };
  std::string text;
  for (int i = 0; i < 30; ++i) text += "0123456789";
  // 300 bytes meet a window of 100: a full segment of 64 goes out, then 36 that fill the window,
  // and the rest has to wait for acknowledgements. The handler supplies those while write() is
  // still running.
  conn->write(Bytes(text.begin(), text.end()));
  std::string carried;
  std::uint32_t expected_seq = first;
  std::vector<std::size_t> sizes;
  for (const auto& s : sent()) {
    if (s.payload.empty()) continue;
    sizes.push_back(s.payload.size());
    EXPECT_LE(s.payload.size(), 64u);
    // Each segment must start where the last one ended, which rules out both gaps and repeats.
    EXPECT_EQ(s.seq, expected_seq);
    expected_seq += static_cast<std::uint32_t>(s.payload.size());
    carried.append(s.payload.begin(), s.payload.end());
  }
  EXPECT_EQ(carried, text);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 64u);
  EXPECT_EQ(sizes[1], 36u) << "the window of 100 was full after 64 + 36";
}

TEST_F(UserspaceTcp, LostSegmentsAreSentAgain) {
  accept_connections(/*window=*/65535, /*mss=*/100);
  auto conn = stack->connect(port, deadline_in(1s));
  script->on_send = nullptr;
  const std::uint32_t first = sent()[0].seq + 1;
  conn->write(Bytes(500, 'x'));  // five segments of 100
  // Lists the sequence numbers of the data segments sent since a given position; bare
  // acknowledgements are left out.
  auto resent_since = [this](std::size_t from) {
    std::vector<std::uint32_t> seqs;
    const auto s = sent();
    for (std::size_t i = from; i < s.size(); ++i)
      if (!s[i].payload.empty()) seqs.push_back(s[i].seq);
    return seqs;
  };
  // Acknowledges the first n bytes of the 500. Since the handshake already acknowledged up to
  // first, ack(0) is a duplicate.
  auto ack = [&](std::uint32_t n) {
    script->push(from_device(conn->local_port(), tcp_flags::ack, device_iss + 1, first + n));
  };

  // Three duplicate acknowledgements show a hole at once; two may be reordering.
  std::size_t mark = sent().size();
  ack(0);
  ack(0);
  stack->poll(deadline_in(30ms));
  EXPECT_TRUE(resent_since(mark).empty());
  // The third duplicate makes the stack resend the oldest segment, the one at first, and none of
  // the other four.
  ack(0);
  stack->poll(deadline_in(30ms));
  EXPECT_EQ(resent_since(mark), std::vector<std::uint32_t>{first});

  // An acknowledgement that stops short of what was sent points at the next hole.
  mark = sent().size();
  // (A stalled machine may let the time-out send the same segment once more.)
  ack(200);
  stack->poll(deadline_in(30ms));
  const auto after_partial = resent_since(mark);
  ASSERT_FALSE(after_partial.empty());
  for (std::uint32_t seq : after_partial) EXPECT_EQ(seq, first + 200);

  // Silence: the time-out sends the oldest segment again, and again later.
  mark = sent().size();
  stack->poll(deadline_in(700ms));
  const auto timed_out = resent_since(mark);
  EXPECT_GE(timed_out.size(), 1u);
  EXPECT_LE(timed_out.size(), 3u) << "the time-out backs off";
  for (std::uint32_t seq : timed_out) EXPECT_EQ(seq, first + 200);

  // Everything acknowledged: nothing more goes out.
  ack(500);
  // The acknowledgement has to be taken in before the mark is set, or a resend from just before it
  // would be counted.
  stack->poll(deadline_in(30ms));
  mark = sent().size();
  stack->poll(deadline_in(500ms));
  EXPECT_TRUE(resent_since(mark).empty());
}

TEST_F(UserspaceTcp, AnUnansweredSynIsSentAgain) {
  int syns = 0;
  script->on_send = [&](const TcpSegment& s) {
    // The first SYN goes unanswered, so the connection can succeed only if the stack sends another
    // within the deadline.
    if (s.has(tcp_flags::syn) && ++syns == 2) {
      TcpSegment r = from_device(s.source_port, tcp_flags::syn | tcp_flags::ack, device_iss, s.seq + 1);
      script->push(r);
    }
  };
  auto conn = stack->connect(port, deadline_in(3s));
  EXPECT_EQ(syns, 2);
  // The handler refers to the local counter, so it is removed before that counter goes out of
  // scope, while the fixture's stack still exists.
  script->on_send = nullptr;
}

TEST_F(UserspaceTcp, AWriteIntoAClosedWindowTimesOut) {
  TcpStack::Options options;
  options.write_timeout = 50ms;
  make_stack(options);
  // A window of zero does not stop the handshake, because the window limits data; the write is
  // what gets stuck.
  accept_connections(/*window=*/0);
  auto conn = stack->connect(port, deadline_in(1s));
  try {
    conn->write(Bytes{1, 2, 3});
    ADD_FAILURE() << "wrote into a closed window";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for the device to take data on port 58783");
  }
}

TEST_F(UserspaceTcp, ReadingReopensTheWindow) {
  TcpStack::Options options;
  options.receive_buffer = 1024;
  make_stack(options);
  auto conn = open();
  // Exactly fills the receive buffer of 1024, so the window offered with the acknowledgement drops
  // to 0.
  script->push(from_device(conn->local_port(), tcp_flags::ack, device_iss + 1, sent()[0].seq + 1, std::string(1024, 'x')));
  stack->poll(deadline_in(30ms));
  EXPECT_EQ(sent().back().window, 0) << "a full buffer closes the window";
  const auto before = sent().size();
  EXPECT_EQ(read_all(*conn, 1024).size(), 1024u);
  ASSERT_GT(sent().size(), before);
  // The device would not know that there is room again unless the stack sent this update unasked.
  EXPECT_EQ(sent().back().window, 1024) << "the read is announced";
  EXPECT_EQ(sent().back().ack, device_iss + 1 + 1024);
}

TEST_F(UserspaceTcp, TheDevicesFinEndsReadingAfterItsData) {
  auto conn = open();
  const std::uint32_t our_next = sent()[0].seq + 1;
  script->push(from_device(conn->local_port(), tcp_flags::ack | tcp_flags::fin, device_iss + 1, our_next, "bye"));
  EXPECT_EQ(read_all(*conn, 3), "bye");
  // The FIN takes the number after the three bytes of data: 7001 + 3 + 1 = 7005.
  EXPECT_EQ(sent().back().ack, device_iss + 1 + 3 + 1) << "the FIN is acknowledged";
  Bytes buf(8);
  try {
    // The end of the stream is an exception, since a return of 0 already means that nothing came
    // in time.
    conn->read(buf, deadline_in(50ms));
    ADD_FAILURE() << "read past the device's FIN";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "the device closed the connection to port 58783");
  }
  conn->close();
  EXPECT_EQ(sent().back().flags, tcp_flags::fin | tcp_flags::ack);
  // Closing still sends our own FIN. Nothing was written, so it uses the first number after our
  // SYN.
  EXPECT_EQ(sent().back().seq, our_next);
}

TEST_F(UserspaceTcp, OurCloseSendsFinAndTakesTheDevicesFin) {
  auto conn = open();
  const std::uint32_t our_next = sent()[0].seq + 1;
  conn->close();
  ASSERT_EQ(sent().back().flags, tcp_flags::fin | tcp_flags::ack);
  EXPECT_EQ(sent().back().seq, our_next);
  EXPECT_THROW(conn->write(Bytes{1}), DeviceError);
  // Our FIN takes one number, so the device acknowledges our_next + 1. Its own FIN sits at 7001
  // and is answered with 7002.
  script->push(from_device(conn->local_port(), tcp_flags::ack | tcp_flags::fin, device_iss + 1, our_next + 1));
  stack->poll(deadline_in(30ms));
  EXPECT_EQ(sent().back().flags, tcp_flags::ack);
  EXPECT_EQ(sent().back().ack, device_iss + 2);
}

TEST_F(UserspaceTcp, AResetIsAClearError) {
  auto conn = open();
  // The reset carries exactly the next expected number, 7001.
  script->push(from_device(conn->local_port(), tcp_flags::rst, device_iss + 1, 0));
  Bytes buf(8);
  try {
    conn->read(buf, deadline_in(200ms));
    ADD_FAILURE() << "read from a reset connection";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "the device reset the connection to port 58783");
  }
  // The reset stays in effect, so a later write fails too.
  EXPECT_THROW(conn->write(Bytes{1}), DeviceError);
}

TEST_F(UserspaceTcp, DamagedSegmentsAreDroppedAndStrangersReset) {
  auto conn = open();
  // The last byte is flipped after encoding, so the checksum no longer matches. The packet goes
  // straight into the queue because push() would encode it with a correct one.
  Bytes damaged = encode_tcp_packet(from_device(conn->local_port(), tcp_flags::ack, device_iss + 1, sent()[0].seq + 1, "bad"));
  damaged.back() ^= 0xff;
  {
    std::lock_guard lock(script->mutex);
    script->inbound.push_back(damaged);
  }
  // No connection uses port 4444, so the stack answers with a reset whose sequence number is the
  // acknowledgement it was sent, here 6.
  script->push(from_device(4444, tcp_flags::ack, 5, 6, "who"));
  stack->poll(deadline_in(30ms));
  Bytes buf(8);
  EXPECT_EQ(conn->read(buf, deadline_in(20ms)), 0u) << "the damaged segment's bytes are not delivered";
  const TcpSegment last = sent().back();  // sent() gives a copy
  EXPECT_EQ(last.flags, tcp_flags::rst);
  EXPECT_EQ(last.destination_port, port);
  EXPECT_EQ(last.source_port, 4444);
  EXPECT_EQ(last.seq, 6u);
}

TEST_F(UserspaceTcp, ConnectionsShareTheTunnel) {
  auto a = open();
  auto b = open();
  ASSERT_NE(a->local_port(), b->local_port());
  const std::uint32_t a_next = sent()[0].seq + 1;
  // Index 2 is the second connection's SYN, after the SYN and ACK of the first.
  const std::uint32_t b_next = sent()[2].seq + 1;
  // The data for b is queued first, so reading from a has to take in b's segment and keep it for
  // b.
  script->push(from_device(b->local_port(), tcp_flags::ack, device_iss + 1, b_next, "to b"));
  script->push(from_device(a->local_port(), tcp_flags::ack, device_iss + 1, a_next, "to a"));
  EXPECT_EQ(read_all(*a, 4), "to a");
  EXPECT_EQ(read_all(*b, 4), "to b");
}

TEST_F(UserspaceTcp, ALostTunnelFailsEveryConnection) {
  auto a = open();
  auto b = open();
  {
    std::lock_guard lock(script->mutex);
    script->fail_with = "the device closed the connection";
    // Wakes a receive that is already waiting, so it fails now and not at its deadline.
    script->cv.notify_all();
  }
  Bytes buf(8);
  // The loss belongs to the tunnel, so both connections must report it, whichever reads first.
  for (TcpConnection* c : {a.get(), b.get()}) {
    try {
      c->read(buf, deadline_in(200ms));
      ADD_FAILURE() << "read from a lost tunnel";
    } catch (const DeviceError& e) {
      EXPECT_STREQ(e.what(), "the tunnel to the device is gone: the device closed the connection");
    }
  }
  // A lost tunnel also refuses new connections, and failure() keeps the same text that the reads
  // reported.
  EXPECT_THROW(stack->connect(port, deadline_in(50ms)), DeviceError);
  EXPECT_EQ(stack->failure(), "the tunnel to the device is gone: the device closed the connection");
}

}  // namespace
