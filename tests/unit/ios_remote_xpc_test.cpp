// RemoteXPC over HTTP/2 and the service discovery handshake, against a device side made
// of an nghttp2 server session in the test.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/byte_pipe.h"
#include "velorin/ios/remotexpc/rsd.h"

using namespace velorin::ios;
namespace x = velorin::ios::xpc;
using velorin::tests::make_byte_pipe;
using velorin::tests::PipeEnd;
using namespace std::chrono_literals;

namespace {

// Runs a RemoteXpcConnection over an in-memory pipe against an nghttp2 server session on its own
// thread, then checks the frames sent and the handshake or error text that results. Bytes read by
// run() go into nghttp2, whose callbacks log frames and decode XPC messages per stream. Once
// stream 1 delivers a body with a MessageType, run() calls the answer hook, one time per device.
// The recorded frames and messages are shared with the test thread under mutex_. A test that
// replaces the hook must do so before it creates the connection, whose traffic sets it off.
x::Value peer_info() {
  auto service = [](x::Value port, bool remote_xpc) {
    return x::Dictionary{x::entry("Entitlement", "e"), x::entry("Port", std::move(port)),
                         x::entry("Properties", x::Dictionary{x::entry("UsesRemoteXPC", remote_xpc)})};
  };
  return x::Dictionary{
      x::entry("MessageType", "Handshake"),
      x::entry("MessagingProtocolVersion", std::uint64_t{5}),
      x::entry("Properties", x::Dictionary{x::entry("UniqueDeviceID", "00008110-TEST"), x::entry("OSVersion", "17.4")}),
      x::entry("Services",
               x::Dictionary{
                   x::entry("com.apple.instruments.dtservicehub", service("49664", false)),
                   x::entry("com.apple.mobile.lockdown.remote.trusted", service(std::uint64_t{49603}, true)),
                   x::entry("com.apple.broken", service("not a port", false)),
               }),
      x::entry("UUID", "3f7b38f5-ddaa-43a4-b168-2429406210a3"),
  };
}

// The device end: an HTTP/2 server that records what arrives and answers our handshake
// with its own on the root stream.
class DeviceSide {
 public:
  // nghttp2 copies the callbacks and options into the session, so both can be freed as soon as it
  // exists. The session must be complete before the thread starts, since from then on run() is
  // what drives it.
  explicit DeviceSide(std::unique_ptr<PipeEnd> end) : end_(std::move(end)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &DeviceSide::on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &DeviceSide::on_data);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Turns off nghttp2's HTTP message checks, which would treat a stream opened without the usual
    // request headers as an error.
    nghttp2_option_set_no_http_messaging(opt, 1);
    nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry none[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // This queues the SETTINGS frame; the bytes go out with the first flush() on the device
    // thread.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, none, 1);
    thread_ = std::thread([this] { run(); });
  }
  // The join has to come before the session is deleted, because run() uses the session until it
  // returns. The wait is short: run() looks at stop_ again after each read of at most 10 ms.
  ~DeviceSide() {
    stop_ = true;
    thread_.join();
    nghttp2_session_del(session_);
  }

  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Returns a copy taken under the lock. A stream that has delivered nothing gives an empty list,
  // because operator[] creates the entry.
  std::vector<x::Message> messages(std::int32_t stream) {
    std::lock_guard lock(mutex_);
    return messages_[stream];
  }
  // Makes the device answer our handshake with these raw bytes instead.
  std::function<void(DeviceSide&)> answer = [](DeviceSide& d) { d.send_message(1, peer_info()); };

  void send_message(std::int32_t stream, const x::Value& body) {
    const Bytes bytes = x::encode_message({x::flags::always_set | x::flags::data_present, 0, body});
    send_data(stream, bytes);
  }
  // Builds the 9-byte HTTP/2 frame header by hand: a 24-bit length, the type, no flags and the
  // stream number in the last byte. 30 bytes on stream 1 get the header 00 00 1e 00 00 00 00 00
  // 01. The frame bypasses nghttp2, so a test decides exactly where a message is split.
  void send_data(std::int32_t stream, const Bytes& bytes) {
    Bytes frame(9 + bytes.size());
    frame[0] = static_cast<std::uint8_t>(bytes.size() >> 16);
    frame[1] = static_cast<std::uint8_t>(bytes.size() >> 8);
    frame[2] = static_cast<std::uint8_t>(bytes.size());
    frame[3] = NGHTTP2_DATA;
    frame[8] = static_cast<std::uint8_t>(stream);
    std::copy(bytes.begin(), bytes.end(), frame.begin() + 9);
    // Whatever nghttp2 has queued, such as SETTINGS or an acknowledgement, must reach the client
    // ahead of the handmade frame.
    flush();
    end_->write(frame);
  }
  void send_raw(const Bytes& bytes) {
    flush();
    end_->write(bytes);
  }

