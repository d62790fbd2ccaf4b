// The fake iPhone's iOS 17 wire formats: CDTunnel handshake, XPC, keyed archives, DTX.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "fakes/fake_iphone/ios17/cdtunnel.h"
#include "fakes/fake_iphone/ios17/dtx.h"
#include "fakes/fake_iphone/ios17/keyed_archive.h"
#include "fakes/fake_iphone/ios17/xpc.h"

namespace fake_iphone::ios17 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A stream that yields fixed bytes, then ends.
std::shared_ptr<ByteStream> stream_of(const Bytes& data) {
  // Everything happens on one thread: the input is fully written and the writing end closed before
  // the reader starts, so the pair has to buffer the whole input. The close is what lets a reader
  // see the end of data instead of waiting for more.
  auto [ours, theirs] = make_stream_pair();
  ours->write_all(data);
  ours->close();
  return theirs;
}

Bytes cdtunnel_frame(std::string_view body) {
  Bytes frame = bytes("CDTunnel");
  // The length is two bytes, high byte first, and counts the body only. A 44-byte body gives 0x00
  // 0x2c. A body over 65535 bytes would lose its upper bits here.
  frame.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// --- CDTunnel -----------------------------------------------------------------------

TEST(FakeIphoneCdTunnel, ReadsRequestsAndRejectsWhatIsNotOne) {
  // One row per input. The mtu column is compared only when the request is accepted, so rejected
  // rows leave it empty.
  struct Case {
    const char* name;
    Bytes input;
    bool accepted;
    std::optional<std::uint64_t> mtu;
  };
  Bytes long_body = cdtunnel_frame(R"({"type":"clientHandshakeRequest","mtu":1280})");
  // Index 9 is the low length byte, after eight magic bytes and the high byte. The body has 44
  // bytes, so the frame now announces 54 and the stream ends ten bytes early.
  long_body[9] += 10;  // the length claims more than follows
  const Case cases[] = {
      {"with mtu", cdtunnel_frame(R"({"type":"clientHandshakeRequest","mtu":16000})"), true, 16000},
      {"without mtu", cdtunnel_frame(R"({"type":"clientHandshakeRequest"})"), true, std::nullopt},
      {"wrong magic", [] { auto f = cdtunnel_frame("{}"); f[0] = 'X'; return f; }(), false, {}},
      {"truncated header", bytes("CDTun"), false, {}},
      {"length beyond the data", long_body, false, {}},
      {"not JSON", cdtunnel_frame("{not json"), false, {}},
      {"not an object", cdtunnel_frame("[1,2]"), false, {}},
      {"other type", cdtunnel_frame(R"({"type":"serverHandshakeResponse"})"), false, {}},
  };
  for (const auto& c : cases) {
    std::string error;
    // The temporary stream lives until the end of this full expression, so it outlasts the call
    // that reads from it.
    auto request = read_cdtunnel_request(*stream_of(c.input), &error);
    EXPECT_EQ(request.has_value(), c.accepted) << c.name;
    if (request) {
      EXPECT_EQ(request->mtu, c.mtu) << c.name;
    } else {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(FakeIphoneCdTunnel, ResponseCarriesTheParametersAndFitsAOneByteLength) {
  CdTunnelParameters p;
  p.server_address = *Ipv6Address::parse("fd12:3456:789a::1");
  p.client_address = *Ipv6Address::parse("fd12:3456:789a::2");
  p.mtu = 16000;
  p.rsd_port = 58783;
  Bytes message = encode_cdtunnel_response(p);
  ASSERT_GT(message.size(), 10u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 8), "CDTunnel");
  // Rebuilds the length from its two bytes, high byte first. The ten bytes subtracted below are
  // the magic and the length field itself, which the length does not count.
  std::size_t length = (message[8] << 8) | message[9];
  EXPECT_EQ(length, message.size() - 10);
  // Some hosts read only the low byte of the length.
  EXPECT_LT(length, 256u);
  auto json = nlohmann::json::parse(message.begin() + 10, message.end());
  EXPECT_EQ(json["type"], "serverHandshakeResponse");
  EXPECT_EQ(json["serverAddress"], "fd12:3456:789a::1");
  EXPECT_EQ(json["serverRSDPort"], 58783);
  EXPECT_EQ(json["clientParameters"]["address"], "fd12:3456:789a::2");
  EXPECT_EQ(json["clientParameters"]["netmask"], "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(json["clientParameters"]["mtu"], 16000);
}

// A missing or too small request gets the lower limit of 1280, and a value within the limits is
// kept. The last row asks for 2^40, whose low 32 bits are zero: cutting it to 32 bits before
// limiting it would yield 1280 instead of 16000.
TEST(FakeIphoneCdTunnel, GrantsTheAskedMtuWithinLimits) {
  EXPECT_EQ(negotiated_mtu({}), 1280);
  EXPECT_EQ(negotiated_mtu({1500}), 1500);
  EXPECT_EQ(negotiated_mtu({100}), 1280);
  EXPECT_EQ(negotiated_mtu({std::uint64_t{1} << 40}), 16000);
}

// --- XPC ----------------------------------------------------------------------------

XpcValue sample_object() {
  XpcUuid uuid;
  // Sixteen different byte values make a swapped or shifted byte visible in the comparison.
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i);
  // One entry per kind of value, including a negative integer, an empty dictionary inside an
  // array, and five data bytes, a length that is not a multiple of four. The round trip, prefix
  // and damage tests share this object, so a value kind added here is covered by all three.
  return XpcDictionary{
      {"MessageType", "Handshake"},
      {"n", std::uint64_t{5}},
      {"i", std::int64_t{-7}},
      {"d", 2.5},
      {"b", true},
      {"null", XpcNull{}},
      {"date", XpcDate{1'700'000'000'000'000'000}},
      {"data", XpcData{1, 2, 3, 4, 5}},
      {"uuid", uuid},
      {"list", XpcArray{"x", std::uint64_t{1}, XpcDictionary{}}},
      {"nested", XpcDictionary{{"Port", "49664"}}},
  };
}

TEST(FakeIphoneXpc, EveryTypeSurvivesARoundTrip) {
  XpcMessage message{xpc_flag::always_set | xpc_flag::data, 42, sample_object()};
  Bytes wire = encode_xpc_message(message);
  auto decoded = decode_xpc_message(wire);
  ASSERT_EQ(decoded.status, XpcDecodeResult::Status::complete) << decoded.error;
  // The whole buffer is one message, so a smaller count would mean that trailing bytes were left
  // for the next decode.
  EXPECT_EQ(decoded.consumed, wire.size());
  EXPECT_EQ(decoded.message.flags, message.flags);
  EXPECT_EQ(decoded.message.id, 42u);
  EXPECT_EQ(decoded.message.body, message.body);
  // The comparison above relies on the equality operator of the values. This one walks down to a
  // literal through the lookup functions, so it checks them as well.
  EXPECT_EQ(decoded.message.body->find("nested")->find("Port")->get<std::string>()[0], "49664");
}

TEST(FakeIphoneXpc, WritesTheDocumentedLayout) {
  // {"a": uint64 1} with flags 0x101 and id 2, byte for byte.
  Bytes expected = {
      0x92, 0x0b, 0xb0, 0x29,  0x01, 0x01, 0x00, 0x00,  // magic, flags
      36, 0, 0, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0, 0, 0,  // body length, id
      0x42, 0x37, 0x13, 0x42,  0x05, 0x00, 0x00, 0x00,  // object magic, version
      0x00, 0xf0, 0x00, 0x00,  20, 0, 0, 0,  1, 0, 0, 0,  // dictionary, length, count
      'a', 0, 0, 0,  0x00, 0x40, 0x00, 0x00,  1, 0, 0, 0, 0, 0, 0, 0,  // key, uint64 1
  };
  // The two lengths nest. The dictionary length of 20 covers the count (4), the padded key (4),
  // the value type (4) and the integer (8), but not the dictionary's own type and length fields.
  // The body length of 36 adds those 8 bytes and the 8 bytes of object magic and version; the
  // 24-byte wrapper is not counted.
  EXPECT_EQ(encode_xpc_message({0x101, 2, XpcDictionary{{"a", std::uint64_t{1}}}}), expected);
  // Strings count their terminator and are padded to four bytes.
  Bytes string = {0x00, 0x90, 0x00, 0x00, 4, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(encode_xpc_object("abc"), string);
  // Without a body the message is just the 24-byte wrapper with a length of zero; even the object
  // magic and version are left out.
  Bytes bodyless = {0x92, 0x0b, 0xb0, 0x29, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode_xpc_message({0x201, 0, std::nullopt}), bodyless);
}

TEST(FakeIphoneXpc, PartialMessagesWaitForTheRest) {
  Bytes wire = encode_xpc_message({xpc_flag::always_set, 1, sample_object()});
  // Tries every cut, including the empty prefix and cuts inside the magic, the length and nested
  // values. A decoder that called a short prefix malformed would make a caller drop a message that
  // is still arriving.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    auto result = decode_xpc_message(std::span(wire).first(n));
    EXPECT_EQ(result.status, XpcDecodeResult::Status::incomplete) << "prefix of " << n << " bytes";
  }
  wire.push_back(0x92);  // the start of the next message stays unconsumed
  auto result = decode_xpc_message(wire);
  EXPECT_EQ(result.status, XpcDecodeResult::Status::complete);
  // The consumed count tells a caller how much to remove from its buffer, so it must stop at the
  // message boundary and leave the extra byte in place.
  EXPECT_EQ(result.consumed, wire.size() - 1);
}

// A message whose body is `object`, with correct wrapper and body lengths.
Bytes message_with_object(const Bytes& object) {
  // Encodes an empty dictionary only to obtain valid leading bytes. The resize keeps the 24-byte
  // wrapper and the 8 bytes of object magic and version, and cuts off the dictionary so that the
  // given object can take its place.
  Bytes wire = encode_xpc_message({xpc_flag::always_set, 0, XpcDictionary{}});
  wire.resize(24 + 8);
  wire.insert(wire.end(), object.begin(), object.end());
  // The body length includes the object magic and version, so an 8-byte object gives 16. It is
  // copied to offset 8 in host byte order, which matches the wire only on a little-endian machine.
  std::uint64_t length = 8 + object.size();
  std::memcpy(wire.data() + 8, &length, 8);
  return wire;
}

TEST(FakeIphoneXpc, MalformedMessagesAreRejectedWithAReason) {
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x00, 0xe0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0});
  struct Case {
    const char* name;
    Bytes wire;
  };
  Bytes huge_body = encode_xpc_message({1, 0, std::nullopt});
  // Byte 15 is the highest byte of the little-endian 64-bit length at offsets 8 to 15. The decoder
  // must call this malformed: answering incomplete would leave a caller waiting for data that
  // cannot arrive.
  huge_body[15] = 0x7f;
  // The first row has only 8 bytes, so the magic has to be checked before the full 24-byte wrapper
  // is there. Rows built with message_with_object have a matching wrapper length, so a value that
  // runs out of bytes inside the body is malformed, not incomplete: more input could not complete
  // it.
  const Case cases[] = {
      {"wrong wrapper magic", {0x00, 0x0b, 0xb0, 0x29, 0, 0, 0, 0}},
      {"body length beyond any limit", huge_body},
      {"wrong object magic", [] {
         // Offset 24 is the first byte after the wrapper, where the object magic begins.
         auto w = encode_xpc_message({1, 0, XpcDictionary{}});
         w[24] = 0;
         return w;
       }()},
      {"unknown type", message_with_object({0x00, 0x60, 0x00, 0x00, 0, 0, 0, 0})},
      {"truncated value", message_with_object({0x00, 0x30, 0x00, 0x00, 1, 2})},
      {"string longer than the data", message_with_object({0x00, 0x90, 0, 0, 0xff, 0xff, 0xff, 0x7f, 'a', 0, 0, 0})},
      {"dictionary count beyond the data", message_with_object({0x00, 0xf0, 0, 0, 4, 0, 0, 0, 0xff, 0xff, 0xff, 0x0f})},
      {"dictionary length beyond the data", message_with_object({0x00, 0xf0, 0, 0, 0xff, 0, 0, 0, 1, 0, 0, 0})},
      {"key without an end", message_with_object({0x00, 0xf0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 'k', 'e', 'y', 'x'})},
      {"nested too deeply", message_with_object(deep)},
  };
  for (const auto& c : cases) {
    auto result = decode_xpc_message(c.wire);
    EXPECT_EQ(result.status, XpcDecodeResult::Status::malformed) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
}

TEST(FakeIphoneXpc, RandomDamageNeverCrashesTheDecoder) {
  Bytes wire = encode_xpc_message({xpc_flag::always_set, 3, sample_object()});
  // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = wire;
    // Cycles through one to four overwritten bytes: round 0 changes one, round 3 four, round 4 one
    // again. A position may be drawn twice and a new byte may equal the old one, so a damaged copy
    // can still be a valid message.
    int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    auto result = decode_xpc_message(damaged);
    // Every status is acceptable here. The one condition is that a complete message does not claim
    // more bytes than the buffer holds.
    if (result.status == XpcDecodeResult::Status::complete) {
      EXPECT_LE(result.consumed, damaged.size());
    }
  }
}

// --- Keyed archives -----------------------------------------------------------------

std::string xml_of(plist_t node) {
  // Renders a tree as text so that two trees can be compared by content, since plist_t is only an
  // opaque pointer. The library allocates the buffer, so it is copied into the string before being
  // released with the library's own function.
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

Plist parse_xml(const std::string& xml) {
  // The node stays null when the text does not parse, so callers have to test the returned Plist
  // before using it.
  plist_t node = nullptr;
  plist_from_xml(xml.c_str(), static_cast<std::uint32_t>(xml.size()), &node);
  return Plist(node);
}

TEST(FakeIphoneKeyedArchive, PlainValuesSurviveARoundTrip) {
  Plist value(plist_new_dict());
  // The dictionary takes over each item set into it, and the array does the same for what is
  // appended. Only the outermost node therefore needs an owner, and the list must not be freed
  // separately.
  plist_dict_set_item(value.get(), "text", plist_new_string("com.apple.instruments.server.services.LocationSimulation"));
  plist_dict_set_item(value.get(), "count", plist_new_uint(3));
  plist_dict_set_item(value.get(), "latitude", plist_new_real(48.8584));
  plist_dict_set_item(value.get(), "flag", plist_new_bool(1));
  plist_dict_set_item(value.get(), "blob", plist_new_data("\x01\x02", 2));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("a"));
  plist_array_append_item(list, plist_new_real(-1.25));
  plist_dict_set_item(value.get(), "list", list);

  auto result = unarchive(archive(value.get()));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(xml_of(result.value.get()), xml_of(value.get()));

  // Here the root is a bare number instead of a container. Reading the double back directly also
  // checks for exact equality, without going through the XML text.
  Plist real(plist_new_real(2.2945));
  auto scalar = unarchive(archive(real.get()));
  ASSERT_TRUE(scalar.ok);
  double v = 0;
  plist_get_real_val(scalar.value.get(), &v);
  EXPECT_EQ(v, 2.2945);
}

TEST(FakeIphoneKeyedArchive, ErrorsAreArchivedAsNSError) {
  Bytes archived = archive_error("DTXMessage", 1, "refused");
  plist_t parsed = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(archived.data()), static_cast<std::uint32_t>(archived.size()), &parsed);
  // Ownership is handed over before the first assertion, so the tree is released even if the test
  // returns early.
  Plist root(parsed);
  ASSERT_TRUE(root);
  // An archive stores its objects in one flat array, and a UID is an index into it. The test
  // follows these by hand instead of calling unarchive: $top names the root's index, and the
  // root's own fields lead on to further entries.
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  std::uint64_t root_index = 0;
  plist_get_uid_val(plist_dict_get_item(plist_dict_get_item(root.get(), "$top"), "root"), &root_index);
  plist_t error = plist_array_get_item(objects, static_cast<std::uint32_t>(root_index));
  ASSERT_EQ(plist_get_node_type(error), PLIST_DICT);
  std::uint64_t code = 0;
  // The code sits directly in the error object as an integer, while the domain, the class and the
  // user info are UIDs that need another lookup in the object array.
  plist_get_uint_val(plist_dict_get_item(error, "NSCode"), &code);
  EXPECT_EQ(code, 1u);
  std::uint64_t domain_index = 0;
  plist_get_uid_val(plist_dict_get_item(error, "NSDomain"), &domain_index);
  EXPECT_EQ(plist_string_val_compare(plist_array_get_item(objects, static_cast<std::uint32_t>(domain_index)), "DTXMessage"), 0);
  std::uint64_t class_index = 0;
  plist_get_uid_val(plist_dict_get_item(error, "$class"), &class_index);
  plist_t class_object = plist_array_get_item(objects, static_cast<std::uint32_t>(class_index));
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(class_object, "$classname"), "NSError"), 0);
  std::uint64_t info_index = 0;
  plist_get_uid_val(plist_dict_get_item(error, "NSUserInfo"), &info_index);
  plist_t info = plist_array_get_item(objects, static_cast<std::uint32_t>(info_index));
  EXPECT_EQ(plist_get_node_type(plist_dict_get_item(info, "NS.keys")), PLIST_ARRAY);
}

