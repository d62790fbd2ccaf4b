// The fake iPhone's services inside the tunnel, spoken to over in-memory streams:
// discovery (RemoteXPC over HTTP/2, driven frame by frame the way go-ios does it) and the
// developer tools service (DTX).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/fake_iphone/ios17/dtx.h"
#include "fakes/fake_iphone/ios17/dvt.h"
#include "fakes/fake_iphone/ios17/keyed_archive.h"
#include "fakes/fake_iphone/ios17/rsd.h"

namespace fake_iphone::ios17 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// --- Discovery ----------------------------------------------------------------------

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  Bytes payload;
};

constexpr std::uint8_t frame_data = 0, frame_headers = 1, frame_settings = 4, frame_goaway = 7, frame_window_update = 8;

// Builds one HTTP/2 frame: a 24-bit payload length, type, flags and a 32-bit stream id,
// big-endian, then the payload. A SETTINGS payload of 12 bytes on stream 0 therefore starts 00 00
// 0c 04 00 00 00 00 00.
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload = {}) {
  Bytes out;
  out.reserve(9 + payload.size());
  for (int shift : {16, 8, 0}) out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  out.push_back(type);
  out.push_back(flags);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(stream >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The host's side of a discovery connection, frame by frame.
class DiscoveryHost {
 public:
  // Serves the device end on a thread of its own, because the test blocks in reads on the host end
  // while the device works. Member initialisers run before this body, so the handshake and the
  // counter exist before the thread uses them.
  DiscoveryHost() {
    auto [host, device] = make_stream_pair();
    host_ = host;
    device_ = device;
    server_ = std::async(std::launch::async, [this] {
      // The returned text is the reason the connection ended, empty when nothing was wrong. The
      // callback runs on the serving thread and counts handshakes sent.
      std::string result = serve_rsd(*device_, handshake_, [this] { ++sent_; });
      device_->close();  // as the connection's owner does
      return result;
    });
  }
  // The host end closes first so that a server still reading sees the end of the stream and
  // returns. The wait is needed because the thread uses this object's members; after result() the
  // future is no longer valid and there is nothing to wait for.
  ~DiscoveryHost() {
    host_->close();
    if (server_.valid()) server_.wait();
  }

  void send(const Bytes& data) { host_->write_all(data); }
  // Puts the whole message into a single DATA frame with no flags, so the host never marks the
  // stream as ended.
  void send_xpc(std::uint32_t stream, const XpcMessage& message) {
    send(frame(frame_data, 0, stream, encode_xpc_message(message)));
  }

  // Reads the fixed nine-byte header, then as many payload bytes as it announces. Returns nullopt
  // when the stream ends before either part is complete, which is how the loops in the tests
  // notice that the device hung up.
  std::optional<Frame> read_frame() {
    std::uint8_t header[9];
    if (!read_exact(*host_, header)) return std::nullopt;
    Frame f;
    // Three bytes, most significant first: 00 01 02 means 258 bytes.
    std::size_t length = (header[0] << 16) | (header[1] << 8) | header[2];
    f.type = header[3];
    f.flags = header[4];
    // The top bit of the stream id is reserved in HTTP/2 and does not belong to the number, hence
    // the 0x7f mask.
    f.stream = ((header[5] & 0x7f) << 24) | (header[6] << 16) | (header[7] << 8) | header[8];
    f.payload.resize(length);
    if (!read_exact(*host_, f.payload)) return std::nullopt;
    return f;
  }

  // The next XPC message on `stream`, reading (and keeping) frames as needed.
  std::optional<XpcMessage> next_message(std::uint32_t stream) {
    // Decoding comes before reading: an earlier frame may already have delivered this message, and
    // waiting for another frame could then block for good.
    for (;;) {
      auto& buffer = data_[stream];
      auto result = decode_xpc_message(buffer);
      if (result.status == XpcDecodeResult::Status::complete) {
        // Only the bytes of this message go. What follows them is the start of the next message on
        // the stream and must stay for the next call.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.consumed));
        return result.message;
      }
      if (result.status == XpcDecodeResult::Status::malformed) return std::nullopt;
      auto f = read_frame();
      if (!f) return std::nullopt;
      // Data is filed under the stream it came on, so waiting for stream 3 does not lose what
      // arrives on stream 1. Frames of other types, such as the device's settings, are skipped
      // here.
      if (f->type == frame_data) data_[f->stream].insert(data_[f->stream].end(), f->payload.begin(), f->payload.end());
    }
  }

  // Hangs up and returns the server's reason for ending. Call it once at most, since get() uses up
  // the future, and only after reading everything the test needs.
  std::string result() {
    host_->close();
    return server_.get();
  }

  // The value the server sends and the one the test compares with are the same object, so it must
  // not change while the server runs.
  XpcValue handshake_ = make_rsd_handshake({.udid = "00008110-000A1B2C3D4E5F60"}, {49001, 49100});
  // Atomic because the serving thread increments it while the test reads it.
  std::atomic<int> sent_{0};

 private:
  std::shared_ptr<ByteStream> host_, device_;
  std::future<std::string> server_;
  // Bytes received but not yet decoded, by stream id. An XPC message may span several frames, and
  // one frame may hold more than one message.
  std::map<std::uint32_t, Bytes> data_;
};

// Each setting takes six bytes, a 16-bit id and a 32-bit value, both big-endian: {3, 100} becomes
// 00 03 00 00 00 64.
Bytes settings_payload(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries) {
  Bytes out;
  for (auto [id, value] : entries) {
    out.insert(out.end(), {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                           static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                           static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  }
  return out;
}

// What an HTTP/2 client sends before it opens a stream. The preface has to be the first bytes on
// the connection and SETTINGS the first frame after it.
void open_connection(DiscoveryHost& host) {
  host.send(bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  host.send(frame(frame_settings, 0, 0, settings_payload({{3, 100}, {4, 1048576}})));
  // Stream 0 stands for the whole connection. The increment 0x000f0001 is 983041, which added to
  // HTTP/2's initial window of 65535 gives 1048576, the same size as the stream window set above.
  host.send(frame(frame_window_update, 0, 0, {0x00, 0x0f, 0x00, 0x01}));
}

// Waits for each answer before taking the next step, so a device that answers only after the whole
// set-up would leave this test blocked in a read.
TEST(FakeIphoneRsd, AnswersTheChannelSetUpStepByStepThenSendsTheHandshake) {
  DiscoveryHost host;
  open_connection(host);
  auto first = host.read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, frame_settings);  // the device's own settings come first

  // Flag 0x4 is END_HEADERS: the header block is complete, though empty here. This frame is what
  // opens the stream; DATA sent before it would be a protocol violation.
  host.send(frame(frame_headers, 0x4, 1));
  host.send_xpc(1, {xpc_flag::always_set, 0, XpcDictionary{}});
  auto root_reply = host.next_message(1);
  ASSERT_TRUE(root_reply);

  host.send(frame(frame_headers, 0x4, 3));
  host.send_xpc(3, {xpc_flag::always_set | xpc_flag::init_handshake, 0, std::nullopt});
  auto reply_channel = host.next_message(3);
  ASSERT_TRUE(reply_channel);
  EXPECT_TRUE(reply_channel->flags & xpc_flag::init_handshake);

  host.send_xpc(1, {0x201, 0, std::nullopt});
  // Two messages follow on stream 1 and their order matters: first one without a body, then the
  // handshake itself.
  auto ready = host.next_message(1);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->body);
  auto handshake = host.next_message(1);
  ASSERT_TRUE(handshake && handshake->body);
  EXPECT_EQ(*handshake->body, host.handshake_);
  EXPECT_EQ(host.sent_, 1);
  EXPECT_EQ(host.result(), "");
}

// Checks the handshake as a value, without a connection. The first port belongs to the developer
// tools service, and ports are carried as strings, not numbers.
TEST(FakeIphoneRsd, HandshakeListsTheServicesWithTheirPorts) {
  XpcValue handshake = make_rsd_handshake({.udid = "UDID-1", .product_version = "17.4.1"}, {49001, 49100});
  EXPECT_EQ(*handshake.find("MessageType"), XpcValue("Handshake"));
  EXPECT_EQ(*handshake.find("Properties")->find("UniqueDeviceID"), XpcValue("UDID-1"));
  EXPECT_EQ(*handshake.find("Properties")->find("OSVersion"), XpcValue("17.4.1"));
  const XpcValue* services = handshake.find("Services");
  ASSERT_TRUE(services);
  const XpcValue* dvt = services->find(dvt_service_name);
  ASSERT_TRUE(dvt);
  EXPECT_EQ(*dvt->find("Port"), XpcValue("49001"));
  std::set<std::string> ports;
  for (const auto& entry : *services->get<XpcDictionary>()) {
    const auto* port = entry.value.find("Port")->get<std::string>();
    ASSERT_TRUE(port) << entry.key;
    // insert() reports false for a value already in the set, so two services sharing a port fail
    // here with the port named.
    EXPECT_TRUE(ports.insert(*port).second) << "port used twice: " << *port;
    EXPECT_TRUE(entry.value.find("Entitlement")) << entry.key;
  }
  EXPECT_GE(ports.size(), 6u);

  // Without the developer disk image the developer services are missing.
  XpcValue bare = make_rsd_handshake({.udid = "UDID-1"}, {0, 49100});
  // The zero as first port is what leaves the developer services out. The second port is
  // unchanged, so the remote lockdown service is still listed.
  EXPECT_FALSE(bare.find("Services")->find(dvt_service_name));
  EXPECT_FALSE(bare.find("Services")->find("com.apple.dt.testmanagerd.remote"));
  EXPECT_TRUE(bare.find("Services")->find("com.apple.mobile.lockdown.remote.trusted"));
}

// Sends all steps without reading in between, and in another order: the 0x201 message on stream 1
// goes out before the first message on stream 3. The device must still send its handshake, and
// only once.
TEST(FakeIphoneRsd, AHostSendingEverythingAtOnceAlsoGetsTheHandshake) {
  DiscoveryHost host;
  open_connection(host);
  host.send(frame(frame_headers, 0x4, 1));
  host.send_xpc(1, {xpc_flag::always_set, 0, XpcDictionary{}});
  host.send(frame(frame_headers, 0x4, 3));
  host.send_xpc(1, {0x201, 0, std::nullopt});
  host.send_xpc(3, {xpc_flag::always_set | xpc_flag::init_handshake, 0, std::nullopt});
  host.send_xpc(1, {xpc_flag::always_set | xpc_flag::data, 1,
                    XpcDictionary{{"MessageType", "Handshake"}, {"MessagingProtocolVersion", std::uint64_t{7}}}});
  std::optional<XpcMessage> message;
  // Skips the shorter replies on stream 1 until a body with services appears. A closed connection
  // yields no message, which ends the loop and fails the assertion below.
  while ((message = host.next_message(1)) && !(message->body && message->body->find("Services"))) {
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(host.sent_, 1);
}

// Runs each violation on a connection of its own, since the first one ends it. The device must
// give a reason in every case, and must also answer with a refusing frame where HTTP/2 had been
// established.
TEST(FakeIphoneRsd, ProtocolViolationsEndTheConnectionWithAReason) {
  struct Case {
    const char* name;
    std::function<void(DiscoveryHost&)> act;
    bool answered = true;  // with GOAWAY or a stream reset
  };
  const Case cases[] = {
      {"no preface", [](DiscoveryHost& h) { h.send(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")); }, false},
      {"data on a stream never opened",
       [](DiscoveryHost& h) {
         open_connection(h);
         // Stream 5 had no HEADERS frame, so it is still idle when the data arrives.
         h.send_xpc(5, {xpc_flag::always_set, 0, XpcDictionary{}});
       }},
      {"frame larger than allowed",
       [](DiscoveryHost& h) {
         open_connection(h);
         h.send(frame(frame_headers, 0x4, 1));
         // HTTP/2 allows 16384 bytes in a frame unless the receiver announces more; 70000 is over
         // four times that. The stream is opened properly, so only the size is wrong.
         h.send(frame(frame_data, 0, 1, Bytes(70000, 0)));
       }},
      {"malformed XPC",
       [](DiscoveryHost& h) {
         open_connection(h);
         h.send(frame(frame_headers, 0x4, 1));
         // The frame itself is valid HTTP/2 on an open stream, so it is the XPC decoder that has
         // to object.
         h.send(frame(frame_data, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8}));
       }},
  };
  for (const auto& c : cases) {
    DiscoveryHost host;
    c.act(host);
    std::optional<Frame> f;
    // Stays set once a GOAWAY or a type 3 frame, RST_STREAM, has been seen. Reading goes on until
    // the device closes, as its settings may come before the refusal.
    bool refused = false;
    while ((f = host.read_frame())) refused = refused || f->type == frame_goaway || f->type == 3;
    EXPECT_EQ(refused, c.answered) << c.name;
    EXPECT_NE(host.result(), "") << c.name;
  }
}

// --- Developer tools ----------------------------------------------------------------

class RecordingDevice : public DvtDevice {
 public:
  bool location_channel_allowed() override { return allow_channel; }
  void location_channel_opened() override { ++channels; }
  // With keep_connection off it returns false before recording anything, so the connection ends
  // and seen() stays empty. Otherwise the position is noted with the six decimals of
  // std::to_string: 48.8584 becomes "48.858400".
  bool location_set(double latitude, double longitude) override {
    if (!keep_connection) return false;
    std::lock_guard lock(mutex);
    events.push_back("set " + std::to_string(latitude) + " " + std::to_string(longitude));
    return true;
  }
  bool location_cleared() override {
    std::lock_guard lock(mutex);
    events.push_back("clear");
    return true;
  }
  // Returns a copy made under the lock, because the serving thread may still be appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::atomic<bool> allow_channel{true};
  std::atomic<bool> keep_connection{true};
  std::atomic<int> channels{0};

 private:
  std::mutex mutex;
  std::vector<std::string> events;
};

Bytes archived_string(const char* text) {
  Plist node(plist_new_string(text));
  return archive(node.get());
}

Bytes archived_real(double value) {
  Plist node(plist_new_real(value));
  return archive(node.get());
}

// Gives an empty string both for data that does not unarchive and for a value that is not a
// string, so a comparison with the expected text fails in either case.
std::string unarchived_string(const Bytes& data) {
  auto value = unarchive(data);
  if (!value.ok || !value.value || plist_get_node_type(value.value.get()) != PLIST_STRING) return "";
  char* s = nullptr;
  // libplist allocates this copy for the caller, so it is freed once its text is in the
  // std::string.
  plist_get_string_val(value.value.get(), &s);
  std::string out = s;
  free(s);
  return out;
}

// The host's side of a developer tools connection. The device is served on a separate thread,
// while the test sends calls and reads answers one at a time. The capabilities message arrives
// unasked and has to be taken with next() before the first call().
class DvtHost {
 public:
  // The device is held by reference and must outlive this object, so the tests declare it first.
  // The options are copied into the thread.
  explicit DvtHost(RecordingDevice& device, DvtOptions options = {}) {
    auto [host, service] = make_stream_pair();
    host_ = host;
    service_ = service;
    server_ = std::async(std::launch::async, [this, &device, options] {
      std::string result = serve_dvt(*service_, device, options);
      service_->close();
      return result;
    });
    reader_ = std::make_unique<DtxReader>(*host_);
  }
  ~DvtHost() {
    host_->close();
    if (server_.valid()) server_.wait();
  }

  // Sends a call and returns the device's answer (nullopt when the connection ended).
  std::optional<DtxMessage> call(std::int32_t channel, const char* selector, std::vector<DtxAux> aux = {}) {
    DtxMessage m;
    m.identifier = next_id_++;
    m.channel_code = channel;
    m.expects_reply = true;
    m.payload = archived_string(selector);
    m.aux = std::move(aux);
    host_->write_all(encode_dtx_message(m));
    // Takes whatever message comes next as the answer. An unread capabilities message would be
    // mistaken for it and fail the identifier check below.
    auto reply = reader_->next();
    if (reply) {
      EXPECT_EQ(reply->identifier, m.identifier);
      // Index 0 is the call, 1 the reply to it; the identifier is the same in both.
      EXPECT_EQ(reply->conversation_index, 1u);
      EXPECT_EQ(reply->channel_code, channel);
    }
    return reply;
  }

  // Channels are requested on channel 0, the control channel. The code is chosen by the host and
  // used as the channel number in later calls; it travels as a plain int32, the name as an
  // archived string.
  std::optional<DtxMessage> request_channel(std::int32_t code, const char* identifier) {
    return call(0, "_requestChannelWithCode:identifier:", {DtxAux::int32(code), DtxAux::buffer(archived_string(identifier))});
  }

  std::optional<DtxMessage> set(std::int32_t channel, double latitude, double longitude) {
    return call(channel, "simulateLocationWithLatitude:longitude:",
                {DtxAux::buffer(archived_real(latitude)), DtxAux::buffer(archived_real(longitude))});
  }

  std::optional<DtxMessage> next() { return reader_->next(); }
  ByteStream& stream() { return *host_; }
  std::string result() {
    host_->close();
    return server_.get();
  }

 private:
  std::shared_ptr<ByteStream> host_, service_;
  std::future<std::string> server_;
  std::unique_ptr<DtxReader> reader_;
  std::uint32_t next_id_ = 1;
};

TEST(FakeIphoneDvt, PublishesCapabilitiesThenSimulatesAndStops) {
  RecordingDevice device;
  DvtHost host(device);
  auto capabilities = host.next();
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(capabilities->channel_code, 0);
  EXPECT_EQ(capabilities->type, dtx_type::dispatch);
  EXPECT_EQ(unarchived_string(capabilities->payload), "_notifyOfPublishedCapabilities:");
  ASSERT_EQ(capabilities->aux.size(), 1u);
  auto published = unarchive(capabilities->aux[0].bytes);
  ASSERT_TRUE(published.ok);
  EXPECT_TRUE(plist_dict_get_item(published.value.get(), location_simulation_channel));

  auto opened = host.request_channel(1, location_simulation_channel);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, dtx_type::ok);
  EXPECT_EQ(device.channels, 1);

  auto set = host.set(1, 48.8584, 2.2945);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->type, dtx_type::ok);
  // Plain numbers are accepted as well as archived ones.
  auto integral = host.call(1, "simulateLocationWithLatitude:longitude:",
                            {{DtxAux::Kind::int64, {}, -33, 0}, {DtxAux::Kind::real, {}, 0, 151.5}});
  ASSERT_TRUE(integral);
  auto stop = host.call(1, "stopLocationSimulation");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->type, dtx_type::ok);
  // Calls reach the device in the order sent, and the integer -33 arrives as the double
  // -33.000000.
  EXPECT_EQ(device.seen(), (std::vector<std::string>{"set 48.858400 2.294500", "set -33.000000 151.500000", "clear"}));
  EXPECT_EQ(host.result(), "");
}

// Errors are answers, not disconnections: all cases and the calls after them share one connection,
// so a device that hung up on any of them would fail the rest.
TEST(FakeIphoneDvt, AnswersWhatItCannotDoWithAnError) {
  RecordingDevice device;
  DvtHost host(device);
  host.next();
  struct Case {
    const char* name;
    std::function<std::optional<DtxMessage>()> call;
    // Text that must occur in the raw bytes of the error reply.
    const char* says;
  };
  const Case cases[] = {
      {"unknown service", [&] { return host.request_channel(1, "com.apple.instruments.server.services.nothing"); }, "nothing"},
      {"channel never opened", [&] { return host.set(4, 1, 2); }, "not open"},
      {"unknown selector on the control channel", [&] { return host.call(0, "launchMissiles"); }, "launchMissiles"},
      {"request without arguments", [&] { return host.call(0, "_requestChannelWithCode:identifier:"); }, "needs"},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->type, dtx_type::error) << c.name;
    auto error = unarchive(reply->payload);
    EXPECT_FALSE(error.ok);  // an NSError, which a plain reader does not take apart
    std::string payload(reply->payload.begin(), reply->payload.end());
    EXPECT_NE(payload.find(c.says), std::string::npos) << c.name;
  }
  ASSERT_TRUE(host.request_channel(2, location_simulation_channel));
  // A single string stands where two numbers belong. The channel is open, so the arguments are the
  // cause of the error, and the empty event list below shows that no position reached the device.
  auto bad = host.call(2, "simulateLocationWithLatitude:longitude:", {DtxAux::buffer(archived_string("north"))});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->type, dtx_type::error);
  EXPECT_TRUE(device.seen().empty());
}

TEST(FakeIphoneDvt, RefusedChannelAndDroppedSet) {
  RecordingDevice device;
  device.allow_channel = false;
  {
    DvtHost host(device);
    host.next();
    auto refused = host.request_channel(1, location_simulation_channel);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, dtx_type::error);
    // The refusal left channel 1 closed, so a set on it is an error too, while the connection
    // itself stays usable.
    auto set = host.set(1, 1, 2);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->type, dtx_type::error);
  }
  // The first host is gone and its thread has finished, so the second connection starts with the
  // new flags.
  device.allow_channel = true;
  device.keep_connection = false;  // the device hangs up instead of answering
  DvtHost host(device);
  host.next();
  ASSERT_TRUE(host.request_channel(1, location_simulation_channel));
  EXPECT_FALSE(host.set(1, 1, 2));
  EXPECT_TRUE(device.seen().empty());
}

