#pragma once
// DTX messages as the developer tools service exchanges them. Every fragment starts with
// a 32-byte header (magic bytes 79 5B 3D 1F, header size, fragment index and count, body
// size, identifier, conversation index, channel code, flags with bit 0 "expects reply");
// all numbers little-endian. A message split into fragments sends a header-only first
// fragment whose size is the whole body, then the pieces. The body is a 16-byte payload
// header (type, auxiliary size, total size, flags), the auxiliary arguments (a 16-byte
// header and typed entries) and the payload, usually a keyed archive.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fakes/fake_iphone/ios17/byte_stream.h"

namespace fake_iphone::ios17 {

namespace dtx_type {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t data = 1;
inline constexpr std::uint32_t dispatch = 2;  // a method call: the payload is the selector
inline constexpr std::uint32_t object = 3;
inline constexpr std::uint32_t error = 4;
}  // namespace dtx_type

// One auxiliary argument.
struct DtxAux {
  enum class Kind : std::uint32_t { string = 1, buffer = 2, int32 = 3, int64 = 6, real = 9, null = 10 };
  Kind kind = Kind::null;
  std::vector<std::uint8_t> bytes;  // string and buffer
  std::int64_t integer = 0;         // int32 and int64
  double real = 0;

  static DtxAux buffer(std::vector<std::uint8_t> b) { return {Kind::buffer, std::move(b), 0, 0}; }
  static DtxAux int32(std::int32_t v) { return {Kind::int32, {}, v, 0}; }
};

struct DtxMessage {
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  std::int32_t channel_code = 0;
  bool expects_reply = false;
  std::uint32_t type = dtx_type::dispatch;
  std::vector<DtxAux> aux;
  std::vector<std::uint8_t> payload;
};

// The message as fragments on the wire; a body larger than max_fragment_body (0: no
// limit) is split.
std::vector<std::uint8_t> encode_dtx_message(const DtxMessage& message, std::size_t max_fragment_body = 0);

// Parses a message body (payload header onwards). nullopt, with the reason in *error, for
// sizes that do not add up or an unknown auxiliary type.
std::optional<DtxMessage> decode_dtx_body(std::span<const std::uint8_t> body, std::string* error = nullptr);

// Reads whole messages from a stream, reassembling fragments.
class DtxReader {
 public:
  static constexpr std::size_t max_message = 16 * 1024 * 1024;
  static constexpr std::size_t max_partial_messages = 16;

  explicit DtxReader(ByteStream& stream) : stream_(stream) {}
  // The next whole message. nullopt at the end of the stream (error empty) or for a
  // malformed one (error says what).
  std::optional<DtxMessage> next();
  const std::string& error() const { return error_; }

 private:
  struct Partial {
    std::uint16_t count = 0;
    std::uint16_t next_index = 1;
    std::size_t total = 0;
    std::vector<std::uint8_t> body;
  };
  std::optional<DtxMessage> fail(std::string text);

  ByteStream& stream_;
  std::map<std::uint32_t, Partial> partial_;
  std::string error_;
};

}  // namespace fake_iphone::ios17