// Property lists write a UID as a dictionary with the single key CF$UID.
std::string uid(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }

// The $null entry always takes index 0, so the first object passed in is uid(1) and the second
// uid(2). With root1 as the top, the first object is the root, and the cases below place its class
// second.
std::string archive_xml(const std::string& top, const std::string& objects) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
         R"(<key>$archiver</key><string>NSKeyedArchiver</string><key>$version</key><integer>100000</integer>)"
         "<key>$top</key><dict>" + top + "</dict><key>$objects</key><array><string>$null</string>" + objects +
         "</array></dict></plist>";
}

TEST(FakeIphoneKeyedArchive, MalformedArchivesAreRejectedWithAReason) {
  const std::string root1 = "<key>root</key>" + uid(1);
  const std::string array_class =
      "<dict><key>$classname</key><string>NSArray</string><key>$classes</key><array><string>NSArray</string></array></dict>";
  struct Case {
    const char* name;
    std::string xml;
  };
  // Each row breaks one link in the lookup from $top to the root object to its class. In the
  // self-containing array, object 1 lists uid(1) as its own element, so following references
  // without tracking the path would not end. In the dictionary row there is one key but no value.
  const Case cases[] = {
      {"not an archive",
       R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><string>b</string></dict></plist>)"},
      {"no root", archive_xml("", "<string>x</string>")},
      {"root past the end", archive_xml("<key>root</key>" + uid(9) + "", "")},
      {"root is not a UID", archive_xml("<key>root</key><integer>1</integer>", "<string>x</string>")},
      {"object without a class", archive_xml(root1, "<dict><key>NS.objects</key><array/></dict>")},
      {"class without a name", archive_xml(root1, "<dict><key>$class</key>" + uid(2) + "</dict><dict/>")},
      {"unknown class",
       archive_xml(root1, "<dict><key>$class</key>" + uid(2) + "</dict><dict><key>$classname</key><string>NSWidget</string></dict>")},
      {"array that contains itself",
       archive_xml(root1, "<dict><key>NS.objects</key><array>" + uid(1) + "</array><key>$class</key>" + uid(2) + "</dict>" +
                              array_class)},
      {"dictionary keys and values differ",
       archive_xml(root1,
                   "<dict><key>NS.keys</key><array>" + uid(0) + "</array><key>NS.objects</key><array/>"
                   "<key>$class</key>" + uid(2) + "</dict>"
                   "<dict><key>$classname</key><string>NSDictionary</string></dict>")},
  };
  for (const auto& c : cases) {
    Plist node = parse_xml(c.xml);
    // Makes sure the XML of the case itself parses, so that a typo in the test is not mistaken for
    // a rejection by unarchive.
    ASSERT_TRUE(node) << c.name;
    char* bin = nullptr;
    std::uint32_t length = 0;
    // The cases are written as XML to stay readable, then converted because unarchive is given the
    // binary form, as archive_error produces it.
    plist_to_bin(node.get(), &bin, &length);
    Bytes archived(bin, bin + length);
    plist_to_bin_free(bin);
    auto result = unarchive(archived);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
  EXPECT_FALSE(unarchive(Bytes{}).ok);
  // The input starts with the binary property list magic but has no usable content after it, so a
  // check of the prefix alone would not be enough.
  EXPECT_FALSE(unarchive(bytes("bplist00 garbage")).ok);
}

// --- DTX ----------------------------------------------------------------------------

DtxMessage sample_message() {
  DtxMessage m;
  m.identifier = 7;
  m.conversation_index = 0;
  // A negative channel checks that the sign survives the 32-bit field.
  m.channel_code = -3;
  m.expects_reply = true;
  m.type = dtx_type::dispatch;
  // Each entry lists kind, bytes, integer and real. Fields that a kind does not use stay empty or
  // zero, because expect_same compares all four for every entry. The last entry is a default one.
  m.aux = {DtxAux::int32(5), DtxAux::buffer({1, 2, 3}), {DtxAux::Kind::string, bytes("text"), 0, 0},
           {DtxAux::Kind::int64, {}, -9, 0}, {DtxAux::Kind::real, {}, 0, 48.8584}, {}};
  m.payload = bytes("payload bytes");
  return m;
}

void expect_same(const DtxMessage& a, const DtxMessage& b) {
  EXPECT_EQ(a.identifier, b.identifier);
  EXPECT_EQ(a.conversation_index, b.conversation_index);
  EXPECT_EQ(a.channel_code, b.channel_code);
  EXPECT_EQ(a.expects_reply, b.expects_reply);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.payload, b.payload);
  // A fatal check, because the loop below indexes both lists by the size of the first. It ends
  // only this helper; the calling test goes on.
  ASSERT_EQ(a.aux.size(), b.aux.size());
  for (std::size_t i = 0; i < a.aux.size(); ++i) {
    EXPECT_EQ(a.aux[i].kind, b.aux[i].kind) << i;
    EXPECT_EQ(a.aux[i].bytes, b.aux[i].bytes) << i;
    EXPECT_EQ(a.aux[i].integer, b.aux[i].integer) << i;
    EXPECT_EQ(a.aux[i].real, b.aux[i].real) << i;
  }
}