// Reads the raw header, as the subject here is how a message is split. With a limit of 64 the
// capabilities need more than two fragments. Bytes 8 and 9 hold the fragment index, 10 and 11 the
// count, low byte first.
TEST(FakeIphoneDvt, FragmentsLargeMessagesWhenAsked) {
  RecordingDevice device;
  auto [host, service] = make_stream_pair();
  // The thread gets its own shared pointer to the service end, which keeps that stream alive for
  // as long as it is served.
  auto server = std::async(std::launch::async, [&, s = service] { return serve_dvt(*s, device, {64}); });
  std::uint8_t header[32];
  ASSERT_TRUE(read_exact(*host, header));
  EXPECT_EQ(header[8] | (header[9] << 8), 0);   // index 0
  EXPECT_GT(header[10] | (header[11] << 8), 2);  // of several
  host->close();
  server.wait();
}

TEST(FakeIphoneDvt, MalformedInputEndsTheConnectionWithAReason) {
  for (Bytes garbage : {Bytes{0x79, 0x5b, 0x3d, 0x1f, 0xff, 0xff, 0xff, 0xff}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 1, 0, 'x'}}) {
    RecordingDevice device;
    DvtHost host(device);
    ASSERT_TRUE(host.next());  // the capabilities
    host.stream().write_all(garbage);
    // Four garbage bytes are fewer than the 32 of a message header, and a reader would go on
    // waiting for the rest. These zeros complete the header so that it can be judged.
    host.stream().write_all(Bytes(64, 0));
    EXPECT_NE(host.result(), "");
  }
}

}  // namespace
}  // namespace fake_iphone::ios17
