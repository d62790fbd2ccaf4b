/*
 * Introduces this side to the device over RemoteXPC and turns the device's answer into a table of
 * service names and ports. exchange_rsd_handshake sends first, then receives until a message has a
 * type or is no dictionary, and parse_rsd_handshake checks that one. A wrong overall shape throws,
 * while a single service without a usable port is just left out.
 */
#include "velorin/ios/remotexpc/rsd.h"

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "velorin/base/logging.h"

namespace velorin::ios {
namespace {

const log::Logger logger("velorin.ios.rsd");

constexpr std::uint64_t remote_xpc_version_flags = 0x0100000000000006ull;
constexpr std::uint64_t messaging_protocol_version = 7;

// The two masked bytes mark the UUID as random (version 4) in the standard layout: 0xff becomes
// 0x4f in byte 6 and 0xbf in byte 8.
xpc::Uuid random_uuid() {
  std::random_device rd;
  xpc::Uuid u;
  for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rd());
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

// The port may come as text or as either integer type. Text has to be a number up to its last
// character, so "80a" gives nullopt.
std::optional<std::uint16_t> port_of(const xpc::Value& v) {
  std::uint64_t n = 0;
  if (const auto* s = v.get_if<std::string>()) {
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
  } else if (const auto* u = v.get_if<std::uint64_t>()) {
    n = *u;
  } else if (const auto* i = v.get_if<std::int64_t>()) {
    if (*i < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(*i);
  } else {
    return std::nullopt;
  }
  // Checked before the narrowing cast, which would turn 65537 into port 1.
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::string text_of(const xpc::Value* v) {
  if (!v) return {};
  if (const auto* s = v->get_if<std::string>()) return *s;
  return {};
}

}  // namespace

const RsdService* RsdHandshake::find(std::string_view name) const {
  auto it = services.find(name);
  return it == services.end() ? nullptr : &it->second;
}

xpc::Value rsd_client_handshake() {
  return xpc::Dictionary{
      xpc::entry("MessageType", "Handshake"),
      xpc::entry("MessagingProtocolVersion", messaging_protocol_version),
      xpc::entry("UUID", random_uuid()),
      xpc::entry("Properties", xpc::Dictionary{
                                   xpc::entry("RemoteXPCVersionFlags", remote_xpc_version_flags),
                                   xpc::entry("SensitivePropertiesVisible", true),
                               }),
      xpc::entry("Services", xpc::Dictionary{}),
  };
}

RsdHandshake parse_rsd_handshake(const xpc::Value& message) {
  if (!message.get_if<xpc::Dictionary>()) throw ProtocolError("the discovery answer is not a dictionary");
  if (text_of(message.find("MessageType")) != "Handshake")
    throw ProtocolError("the discovery answer is not a handshake");
  const xpc::Value* services = message.find("Services");
  const auto* list = services ? services->get_if<xpc::Dictionary>() : nullptr;
  if (!list) throw ProtocolError("the discovery handshake has no service list");

  RsdHandshake h;
  for (const auto& e : *list) {
    if (e.value.empty()) continue;
    // find() gives nullptr on a value that is not a dictionary, so such a service is dropped as
    // one without a port.
    const xpc::Value& service = e.value.front();
    const xpc::Value* port = service.find("Port");
    auto number = port ? port_of(*port) : std::nullopt;
    if (!number) {
      logger.debug("discovery lists {} without a usable port", e.key);
      continue;
    }
    RsdService s;
    s.port = *number;
    if (const xpc::Value* props = service.find("Properties"))
      if (const xpc::Value* remote = props->find("UsesRemoteXPC"))
        if (const bool* b = remote->get_if<bool>()) s.uses_remote_xpc = *b;
    // When a name is listed twice, the later entry with a usable port wins.
    h.services[e.key] = s;
  }
  if (const xpc::Value* props = message.find("Properties")) {
    h.udid = text_of(props->find("UniqueDeviceID"));
    h.product_version = text_of(props->find("OSVersion"));
  }
  return h;
}

RsdHandshake exchange_rsd_handshake(RemoteXpcConnection& connection, Deadline deadline) {
  connection.send(rsd_client_handshake());
  for (;;) {
    // Each round gets the same deadline, so skipped messages do not buy the device more time.
    xpc::Value message = connection.receive(deadline);
    if (message.get_if<xpc::Dictionary>() && !message.find("MessageType")) {
      logger.debug("skipping a discovery message without a type");
      continue;
    }
    return parse_rsd_handshake(message);
  }
}

}  // namespace velorin::ios