 private:
  // Each call to nghttp2_session_mem_send hands out a block that stays valid until the next call,
  // so it is written at once. Zero means nothing is left and a negative value is an error; both
  // end the loop.
  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      end_->write(std::span(data, static_cast<std::size_t>(n)));
    }
  }

  void run() {
    Bytes buf(4096);
    while (!stop_) {
      std::size_t n = 0;
      try {
        n = end_->read(buf, deadline_in(10ms));
      } catch (const DeviceError&) {
        // An exception that left the thread function would terminate the whole test program, so a
        // pipe error just ends the device side.
        return;
      }
      if (n > 0) nghttp2_session_mem_recv(session_, buf.data(), n);
      try {
        // Flushing also when nothing was read is what sends the initial SETTINGS before the client
        // has said anything.
        flush();
      } catch (const DeviceError&) {
        return;
      }
      bool reply = false;
      {
        // answered_ is tested and set under the lock, so later passes over the same stored
        // messages do not answer again.
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_[1])
          if (m.body && m.body->find("MessageType") && !answered_) reply = answered_ = true;
      }
      // Called after the lock is released, so a hook may use messages() or frames(), which take
      // the same non-recursive mutex. It runs on the device thread, which keeps the session to a
      // single thread while run() is active.
      if (reply) answer(*this);
    }
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<DeviceSide*>(user);
    static const std::map<int, const char*> names = {{NGHTTP2_DATA, "DATA"},         {NGHTTP2_HEADERS, "HEADERS"},
                                                     {NGHTTP2_SETTINGS, "SETTINGS"}, {NGHTTP2_WINDOW_UPDATE, "WINDOW_UPDATE"},
                                                     {NGHTTP2_GOAWAY, "GOAWAY"},     {NGHTTP2_PING, "PING"}};
    // The acknowledgement of our SETTINGS can arrive anywhere among the client's own frames, so
    // logging it would make the expected order vary between runs.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) return 0;
    auto it = names.find(frame->hd.type);
    std::lock_guard lock(self->mutex_);
    self->frames_.push_back(std::string(it == names.end() ? "?" : it->second) + " " + std::to_string(frame->hd.stream_id));
    return 0;
  }
  // Collects bytes per stream until try_decode_message finds a whole message, then removes the
  // consumed bytes and tries again. A message spread over several chunks waits in the inbox, and
  // two messages in one chunk both come out.
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* self = static_cast<DeviceSide*>(user);
    std::lock_guard lock(self->mutex_);
    Bytes& box = self->inbox_[stream];
    box.insert(box.end(), data, data + len);
    std::size_t consumed = 0;
    while (auto m = x::try_decode_message(box, consumed)) {
      self->messages_[stream].push_back(*m);
      box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    return 0;
  }

  std::unique_ptr<PipeEnd> end_;
  nghttp2_session* session_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards frames_, inbox_, messages_ and answered_.
  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::map<std::int32_t, Bytes> inbox_;
  std::map<std::int32_t, std::vector<x::Message>> messages_;
  bool answered_ = false;
};

TEST(RemoteXpc, OpensBothChannelsInTheOrderTheDeviceChecks) {
  auto [ours, theirs] = make_byte_pipe();
  DeviceSide device(std::move(theirs));
  RemoteXpcConnection connection(std::move(ours));
  const RsdHandshake h = exchange_rsd_handshake(connection, deadline_in(2s));

  // The three DATA frames on stream 1 carry the empty dictionary, the message with flags 0x201 and
  // the handshake. The opening message of stream 3 has to fall between the last two.
  const std::vector<std::string> expected = {"SETTINGS 0", "WINDOW_UPDATE 0", "HEADERS 1", "DATA 1",
                                             "HEADERS 3",  "DATA 1",          "DATA 3",    "DATA 1"};
  auto frames = device.frames();
  ASSERT_GE(frames.size(), expected.size());
  // Later frames depend on timing, so just the first eight are compared.
  frames.resize(expected.size());
  EXPECT_EQ(frames, expected);

  // No waiting is needed here: the device answers after recording the handshake, the last of these
  // messages, and the exchange above returned because of that answer.
  const auto root = device.messages(1);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].flags, x::flags::always_set);
  EXPECT_EQ(root[0].body, x::Value(x::Dictionary{}));
  EXPECT_EQ(root[1].flags, 0x201u);
  EXPECT_FALSE(root[1].body);
  ASSERT_TRUE(root[2].body);
  EXPECT_EQ(*root[2].body->find("MessageType"), x::Value("Handshake"));
  const auto reply = device.messages(3);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].flags, x::flags::always_set | x::flags::init_handshake);

  ASSERT_TRUE(h.find("com.apple.instruments.dtservicehub"));
  // This port was sent as the string "49664", the one for the lockdown service as an integer; both
  // must come out as numbers.
  EXPECT_EQ(h.find("com.apple.instruments.dtservicehub")->port, 49664);
  EXPECT_FALSE(h.find("com.apple.instruments.dtservicehub")->uses_remote_xpc);
  ASSERT_TRUE(h.find("com.apple.mobile.lockdown.remote.trusted"));
  EXPECT_EQ(h.find("com.apple.mobile.lockdown.remote.trusted")->port, 49603);
  EXPECT_TRUE(h.find("com.apple.mobile.lockdown.remote.trusted")->uses_remote_xpc);
  EXPECT_FALSE(h.find("com.apple.broken")) << "an entry without a usable port is left out";
  EXPECT_EQ(h.udid, "00008110-TEST");
  EXPECT_EQ(h.product_version, "17.4");
}

