/*
 * Turns a byte stream into whole plists and back using a four-byte length prefix; a 300-byte
 * payload is preceded by 00 00 01 2c.
 */
#include "fakes/fake_iphone/plist_message.h"

#include <cstdint>
#include <string>

namespace fake_iphone {

Plist read_plist_message(ByteStream& stream, std::size_t max_size) {
  unsigned char prefix[4];
  if (!stream.read_exact(prefix, sizeof prefix)) return {};
  // Widened before shifting, so a first byte of 0x80 or more cannot overflow a signed int.
  std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                       (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  // Checked before allocating. The payload stays unread, so the caller cannot continue on this
  // stream.
  if (length == 0 || length > max_size) return {};
  std::string payload(length, '\0');
  if (!stream.read_exact(payload.data(), payload.size())) return {};
  return Plist::parse(payload);
}

bool write_plist_message(ByteStream& stream, const Plist& message) {
  std::string xml = message.to_xml();
  auto length = static_cast<uint32_t>(xml.size());
  std::string frame;
  frame.reserve(4 + xml.size());
  frame.push_back(static_cast<char>((length >> 24) & 0xff));
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>(length & 0xff));
  frame += xml;
  return stream.write_all(frame.data(), frame.size());
}

}  // namespace fake_iphone