TEST(FakeIphoneDtx, MessagesSurviveARoundTripWholeAndInFragments) {
  // Zero sends the message in one piece. With 7 bytes per fragment even the 16-byte payload header
  // is split, so the reader has to join the pieces before it can interpret any of them.
  for (std::size_t fragment : {std::size_t{0}, std::size_t{50}, std::size_t{7}}) {
    auto stream = stream_of(encode_dtx_message(sample_message(), fragment));
    DtxReader reader(*stream);
    auto message = reader.next();
    ASSERT_TRUE(message) << fragment << ": " << reader.error();
    expect_same(*message, sample_message());
    // After the one message the stream is at its end. An empty result with an empty error marks a
    // normal end, which is how callers tell it from a broken stream.
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.error(), "") << fragment;
  }
}

TEST(FakeIphoneDtx, WritesTheDocumentedLayout) {
  DtxMessage m;
  m.identifier = 5;
  m.channel_code = 1;
  m.expects_reply = true;
  m.aux = {DtxAux::int32(9)};
  m.payload = bytes("ab");
  // The size of 46 in the message header is the 16-byte payload header plus the total of 30, so
  // that total does not count the payload header. The message type was not set above, so the 2
  // also pins dispatch as the default.
  Bytes expected = {
      0x79, 0x5b, 0x3d, 0x1f, 32, 0, 0, 0, 0, 0, 1, 0,  // magic, header size, index 0 of 1
      46, 0, 0, 0,  5, 0, 0, 0,  0, 0, 0, 0,  1, 0, 0, 0,  1, 0, 0, 0,  // size, id, conversation, channel, flags
      2, 0, 0, 0,  28, 0, 0, 0,  30, 0, 0, 0,  0, 0, 0, 0,  // dispatch, aux 16+12, total 28+2
      0xf0, 0x01, 0, 0,  0, 0, 0, 0,  12, 0, 0, 0,  0, 0, 0, 0,  // aux header
      10, 0, 0, 0,  3, 0, 0, 0,  9, 0, 0, 0,  'a', 'b',  // null key, int32 9, payload
  };
  EXPECT_EQ(encode_dtx_message(m), expected);
}

