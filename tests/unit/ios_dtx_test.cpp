// DTX messages, fragments and arguments, and the connection with its location channel
// against a scripted developer tools service.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/byte_pipe.h"
#include "velorin/ios/dtx/dtx_connection.h"

using namespace velorin::ios;
using namespace velorin::ios::dtx;
using velorin::tests::make_byte_pipe;
using velorin::tests::PipeEnd;
using namespace std::chrono_literals;

namespace {

// Message 1 on channel 0, expecting a reply: a dispatch with the arguments (int32 1,
// buffer "ab") and the payload "xy", built from the format.
const Bytes hand_built = {
    0x79, 0x5b, 0x3d, 0x1f,  // fragment magic
    0x20, 0x00, 0x00, 0x00,  // header size 32
    0x00, 0x00, 0x01, 0x00,  // fragment 0 of 1
    0x3c, 0x00, 0x00, 0x00,  // 60 bytes follow
    0x01, 0x00, 0x00, 0x00,  // identifier 1
    0x00, 0x00, 0x00, 0x00,  // conversation index 0
    0x00, 0x00, 0x00, 0x00,  // channel 0
    0x01, 0x00, 0x00, 0x00,  // expects a reply
    0x02, 0x00, 0x00, 0x00,  // dispatch
    0x2a, 0x00, 0x00, 0x00,  // 42 bytes of arguments
    0x2c, 0x00, 0x00, 0x00,  // 44 bytes of arguments and payload
    0x00, 0x00, 0x00, 0x00,  //
    0xf0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // argument dictionary
    0x1a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 26 bytes of entries
    0x0a, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // null key, int32 1
    0x0a, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b',  // null key, "ab"
    'x', 'y',  // payload
};

// The same message as the bytes above, in its decoded form. The members not set here, such as the
// channel and the conversation index, must default to the zeros in those bytes.
Message hand_built_message() {
  Message m;
  m.identifier = 1;
  m.expects_reply = true;
  m.type = message_type::dispatch;
  m.aux = {std::int32_t{1}, Bytes{'a', 'b'}};
  m.payload = {'x', 'y'};
  return m;
}

// Checks both directions against fixed bytes, so an encoder and a decoder that agree on a wrong
// layout would still fail. The sizes nest: entries of 12 and 14 bytes make 26, their 16-byte
// header makes 42, the payload makes 44, and the 16-byte message header makes 60.
TEST(Dtx, EncodesAndDecodesAHandBuiltMessage) {
  EXPECT_EQ(encode_message(hand_built_message()), hand_built);
  auto [ours, theirs] = make_byte_pipe();
  theirs->write(hand_built);
  MessageReader reader(*ours);
  EXPECT_EQ(reader.next(deadline_in(1s)), hand_built_message());
}

TEST(Dtx, ArgumentsOfEveryKindSurviveARoundTrip) {
  // Each value has a way to go wrong: a negative number, one that needs more than 32 bits, a
  // fraction with no exact binary form, and an empty buffer that must not come back as null.
  // Comparing the variants also compares their types, so an int32 returned as an int64 fails.
  const std::vector<AuxValue> aux = {AuxNull{}, std::int32_t{-7}, std::int64_t{1} << 40, 37.774929, std::string("text"),
                                     Bytes{}, Bytes{1, 2, 3}};
  EXPECT_EQ(decode_aux(encode_aux(aux)), aux);
  // No arguments encode to no bytes at all, not to a dictionary header that declares zero entries.
  EXPECT_TRUE(encode_aux({}).empty());
}

// Writes a 32-byte fragment header and then the body. The size in the header is a parameter of its
// own and need not match the body: the first of several fragments announces the total with no
// body, and the malformed cases use sizes that disagree.
Bytes fragment(std::uint16_t index, std::uint16_t count, std::uint32_t data_size, std::span<const std::uint8_t> body,
               std::uint32_t identifier = 9) {
  Bytes f = {0x79, 0x5b, 0x3d, 0x1f, 0x20, 0, 0, 0};
  // Both helpers write the low byte first, whatever the byte order of the machine.
  auto put16 = [&f](std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v));
    f.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&f](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put16(index);
  put16(count);
  put32(data_size);
  put32(identifier);
  // The conversation index, the channel and the reply flag stay zero in each fragment made here.
  put32(0);
  put32(0);
  put32(0);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

TEST(Dtx, FragmentsArePutBackTogether) {
  const Bytes whole = encode_message(hand_built_message());
  // Skips the message's own single-fragment header. The 60 bytes left are what gets divided over
  // the new fragments.
  std::span<const std::uint8_t> body(whole.data() + 32, whole.size() - 32);
  // The first of several fragments has no body, and its size field announces the total of 60
  // bytes. The next two bring 25 and 35. The cut at 25 falls inside the arguments, so neither
  // piece could be decoded alone.
  Bytes stream = fragment(0, 3, static_cast<std::uint32_t>(body.size()), {});
  const Bytes a = fragment(1, 3, 25, body.subspan(0, 25));
  const Bytes b = fragment(2, 3, static_cast<std::uint32_t>(body.size() - 25), body.subspan(25));
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());

  auto [ours, theirs] = make_byte_pipe();
  MessageReader reader(*ours);
  // One byte at a time: partial headers and bodies must wait for the rest.
  for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
    theirs->write(std::span(stream).subspan(i, 1));
    EXPECT_FALSE(reader.next(deadline_in(0ms)));
  }
  theirs->write(std::span(stream).subspan(stream.size() - 1));
  Message expected = hand_built_message();
  // These two values come from the fragment headers, which carry identifier 9 and no wish for a
  // reply, and not from the message that was cut up.
  expected.identifier = 9;
  expected.expects_reply = false;
  EXPECT_EQ(reader.next(deadline_in(1s)), expected);
}

