// The XPC wire encoding: hand-built messages, round trips and malformed input.
#include <gtest/gtest.h>

#include <functional>

#include "velorin/ios/remotexpc/xpc.h"

using namespace velorin::ios;
namespace x = velorin::ios::xpc;

namespace {

// {"a": "b"} as message 1 with flags always-set | data-present, built from the format.
const Bytes small_message = {
    0x92, 0x0b, 0xb0, 0x29,                          // wrapper magic
    0x01, 0x01, 0x00, 0x00,                          // flags
    0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // body length 36
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // message id 1
    0x42, 0x37, 0x13, 0x42,                          // object magic
    0x05, 0x00, 0x00, 0x00,                          // version 5
    0x00, 0xf0, 0x00, 0x00,                          // dictionary
    0x14, 0x00, 0x00, 0x00,                          // 20 bytes follow
    0x01, 0x00, 0x00, 0x00,                          // one entry
    0x61, 0x00, 0x00, 0x00,                          // "a", NUL, padding
    0x00, 0x90, 0x00, 0x00,                          // string
    0x02, 0x00, 0x00, 0x00,                          // two bytes with the NUL
    0x62, 0x00, 0x00, 0x00,                          // "b", NUL, padding
};

// The bodiless message that opens the root channel's second step (flags 0x201).
const Bytes bodiless_message = {0x92, 0x0b, 0xb0, 0x29, 0x01, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0};

// The flags come out as 0x101, stored little-endian as 01 01 00 00. A message with no body is the
// 24-byte wrapper header alone, with a body length of 0.
TEST(Xpc, EncodesHandBuiltMessages) {
  EXPECT_EQ(x::encode_message({x::flags::always_set | x::flags::data_present, 1, x::Dictionary{x::entry("a", "b")}}),
            small_message);
  EXPECT_EQ(x::encode_message({0x0201, 0, std::nullopt}), bodiless_message);
}

// Runs the same bytes the other way, so an encoder and decoder that share a mistake cannot hide it
// from each other. The ASSERT lines stop the test before an absent body or key would be
// dereferenced.
TEST(Xpc, DecodesHandBuiltMessages) {
  const x::Message m = x::decode_message(small_message);
  EXPECT_EQ(m.flags, 0x101u);
  EXPECT_EQ(m.id, 1u);
  ASSERT_TRUE(m.body);
  ASSERT_TRUE(m.body->find("a"));
  EXPECT_EQ(*m.body->find("a"), x::Value("b"));
  EXPECT_FALSE(x::decode_message(bodiless_message).body);
}

TEST(Xpc, EveryTypeSurvivesARoundTrip) {
  x::Uuid uuid;
  // Sixteen different values, at most 15 * 7 = 105, so swapped or dropped bytes would show.
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 7);
  // The values are picked for what they can lose on the way: the sign of the int64, the top byte
  // of the uint64, the padding after 5 data bytes, and empty strings, arrays and dictionaries,
  // which have a header but no content.
  const x::Value value = x::Dictionary{
      x::entry("null", x::Null{}),
      x::entry("true", true),
      x::entry("false", false),
      x::entry("int64", std::int64_t{-42}),
      x::entry("uint64", std::uint64_t{0x0100000000000006ull}),
      x::entry("double", 37.774929),
      x::entry("date", x::Date{1700000000000000000}),
      x::entry("data", Bytes{1, 2, 3, 4, 5}),
      x::entry("string", "com.apple.instruments.dtservicehub"),
      x::entry("empty string", ""),
      x::entry("uuid", uuid),
      x::entry("array", x::Array{std::int64_t{1}, "two", x::Array{}, x::Dictionary{}}),
      x::entry("nested", x::Dictionary{x::entry("Port", "49664"), x::entry("Properties", x::Dictionary{})}),
  };
  // Tests the object alone first, then inside a message, so a failure shows which of the two
  // layers is at fault.
  EXPECT_EQ(x::decode_object(x::encode_object(value)), value);
  const x::Message m{x::flags::always_set | x::flags::wanting_reply, 77, value};
  const x::Message back = x::decode_message(x::encode_message(m));
  EXPECT_EQ(back.flags, m.flags);
  EXPECT_EQ(back.id, 77u);
  EXPECT_EQ(back.body, m.body);
}

// An incomplete message yields no value instead of an error, so a reader can call again once more
// bytes have arrived.
TEST(Xpc, PartialMessagesWaitForTheirBytes) {
  std::size_t consumed = 0;
  // The lengths are nothing, part of the 24-byte header, the whole header with no body yet, and 59
  // of the 60 bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{24}, small_message.size() - 1})
    EXPECT_FALSE(x::try_decode_message(std::span(small_message).subspan(0, n), consumed)) << n;
  Bytes two = small_message;
  // With 84 bytes in the buffer, consumed must be 60, where the second message starts. Reporting
  // the whole buffer would lose that message.
  two.insert(two.end(), bodiless_message.begin(), bodiless_message.end());
  ASSERT_TRUE(x::try_decode_message(two, consumed));
  EXPECT_EQ(consumed, small_message.size());
}

// Each case damages one copy of the 60-byte message, so the offsets index into small_message: 8 is
// the body length, 24 the object magic, 32 the type, 36 the dictionary length, 40 the entry count,
// 44 the key and 52 the string length. Changing the layout of that message means changing these
// offsets too.
TEST(Xpc, MalformedInputIsAnErrorWithAText) {
  // The inner lambda copies i and v, because it runs long after the call to at has returned.
  auto at = [](std::size_t i, std::uint8_t v) { return [i, v](Bytes& b) { b[i] = v; }; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* text;
  };
  // Where a check sits behind another one, the damage has to pass the first. The body that is too
  // short, for example, is cut to 28 bytes and its length set to 4, so that 24 + 4 agrees with the
  // buffer and only the object header is missing.
  const Case cases[] = {
      {"truncated", [](Bytes& b) { b.resize(30); }, "truncated XPC message"},
      {"bad wrapper magic", at(0, 0x93), "bad XPC wrapper magic"},
      {"huge body length", at(15, 0x01), "exceeds"},
      {"body too short for its header", [](Bytes& b) { b.resize(28); b[8] = 4; }, "too short"},
      {"bad object magic", at(24, 0), "bad XPC object magic"},
      {"unknown version", at(28, 6), "unsupported XPC object version"},
      {"unknown type", at(33, 0x60), "unknown XPC type 0x6000"},
      {"dictionary longer than the data", at(36, 0x40), "truncated XPC data"},
      {"dictionary count lie", at(40, 0xff), "count 255 exceeds"},
      {"key without NUL", [](Bytes& b) { std::fill(b.begin() + 44, b.end(), 'k'); }, "not NUL-terminated"},
      {"string length beyond the data", at(52, 0x30), "truncated XPC data"},
      {"string without NUL", at(57, 'c'), "not NUL-terminated"},
      {"string of length 0", at(52, 0), "length 0"},
      {"trailing bytes", [](Bytes& b) { b.push_back(0); }, "follow the XPC message"},
  };
  for (const auto& c : cases) {
    Bytes b = small_message;
    c.damage(b);
    try {
      x::decode_message(b);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DeviceError& e) {
      // Looks for a part of the text only, so the message may carry further detail around it.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(Xpc, DeepNestingIsRefused) {
  x::Value v = x::Array{};
  // Makes 101 arrays, one inside the other, well past the limit of 64.
  for (int i = 0; i < 100; ++i) v = x::Array{v};
  try {
    x::decode_object(x::encode_object(v));
    ADD_FAILURE() << "accepted";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "XPC object nested deeper than 64 levels");
  }
}

}  // namespace
