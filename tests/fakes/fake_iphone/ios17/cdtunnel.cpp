/*
 * Reads the host's CDTunnel request, settles the MTU and encodes the device's answer. Framing is
 * checked before JSON, and each refusal goes through reject, which gives the reason and the empty
 * result together. The caller passes the request to negotiated_mtu and puts the result in the
 * parameters itself.
 */
#include "fakes/fake_iphone/ios17/cdtunnel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace fake_iphone::ios17 {

namespace {

constexpr char magic[] = "CDTunnel";
// Leaves out the terminating zero, which is not sent.
constexpr std::size_t magic_size = sizeof magic - 1;

std::nullopt_t reject(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<CdTunnelRequest> read_cdtunnel_request(ByteStream& stream, std::string* error) {
  std::uint8_t header[magic_size + 2];
  if (!read_exact(stream, header)) return reject(error, "the stream ended before the handshake header");
  if (std::memcmp(header, magic, magic_size) != 0) return reject(error, "the handshake does not start with CDTunnel");
  std::size_t length = (std::size_t{header[magic_size]} << 8) | header[magic_size + 1];
  std::vector<std::uint8_t> body(length);
  if (!read_exact(stream, body)) return reject(error, "the stream ended inside the handshake body");
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the next
  // check catches it too.
  auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return reject(error, "the handshake body is not a JSON object");
  if (json.value("type", std::string()) != "clientHandshakeRequest")
    return reject(error, "the handshake is not a clientHandshakeRequest");
  CdTunnelRequest request;
  // An mtu that is negative, fractional or a string counts as not given.
  if (auto mtu = json.find("mtu"); mtu != json.end() && mtu->is_number_unsigned()) request.mtu = mtu->get<std::uint64_t>();
  return request;
}

std::uint16_t negotiated_mtu(const CdTunnelRequest& request) {
  std::uint64_t asked = request.mtu.value_or(cdtunnel_min_mtu);
  // Clamped at 64 bits before narrowing: 67036 becomes 16000, while a plain cast would wrap it to
  // 1500. No mtu gives 1280.
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(asked, cdtunnel_min_mtu, cdtunnel_max_mtu));
}

std::vector<std::uint8_t> encode_cdtunnel_response(const CdTunnelParameters& parameters) {
  nlohmann::ordered_json body = {
      {"clientParameters",
       {{"address", parameters.client_address.to_string()},
        {"mtu", parameters.mtu},
        {"netmask", parameters.netmask}}},
      {"serverAddress", parameters.server_address.to_string()},
      {"serverRSDPort", parameters.rsd_port},
      {"type", "serverHandshakeResponse"},
  };
  std::string text = body.dump();
  std::vector<std::uint8_t> message(magic, magic + magic_size);
  // High byte first, as the reader expects: 200 bytes of text give 00 C8. The text must stay below
  // 65536 bytes to fit.
  message.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(text.size()));
  message.insert(message.end(), text.begin(), text.end());
  return message;
}

}  // namespace fake_iphone::ios17