// Builds a message header by hand, so that tests can state values the encoder would not write. It
// always emits 32 bytes: header_size changes only the field, not the real length. Conversation,
// channel and flags are zero.
Bytes header(std::uint16_t index, std::uint16_t count, std::uint32_t size, std::uint32_t id = 1,
             std::uint32_t header_size = 32) {
  Bytes h = {0x79, 0x5b, 0x3d, 0x1f};
  auto put32 = [&h](std::uint32_t v) {
    // Lowest byte first, so 32 becomes 20 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(header_size);
  h.push_back(static_cast<std::uint8_t>(index));
  h.push_back(static_cast<std::uint8_t>(index >> 8));
  h.push_back(static_cast<std::uint8_t>(count));
  h.push_back(static_cast<std::uint8_t>(count >> 8));
  put32(size);
  put32(id);
  put32(0);
  put32(0);
  put32(0);
  return h;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FakeIphoneDtx, MalformedStreamsEndWithAReason) {
  Bytes whole = encode_dtx_message(sample_message());
  // Drops the 32-byte message header, leaving payload header, auxiliary area and payload. This
  // works because the message was encoded as a single fragment; the cases put a fresh header in
  // front.
  Bytes body(whole.begin() + 32, whole.end());
  Bytes bad_aux = body;
  // Skips the 16-byte payload header, then 8 bytes into the auxiliary header to reach the low byte
  // of its size.
  bad_aux[16 + 8] = 0xff;  // auxiliary size beyond its area
  Bytes bad_total = body;
  // Offset 8 of the payload header holds the total size, which now claims one byte more than the
  // auxiliary area and payload contain.
  bad_total[8] += 1;
  Bytes unknown_aux = encode_dtx_message([] {
    DtxMessage m;
    m.aux = {DtxAux::int32(1)};
    return m;
  }());
  // Message header, payload header and auxiliary header take 32, 16 and 16 bytes, and the null key
  // of the first entry takes 4. Byte 68 is therefore the low byte of that entry's type, which was
  // 3 for an int32.
  unknown_aux[32 + 16 + 16 + 4] = 0x42;
  struct Case {
    const char* name;
    Bytes wire;
  };
  // In a fragmented message, fragment 0 is a header alone whose size announces the whole body; the
  // later fragments carry the data. So header(0, 3, 8) is followed directly by the next header,
  // and two fragments of 6 bytes make 12 where 8 were announced.
  const Case cases[] = {
      {"wrong magic", join({Bytes{1, 2, 3, 4}, Bytes(28, 0)})},
      {"header size too small", header(0, 1, 0, 1, 8)},
      {"size beyond the limit", header(0, 1, 0x7fffffff)},
      {"body cut short", join({header(0, 1, 100), Bytes(10, 0)})},
      {"shorter than a payload header", join({header(0, 1, 4), Bytes(4, 0)})},
      {"auxiliary size beyond its area", join({header(0, 1, static_cast<std::uint32_t>(bad_aux.size())), bad_aux})},
      {"sizes that do not add up", join({header(0, 1, static_cast<std::uint32_t>(bad_total.size())), bad_total})},
      {"unknown auxiliary type", unknown_aux},
      {"fragment without its first", join({header(1, 3, 4), Bytes(4, 0)})},
      {"fragments out of order", join({header(0, 3, 8), header(2, 3, 4), Bytes(4, 0)})},
      {"fragments longer than announced", join({header(0, 3, 8), header(1, 3, 6), Bytes(6, 0), header(2, 3, 6), Bytes(6, 0)})},
      {"stream ends inside a fragmented message", join({header(0, 3, 8), header(1, 3, 4), Bytes(4, 0)})},
  };
  for (const auto& c : cases) {
    auto stream = stream_of(c.wire);
    DtxReader reader(*stream);
    std::optional<DtxMessage> message;
    // Reads until the reader gives up, because the error is only meaningful once next returns
    // nothing.
    while ((message = reader.next())) {
    }
    EXPECT_FALSE(reader.error().empty()) << c.name;
  }
}

TEST(FakeIphoneDtx, RandomDamageNeverCrashesTheReader) {
  // Splitting at 40 bytes puts several headers on the wire, so the damage can also hit fragment
  // indexes, counts and sizes.
  Bytes wire = encode_dtx_message(sample_message(), 40);
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = wire;
    for (int i = 0; i < 1 + round % 3; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    auto stream = stream_of(damaged);
    DtxReader reader(*stream);
    // Nothing is checked about the messages. The loop only has to end, so next must return nothing
    // at some point for any damaged input.
    while (reader.next()) {
    }
  }
}

}  // namespace
}  // namespace fake_iphone::ios17
