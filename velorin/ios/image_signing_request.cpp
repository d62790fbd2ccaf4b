#include "velorin/ios/image_signing_request.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "velorin/base/http_client.h"

namespace velorin::ios {
namespace {

constexpr const char* kSigningPath = "/TSS/controller?action=2";
// A ticket is a few kilobytes; an answer far larger is not a signing server's.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// A manifest number: an integer node, or a text such as "0x8120" or "33056".
std::optional<std::uint64_t> manifest_number(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UINT) {
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
  }
  if (plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::string text = plist_scalar_text(node).value_or("");
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.erase(0, 2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool flag(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

plist_t matching_identity(plist_t manifest, const PersonalizationIdentifiers& device) {
  plist_t identities = manifest ? plist_dict_get_item(manifest, "BuildIdentities") : nullptr;
  if (!identities || plist_get_node_type(identities) != PLIST_ARRAY) return nullptr;
  for (uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
    plist_t identity = plist_array_get_item(identities, i);
    if (plist_get_node_type(identity) != PLIST_DICT) continue;
    if (manifest_number(plist_dict_get_item(identity, "ApBoardID")) == device.board_id &&
        manifest_number(plist_dict_get_item(identity, "ApChipID")) == device.chip_id)
      return identity;
  }
  return nullptr;
}

// "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=..." : the value of one field; REQUEST_STRING
// runs to the end (its plist may hold '&').
std::optional<std::string> reply_field(const std::string& body, const std::string& name) {
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = name == "REQUEST_STRING" ? std::string::npos : body.find('&', at);
    if (body.compare(at, name.size() + 1, name + "=") == 0) {
      std::size_t from = at + name.size() + 1;
      return body.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    std::size_t next = body.find('&', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return std::nullopt;
}

}  // namespace

PlistNode build_signing_request(plist_t build_manifest, const PersonalizationIdentifiers& device,
                                const std::string& nonce) {
  plist_t identity = matching_identity(build_manifest, device);
  if (!identity)
    throw DeviceError(DeviceErrorCode::no_image_fits,
                      fmt::format("the personalized image has no build for this iPhone (board 0x{:X}, chip 0x{:X})",
                                  device.board_id, device.chip_id));
  PlistNode request(plist_new_dict());
  plist_t r = request.get();
  plist_dict_set_item(r, "@ApImg4Ticket", plist_new_bool(1));
  plist_dict_set_item(r, "@HostPlatformInfo", plist_new_string("mac"));
  plist_dict_set_item(r, "ApBoardID", plist_new_uint(device.board_id));
  plist_dict_set_item(r, "ApChipID", plist_new_uint(device.chip_id));
  plist_dict_set_item(r, "ApECID", plist_new_uint(device.ecid));
  plist_dict_set_item(r, "ApNonce", plist_new_data(nonce.data(), nonce.size()));
  plist_dict_set_item(r, "ApProductionMode", plist_new_bool(1));
  plist_dict_set_item(r, "ApSecurityDomain", plist_new_uint(device.security_domain));
  plist_dict_set_item(r, "ApSecurityMode", plist_new_bool(1));
  plist_dict_set_item(r, "SepNonce", plist_new_data(std::string(20, '\0').data(), 20));
  plist_dict_set_item(r, "UID_MODE", plist_new_bool(0));

  // Every trusted part of the image that the identity lists, with its digest; the
  // manifest's own notes (Info: paths, names) stay home.
  plist_t parts = plist_dict_get_item(identity, "Manifest");
  bool any = false;
  if (parts && plist_get_node_type(parts) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(parts, &it);
    char* key = nullptr;
    plist_t part = nullptr;
    for (plist_dict_next_item(parts, it, &key, &part); key; plist_dict_next_item(parts, it, &key, &part)) {
      std::string name(key);
      std::free(key);
      key = nullptr;
      if (plist_get_node_type(part) != PLIST_DICT || !plist_dict_get_item(part, "Info") || !flag(part, "Trusted"))
        continue;
      plist_t entry = plist_new_dict();
      plist_t digest = plist_dict_get_item(part, "Digest");
      plist_dict_set_item(entry, "Digest", digest ? plist_copy(digest) : plist_new_data("", 0));
      plist_dict_set_item(entry, "Trusted", plist_new_bool(1));
      for (const char* k : {"EPRO", "ESEC"}) {
        if (plist_t v = plist_dict_get_item(part, k)) plist_dict_set_item(entry, k, plist_copy(v));
      }
      plist_dict_set_item(r, name.c_str(), entry);
      any = true;
    }
    std::free(it);
  }
  if (!any)
    throw DeviceError(DeviceErrorCode::no_image_fits, "the personalized image's build manifest lists no trusted parts");
  return request;
}

std::string ticket_from_signing_reply(const std::string& body) {
  const auto status = reply_field(body, "STATUS");
  if (!status) throw ProtocolError("the signing server's answer has no STATUS");
  if (*status != "0") {
    const std::string message = reply_field(body, "MESSAGE").value_or("no message");
    throw DeviceError(DeviceErrorCode::signing_refused,
                      fmt::format("the signing server refused the image: {} (status {})", message, *status));
  }
  const auto text = reply_field(body, "REQUEST_STRING");
  PlistNode reply = text ? parse_plist(*text) : PlistNode();
  if (!reply || plist_get_node_type(reply.get()) != PLIST_DICT)
    throw ProtocolError("the signing server's answer holds no readable ticket");
  auto ticket = plist_bytes(plist_dict_get_item(reply.get(), "ApImg4Ticket"));
  if (!ticket || ticket->empty()) throw ProtocolError("the signing server's answer holds no ticket");
  return *ticket;
}

std::string request_image_ticket(const std::string& signing_url, plist_t request) {
  if (signing_url.rfind("http://", 0) != 0 && signing_url.rfind("https://", 0) != 0)
    throw DeviceError(DeviceErrorCode::signing_refused, "no image signing server is set");
  http::GetOptions options;
  options.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                     {"User-Agent", "InetURL/1.0"},
                     {"Cache-Control", "no-cache"},
                     {"Expect", ""}};
  options.no_progress_timeout = std::chrono::seconds(20);
  options.max_reply_bytes = kMaxReplyBytes;
  std::string body;
  try {
    body = http::post_text(signing_url + kSigningPath, plist_to_xml_text(request), options);
  } catch (const http::RequestError& e) {
    throw DeviceError(DeviceErrorCode::signing_refused,
                      fmt::format("the image signing server could not be reached: {}", e.what()));
  }
  return ticket_from_signing_reply(body);
}

}  // namespace velorin::ios