TEST(RemoteXpc, EmptyMessagesAndOtherChannelsAreSkipped) {
  auto [ours, theirs] = make_byte_pipe();
  DeviceSide device(std::move(theirs));
  // Ahead of the real handshake come a message without a body, one with an empty dictionary and
  // one on stream 3. Taking any of them for the handshake would make the exchange fail.
  device.answer = [](DeviceSide& d) {
    d.send_data(1, x::encode_message({x::flags::always_set, 0, std::nullopt}));
    d.send_message(1, x::Dictionary{});
    d.send_message(3, x::Dictionary{x::entry("on", "the reply channel")});
    // The handshake split across two DATA frames.
    const Bytes whole = x::encode_message({x::flags::always_set | x::flags::data_present, 1, peer_info()});
    // The first 30 bytes are not a whole message, so the client has to keep them and join them
    // with the next frame.
    d.send_data(1, Bytes(whole.begin(), whole.begin() + 30));
    d.send_data(1, Bytes(whole.begin() + 30, whole.end()));
  };
  RemoteXpcConnection connection(std::move(ours));
  EXPECT_TRUE(exchange_rsd_handshake(connection, deadline_in(2s)).find("com.apple.instruments.dtservicehub"));
}

TEST(RemoteXpc, DeviceFailuresAreErrorsWithAText) {
  struct Case {
    const char* name;
    std::function<void(DeviceSide&)> answer;
    const char* text;
  };
  // The raw frames are a 9-byte header plus payload. GOAWAY carries 8 bytes, a last stream number
  // of 0 and error code 2; the reset carries the 4-byte code 8 for stream 1. The oversized frame
  // announces 0xffffff, or 16,777,215 bytes, far above HTTP/2's default limit of 16,384, and sends
  // two.
  const Case cases[] = {
      {"goaway", [](DeviceSide& d) { d.send_raw({0, 0, 8, NGHTTP2_GOAWAY, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}); },
       "GOAWAY, error code 2"},
      {"reset of the root stream", [](DeviceSide& d) { d.send_raw({0, 0, 4, NGHTTP2_RST_STREAM, 0, 0, 0, 0, 1, 0, 0, 0, 8}); },
       "reset HTTP/2 stream 1"},
      {"oversized frame", [](DeviceSide& d) { d.send_raw({0xff, 0xff, 0xff, NGHTTP2_DATA, 0, 0, 0, 0, 1, 2, 3}); },
       "HTTP/2 protocol error from the device"},
      {"malformed XPC", [](DeviceSide& d) { d.send_data(1, Bytes(24, 0x55)); }, "bad XPC wrapper magic"},
      {"not a handshake", [](DeviceSide& d) { d.send_message(1, x::Dictionary{x::entry("MessageType", "Other")}); },
       "not a handshake"},
      {"no service list", [](DeviceSide& d) { d.send_message(1, x::Dictionary{x::entry("MessageType", "Handshake")}); },
       "no service list"},
      {"silence", [](DeviceSide&) {}, "timed out waiting for a RemoteXPC message"},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = make_byte_pipe();
    DeviceSide device(std::move(theirs));
    device.answer = c.answer;
    try {
      RemoteXpcConnection connection(std::move(ours));
      // The silence case uses up this whole deadline, so it is kept short.
      exchange_rsd_handshake(connection, deadline_in(300ms));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
