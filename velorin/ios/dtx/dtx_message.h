#pragma once
// DTX, the message protocol of the developer tools service: a 32-byte fragment header
// (magic 0x1F3D5B79, fragment index and count, sizes, message identifier, conversation
// index, channel code, expects-reply flag), a 16-byte payload header (type, auxiliary and
// total sizes), the auxiliary arguments as a primitive dictionary, and the payload (a keyed
// archive). Decoding checks every size, caps messages and reassembly, and throws
// DeviceError with the reason for anything malformed.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios::dtx {

namespace message_type {
constexpr std::uint32_t ok = 0;
constexpr std::uint32_t data = 1;
constexpr std::uint32_t dispatch = 2;
constexpr std::uint32_t object = 3;
constexpr std::uint32_t error = 4;
constexpr std::uint32_t barrier = 5;
constexpr std::uint32_t primitive = 6;
constexpr std::uint32_t compressed = 7;
}  // namespace message_type

struct AuxNull {
  bool operator==(const AuxNull&) const = default;
};
// One auxiliary argument: a buffer usually holds a keyed archive.
using AuxValue = std::variant<AuxNull, std::int32_t, std::int64_t, double, std::string, Bytes>;

struct Message {
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel = 0;
  bool expects_reply = false;
  std::uint32_t type = message_type::dispatch;
  std::vector<AuxValue> aux;
  Bytes payload;

  bool operator==(const Message&) const = default;
};

struct FragmentHeader {
  std::uint32_t header_size = 32;
  std::uint16_t index = 0;
  std::uint16_t count = 1;
  std::uint32_t data_size = 0;
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel = 0;
  std::uint32_t flags = 0;
};

constexpr std::uint32_t fragment_magic = 0x1F3D5B79;
constexpr std::size_t fragment_header_size = 32;
constexpr std::size_t payload_header_size = 16;
constexpr std::uint32_t max_message_size = 8 * 1024 * 1024;
constexpr std::uint32_t max_header_size = 4096;
constexpr std::size_t max_messages_in_assembly = 16;

// The whole message as one fragment.
Bytes encode_message(const Message& message);
Bytes encode_aux(const std::vector<AuxValue>& aux);
std::vector<AuxValue> decode_aux(std::span<const std::uint8_t> aux);

// The first 32 bytes of a fragment, checked.
FragmentHeader decode_fragment_header(std::span<const std::uint8_t> bytes);
// A complete message body (payload header, auxiliary arguments, payload).
Message decode_message_body(const FragmentHeader& header, std::span<const std::uint8_t> body);

// Turns a byte stream into messages: fragments are read incrementally (a deadline never
// loses a partial fragment) and multi-fragment messages are put back together.
class MessageReader {
 public:
  explicit MessageReader(ByteStream& stream) : stream_(stream) {}
  // The next complete message, or nullopt when the deadline passes first.
  std::optional<Message> next(Deadline deadline);

 private:
  // One whole fragment from the buffer, if it is there.
  bool take_fragment();

  ByteStream& stream_;
  Bytes buffer_;
  std::deque<Message> ready_;
  struct Partial {
    FragmentHeader first;
    std::uint16_t next_index = 1;
    Bytes body;
  };
  std::map<std::uint64_t, Partial> partial_;  // by conversation index and identifier
};

}  // namespace velorin::ios::dtx
