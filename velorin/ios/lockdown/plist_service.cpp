#include "velorin/ios/lockdown/plist_service.h"

#include <cstdint>

#include <fmt/format.h>

namespace velorin::ios {
namespace {

// A message larger than this is not one any plist service sends.
constexpr std::uint32_t kMaxMessageBytes = 64u * 1024u * 1024u;

}  // namespace

void PlistService::send(plist_t message) {
  std::string body = plist_to_xml_text(message);
  if (body.empty()) throw DeviceError(fmt::format("could not write a message for {}", connection_.name()));
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string framed;
  framed.reserve(body.size() + 4);
  framed.push_back(static_cast<char>(n >> 24));
  framed.push_back(static_cast<char>(n >> 16));
  framed.push_back(static_cast<char>(n >> 8));
  framed.push_back(static_cast<char>(n));
  framed += body;
  connection_.send_all(framed);
}

PlistNode PlistService::receive(unsigned int timeout_ms) {
  unsigned char head[4];
  connection_.receive_exact(reinterpret_cast<char*>(head), sizeof head, timeout_ms);
  const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                          (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (n == 0 || n > kMaxMessageBytes)
    throw ProtocolError(fmt::format("{} sent a message of {} bytes", connection_.name(), n));
  std::string body(n, '\0');
  connection_.receive_exact(body.data(), body.size(), timeout_ms);
  PlistNode message = parse_plist(body);
  if (!message || plist_get_node_type(message.get()) != PLIST_DICT)
    throw ProtocolError(fmt::format("{} sent a message that is not a property list", connection_.name()));
  return message;
}

}  // namespace velorin::ios