TEST(Dtx, MalformedInputIsAnErrorWithAText) {
  // Returns a copy of the good message with one byte changed, so a case breaks a single field and
  // the other tests' bytes stay as they were.
  auto damaged = [](std::size_t at, std::uint8_t v) {
    Bytes b = hand_built;
    b[at] = v;
    return b;
  };
  // The 60 bytes after the fragment header, used by the cases that build their own fragments.
  const Bytes body(hand_built.begin() + 32, hand_built.end());
  auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The name labels a failure, and text is a part of the error that must appear in it.
  struct Case {
    const char* name;
    Bytes data;
    const char* text;
  };
  // The offsets count from the start of the message: the fragment header takes 0 to 31, the
  // message header 32 to 47, the argument dictionary's header 48 to 63 and the entries follow. For
  // example, byte 40 raised to 0x2d declares 45 bytes where 60 - 16 = 44 are left, and byte 84 is
  // the length of the buffer "ab", so 9 runs past the end.
  const Case cases[] = {
      {"bad magic", damaged(0, 0x78), "bad DTX fragment magic"},
      {"header size below 32", damaged(4, 0x10), "header size 16 is out of range"},
      {"index beyond count", damaged(8, 0x01), "fragment 1 of 1 is out of range"},
      {"no fragments", damaged(10, 0x00), "out of range"},
      {"huge message", damaged(15, 0x10), "exceeds"},
      {"sizes disagree", damaged(40, 0x2d), "declares 45 bytes after its header, 44 are there"},
      {"arguments beyond the message", damaged(36, 0x2e), "exceed the message's"},
      {"unknown message type", damaged(32, 0x09), "unknown DTX message type 9"},
      {"compressed", damaged(32, 0x07), "compressed DTX messages are not supported"},
      {"bad argument magic", damaged(48, 0x00), "bad DTX argument dictionary magic"},
      {"arguments longer than declared", damaged(56, 0x40), "DTX arguments declare 64 bytes"},
      {"unknown argument type", damaged(68, 0x07), "unknown DTX argument type 0x7"},
      {"argument longer than the data", damaged(84, 0x09), "truncated DTX arguments"},
      {"fragment of an unknown message", fragment(1, 2, 4, Bytes{1, 2, 3, 4}), "fragment for unknown message 9"},
      {"fragments out of order",
       joined({fragment(0, 3, static_cast<std::uint32_t>(body.size()), {}), fragment(2, 3, 2, Bytes{1, 2})}),
       "fragment 2 of message 9 is out of order"},
      {"fragments beyond the announced size",
       joined({fragment(0, 2, 10, {}), fragment(1, 2, static_cast<std::uint32_t>(body.size()), body)}),
       "grows beyond its announced 10 bytes"},
      {"fragments short of the announced size",
       joined({fragment(0, 2, static_cast<std::uint32_t>(body.size() + 5), {}),
               fragment(1, 2, static_cast<std::uint32_t>(body.size()), body)}),
       "has 60 of its announced 65 bytes"},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = make_byte_pipe();
    theirs->write(c.data);
    MessageReader reader(*ours);
    try {
      // The error may come from either call. If both return, with or without a message, the bad
      // input was let through and the case fails.
      reader.next(deadline_in(100ms));
      reader.next(deadline_in(10ms));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// The developer tools service, played by a thread: answers every call with `answer`.
class FakeService {
 public:
  using Answer = std::function<std::vector<Message>(const Message&)>;

  FakeService(std::unique_ptr<PipeEnd> end, Answer answer) : end_(std::move(end)), answer_(std::move(answer)) {
    // Started in the constructor's body and not in the initialiser list: mutex_ and received_ are
    // declared after thread_, and the thread needs them constructed before it runs.
    thread_ = std::thread([this] {
      MessageReader reader(*end_);
      try {
        for (;;) {
          auto m = reader.next(deadline_in(5s));
          // Five seconds of silence end the thread quietly, and so does the DeviceError caught
          // below, so an exception can't leave the thread and end the whole test program.
          if (!m) return;
          {
            // A message is recorded before it is answered. Once the client has the answer to a
            // call, that call is already in the list, and a test can read it without waiting.
            std::lock_guard lock(mutex_);
            received_.push_back(*m);
          }
          // Runs outside the lock, so a slow write does not hold up received().
          for (const auto& reply : answer_(*m)) end_->write(encode_message(reply));
        }
      } catch (const DeviceError&) {
      }
    });
  }
  // The end is closed first so that a reader still waiting for data can stop, and only then
  // joined. The join is required: destroying a thread that is still joinable terminates the
  // program.
  ~FakeService() {
    end_->close();
    thread_.join();
  }
  // Returns a copy made under the lock, because the thread may still be appending.
  std::vector<Message> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Drops the connection in the middle of a test. The destructor closes the same end again
  // afterwards.
  void close() { end_->close(); }

 private:
  std::unique_ptr<PipeEnd> end_;
  Answer answer_;
  std::thread thread_;
  // Guards received_, which the thread writes and the test reads.
  std::mutex mutex_;
  std::vector<Message> received_;
};

// An answer keeps the identifier and channel of its message and adds one to the conversation
// index, so the answer to step 0 is step 1. By default it is an OK with no payload.
Message reply_to(const Message& m, std::uint32_t type = message_type::ok, Bytes payload = {}) {
  Message r;
  r.identifier = m.identifier;
  r.conversation_index = m.conversation_index + 1;
  r.channel = m.channel;
  r.type = type;
  r.payload = std::move(payload);
  return r;
}

// Expects a payload that is an archived string. For another kind of value std::get throws, so
// callers use it only on calls.
std::string selector(const Message& m) { return std::get<std::string>(unarchive(m.payload).v); }

// Answers calls that want one with OK, and volunteers its capabilities and a request for
// an answer of its own at the start.
std::vector<Message> polite(const Message& m) {
  std::vector<Message> out;
  // The empty payload has to be ruled out first: the client's own OK answers carry none, and
  // selector would try to unarchive nothing.
  if (!m.payload.empty() && selector(m) == "_notifyOfPublishedCapabilities:") {
    Message caps;
    caps.identifier = 1;
    caps.type = message_type::dispatch;
    // This makes the client owe the service an answer, which the location test then looks for
    // among the received messages.
    caps.expects_reply = true;
    caps.aux = {archive(NsDictionary{ns_entry("com.apple.instruments.server.services.LocationSimulation", 1)})};
    caps.payload = archive("_notifyOfPublishedCapabilities:");
    out.push_back(caps);
  }
  // Comes after the capabilities. The client's announcement asks for no reply, so it brings only
  // the capabilities message; a plain call brings only the OK.
  if (m.expects_reply) out.push_back(reply_to(m));
  return out;
}

TEST(DtxConnection, SetsAndClearsTheLocationOverItsChannel) {
  auto [ours, theirs] = make_byte_pipe();
  FakeService service(std::move(theirs), polite);
  auto connection = std::make_shared<DtxConnection>(std::move(ours));
  // Brings the service's capabilities request onto the connection before the channel is asked for.
  // The client therefore meets it while it waits for the channel's reply.
  connection->announce_capabilities();
  LocationSimulationChannel channel(connection);
  channel.set(37.774929, -122.419416);
  channel.clear();

  const auto got = service.received();
  // The messages arrive as announcement, channel request, the answer to the service, set and
  // clear, so that answer is at index 2.
  ASSERT_EQ(got.size(), 5u);  // capabilities, channel request, set, clear, and our answer to the device
  EXPECT_EQ(selector(got[0]), "_notifyOfPublishedCapabilities:");
  EXPECT_EQ(got[0].channel, 0);
  EXPECT_FALSE(got[0].expects_reply);
  ASSERT_EQ(got[0].aux.size(), 1u);
  // Objects travel as keyed archives inside buffer arguments, so they are unarchived before
  // comparing. The channel number below is a plain int32 argument instead.
  EXPECT_EQ(unarchive(std::get<Bytes>(got[0].aux[0])),
            NsValue(NsDictionary{ns_entry("com.apple.private.DTXBlockCompression", 0),
                                 ns_entry("com.apple.private.DTXConnection", 1)}));

  EXPECT_EQ(selector(got[1]), "_requestChannelWithCode:identifier:");
  EXPECT_EQ(got[1].channel, 0);
  EXPECT_TRUE(got[1].expects_reply);
  ASSERT_EQ(got[1].aux.size(), 2u);
  // The channel code the client chose. The set and clear calls must then be sent on channel 1,
  // while the request itself goes over channel 0.
  EXPECT_EQ(std::get<std::int32_t>(got[1].aux[0]), 1);
  EXPECT_EQ(unarchive(std::get<Bytes>(got[1].aux[1])), NsValue("com.apple.instruments.server.services.LocationSimulation"));

  // The device's request for an answer, seen while waiting for the channel, got one: OK,
  // same message, next conversation step.
  EXPECT_EQ(got[2].type, message_type::ok);
  EXPECT_EQ(got[2].identifier, 1u);
  EXPECT_EQ(got[2].conversation_index, 1u);
  EXPECT_TRUE(got[2].payload.empty());

  EXPECT_EQ(selector(got[3]), "simulateLocationWithLatitude:longitude:");
  EXPECT_EQ(got[3].channel, 1);
  EXPECT_TRUE(got[3].expects_reply);
  ASSERT_EQ(got[3].aux.size(), 2u);
  EXPECT_EQ(unarchive(std::get<Bytes>(got[3].aux[0])), NsValue(37.774929));
  EXPECT_EQ(unarchive(std::get<Bytes>(got[3].aux[1])), NsValue(-122.419416));

  EXPECT_EQ(selector(got[4]), "stopLocationSimulation");
  EXPECT_EQ(got[4].channel, 1);
  EXPECT_TRUE(got[4].aux.empty());
  // An answer is tied to its call by the identifier, so calls that each wait for a reply can't
  // share one.
  EXPECT_NE(got[1].identifier, got[3].identifier);
  EXPECT_NE(got[3].identifier, got[4].identifier);

  // The capabilities were taken in while the client waited for something else, and must have been
  // kept.
  ASSERT_TRUE(connection->device_capabilities());
  EXPECT_TRUE(connection->device_capabilities()->find("com.apple.instruments.server.services.LocationSimulation"));
}

TEST(DtxConnection, ARefusedChannelCarriesTheDevicesText) {
  // The readable text is two levels down, in the user info dictionary. The exception must show
  // that text and not the code or the domain.
  NsObject error{"NSError", {ns_entry("NSCode", 1), ns_entry("NSDomain", "DTXMessage"),
                             ns_entry("NSUserInfo", NsDictionary{ns_entry("NSLocalizedDescription", "No such service")})}};
  auto [ours, theirs] = make_byte_pipe();
  // The reference to error is valid for the thread's whole life: error is declared before the
  // service, so it is destroyed after the service has joined its thread.
  FakeService service(std::move(theirs), [&error](const Message& m) {
    return std::vector<Message>{reply_to(m, message_type::error, archive(error))};
  });
  auto connection = std::make_shared<DtxConnection>(std::move(ours));
  try {
    // The constructor itself asks for the channel, so the refusal appears here, before there is a
    // channel object to use.
    LocationSimulationChannel channel(connection);
    ADD_FAILURE() << "the channel opened";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(),
                 "the device refused the channel com.apple.instruments.server.services.LocationSimulation: No such service");
  }
}

TEST(DtxConnection, SilenceAndALostConnectionBreakItForGood) {
  {
    auto [ours, theirs] = make_byte_pipe();
    // Reads and records what it is sent but never answers, so the connection stays open and only
    // the client's time limit can end the wait.
    FakeService service(std::move(theirs), [](const Message&) { return std::vector<Message>{}; });
    // Limits the wait for an answer to 50 ms, which keeps the test short.
    auto connection = std::make_shared<DtxConnection>(std::move(ours), DtxConnection::Options{50ms});
    const char* text = "timed out waiting for the answer to the channel com.apple.instruments.server.services.LocationSimulation";
    // The second attempt must fail with the same text as the first. A timeout spoils the
    // connection itself and not just the one call, so it can't be used again after a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        connection->open_channel(LocationSimulationChannel::service_identifier);
        ADD_FAILURE() << "opened without an answer";
      } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), text) << "attempt " << attempt;
      }
    }
  }
  {
    auto [ours, theirs] = make_byte_pipe();
    FakeService service(std::move(theirs), polite);
    auto connection = std::make_shared<DtxConnection>(std::move(ours));
    LocationSimulationChannel channel(connection);
    // The channel is already open here, so the failure below belongs to the location call and not
    // to the opening.
    service.close();
    try {
      channel.set(1, 2);
      ADD_FAILURE() << "set on a closed connection";
    } catch (const DeviceError& e) {
      // Only the name of the failed call is required in the text; the reason beside it is left
      // open.
      EXPECT_NE(std::string(e.what()).find("simulateLocationWithLatitude:longitude:"), std::string::npos) << e.what();
    }
    // A later call on the same channel must throw too, even though the failure was first reported
    // by set.
    EXPECT_THROW(channel.clear(), DeviceError);
  }
}

}  // namespace
