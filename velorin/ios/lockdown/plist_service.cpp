/*
 * Writes and reads length-prefixed property lists over a service connection. send() frames the
 * whole message before any byte goes out, and receive() reads the head, checks the length, then
 * reads and parses the body. The same size limit holds in both directions.
 */
#include "velorin/ios/lockdown/plist_service.h"

#include <fmt/format.h>

namespace velorin::ios {

std::string frame_plist_message(plist_t message) {
  std::string body = plist_to_xml_text(message);
  // An empty result stands for both an unwritable tree and an oversized one; send() turns it into
  // an error.
  if (body.empty() || body.size() > max_plist_message_bytes) return {};
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string framed;
  framed.reserve(body.size() + 4);
  // Most significant byte first: a body of 300 bytes gets the head 00 00 01 2C.
  framed.push_back(static_cast<char>(n >> 24));
  framed.push_back(static_cast<char>(n >> 16));
  framed.push_back(static_cast<char>(n >> 8));
  framed.push_back(static_cast<char>(n));
  framed += body;
  return framed;
}

std::uint32_t plist_frame_length(const unsigned char head[4]) {
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
         std::uint32_t{head[3]};
}

void PlistService::send(plist_t message) {
  std::string framed = frame_plist_message(message);
  if (framed.empty()) throw DeviceError(fmt::format("could not write a message for {}", connection_.name()));
  connection_.send_all(framed);
}

PlistNode PlistService::receive(unsigned int timeout_ms) {
  unsigned char head[4];
  connection_.receive_exact(reinterpret_cast<char*>(head), sizeof head, timeout_ms);
  const std::uint32_t n = plist_frame_length(head);
  // Checked before the body is allocated, so a bad head cannot ask for up to 4 GiB.
  if (n == 0 || n > max_plist_message_bytes)
    throw ProtocolError(fmt::format("{} sent a message of {} bytes", connection_.name(), n));
  std::string body(n, '\0');
  connection_.receive_exact(body.data(), body.size(), timeout_ms);
  PlistNode message = parse_plist(body);
  if (!message || plist_get_node_type(message.get()) != PLIST_DICT)
    throw ProtocolError(fmt::format("{} sent a message that is not a property list", connection_.name()));
  return message;
}

}  // namespace velorin::ios
