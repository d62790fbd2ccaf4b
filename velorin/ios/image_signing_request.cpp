/*
 * Builds the request that asks a signing server for an image ticket, sends it and extracts the
 * ticket from the answer. build_signing_request picks one build identity from the manifest, writes
 * the device's values into a new dictionary, then adds the trusted parts with their rules applied.
 * request_image_ticket posts that dictionary as XML, and ticket_from_signing_reply turns the text
 * that comes back into ticket bytes or an exception. The helpers pass around nodes borrowed from
 * the manifest, so whatever goes into the request is a new node or a copy, and the manifest stays
 * unchanged.
 */
#include "velorin/ios/image_signing_request.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "velorin/base/http_client.h"
#include "velorin/ios/client/pair_record.h"

namespace velorin::ios {
namespace {

constexpr const char* kSigningPath = "/TSS/controller?action=2";
// The signing client this request presents itself as, as the public device clients do.
constexpr const char* kClientVersion = "libauthinstall-1104.0.9";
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
  // The prefix counts only with something after it: "0x8120" becomes "8120" in base 16, giving
  // 33056, while a bare "0x" stays decimal and is rejected below because parsing stops at the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.erase(0, 2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed, so trailing characters, a sign, an empty text or a value
  // beyond 64 bits all give nullopt rather than a partial number.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing key or a node of another type reads as false, so an integer 1 does not count as set.
bool flag(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// Returns the first identity whose two numbers both match, as a node still owned by the manifest,
// which must therefore outlive its use. An absent or unreadable number is an empty optional, which
// compares unequal to every id, so such an identity is passed over.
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

// Accepts a null dict and returns null for an entry of another type, so lookups can be chained
// without a check at each level.
plist_t dict_item(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  return node && plist_get_node_type(node) == PLIST_DICT ? node : nullptr;
}

// A part's RestoreRequestRules; null when it has none (or an empty list).
plist_t restore_request_rules(plist_t part) {
  plist_t rules = plist_dict_get_item(dict_item(part, "Info"), "RestoreRequestRules");
  if (!rules || plist_get_node_type(rules) != PLIST_ARRAY || plist_array_get_size(rules) == 0) return nullptr;
  return rules;
}

// Whether one condition of a rule holds for the device. A condition this client does not
// know, or one about a state the device is never in here, does not hold.
bool condition_holds(const std::string& name, plist_t wanted, const PersonalizationConditions& device) {
  // Stays empty for a name not listed below, which keeps "unknown" apart from "known and false";
  // the test that follows turns the empty case into false.
  std::optional<bool> state;
  if (name == "ApRawProductionMode" || name == "ApCurrentProductionMode") state = device.production_mode;
  else if (name == "ApRawSecurityMode") state = device.security_mode;
  else if (name == "ApRequiresImage4") state = device.supports_image4;
  if (!state || !wanted || plist_get_node_type(wanted) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(wanted, &value);
  // The rule may ask for either value: with security_mode true, a wanted true holds and a wanted
  // false does not.
  return (value != 0) == *state;
}

// Calls f(key, value) for each entry of a dictionary.
template <typename F>
void for_each_item(plist_t dict, F&& f) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  char* key = nullptr;
  plist_t value = nullptr;
  for (plist_dict_next_item(dict, it, &key, &value); key; plist_dict_next_item(dict, it, &key, &value)) {
    // The library allocates each key for the caller, so it is copied and freed before f runs. The
    // value is not a copy: it still belongs to dict, and f must copy it before storing it in
    // another node.
    const std::string name(key);
    std::free(key);
    key = nullptr;
    f(name, value);
  }
  // plist_dict_new_iter allocates the iterator and leaves its release to the caller.
  std::free(it);
}

// Sets on the entry the actions of every rule whose conditions all hold, in the rules'
// order; an action of 255 leaves the value as it is.
void apply_restore_request_rules(plist_t entry, plist_t rules, const PersonalizationConditions& device) {
  for (uint32_t i = 0; rules && i < plist_array_get_size(rules); ++i) {
    plist_t rule = plist_array_get_item(rules, i);
    plist_t conditions = dict_item(rule, "Conditions");
    plist_t actions = dict_item(rule, "Actions");
    if (!conditions || !actions) continue;
    // Starts true, so a rule with an empty Conditions dictionary applies unconditionally. One
    // failed condition keeps it false for the rest of the loop.
    bool holds = true;
    for_each_item(conditions, [&](const std::string& name, plist_t wanted) {
      holds = holds && condition_holds(name, wanted, device);
    });
    if (!holds) continue;
    for_each_item(actions, [&](const std::string& name, plist_t value) {
      std::uint64_t number = 0;
      if (plist_get_node_type(value) == PLIST_UINT) plist_get_uint_val(value, &number);
      // The type is checked again because number is also 0 for nodes that are not integers; those
      // are copied as they are. Skipping leaves whatever the part or an earlier rule set: if one
      // rule sets a key to true and a later one gives 255, it remains true.
      if (plist_get_node_type(value) == PLIST_UINT && number == 255) return;
      // The entry takes ownership of the node it is given, hence the copy. Setting an existing key
      // replaces it, so the last matching rule wins.
      plist_dict_set_item(entry, name.c_str(), plist_copy(value));
    });
  }
}

// "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=..." : the value of one field; REQUEST_STRING
// runs to the end (its plist may hold '&').
std::optional<std::string> reply_field(const std::string& body, const std::string& name) {
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = name == "REQUEST_STRING" ? std::string::npos : body.find('&', at);
    // The name is compared together with its "=" and only at the start of a field, so a longer
    // name with the same beginning does not match. For "STATUS=94&MESSAGE=x", STATUS matches at 0,
    // its value starts at 7 and ends at 9, giving "94".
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
                                const std::string& nonce, const PersonalizationConditions& conditions) {
  plist_t identity = matching_identity(build_manifest, device);
  if (!identity)
    throw DeviceError(DeviceErrorCode::no_image_fits,
                      fmt::format("the personalized image has no build for this iPhone (board 0x{:X}, chip 0x{:X})",
                                  device.board_id, device.chip_id));
  // Checked before the request is built, since ApECID below dereferences the optional.
  if (!device.ecid) throw ProtocolError("the iPhone reported no unique chip id (ECID) to personalize the image for");
  // Owns the dictionary from here on, so the throw at the end releases everything already added; r
  // is just a borrowed view of it.
  PlistNode request(plist_new_dict());
  plist_t r = request.get();
  // The device's own identifiers first: the request's keys below are the last word.
  for_each_item(device.ap_identifiers.get(), [&](const std::string& name, plist_t value) {
    if (name.rfind("Ap,", 0) == 0) plist_dict_set_item(r, name.c_str(), plist_copy(value));
  });
  plist_dict_set_item(r, "@ApImg4Ticket", plist_new_bool(1));
  plist_dict_set_item(r, "@BBTicket", plist_new_bool(1));
  plist_dict_set_item(r, "@HostPlatformInfo", plist_new_string("mac"));
  plist_dict_set_item(r, "@UUID", plist_new_string(generate_host_id().c_str()));
  plist_dict_set_item(r, "@VersionInfo", plist_new_string(kClientVersion));
  plist_dict_set_item(r, "ApBoardID", plist_new_uint(device.board_id));
  plist_dict_set_item(r, "ApChipID", plist_new_uint(device.chip_id));
  plist_dict_set_item(r, "ApECID", plist_new_uint(*device.ecid));
  // Passed with its length because the nonce is raw bytes and may contain zeros.
  plist_dict_set_item(r, "ApNonce", plist_new_data(nonce.data(), nonce.size()));
  plist_dict_set_item(r, "ApProductionMode", plist_new_bool(conditions.production_mode));
  plist_dict_set_item(r, "ApSecurityDomain", plist_new_uint(device.security_domain));
  plist_dict_set_item(r, "ApSecurityMode", plist_new_bool(conditions.security_mode));
  plist_dict_set_item(r, "SepNonce", plist_new_data(std::string(20, '\0').data(), 20));
  plist_dict_set_item(r, "UID_MODE", plist_new_bool(0));

  // Every trusted part the identity lists, as the manifest describes it but without its
  // notes (Info: paths, payload types), with the flags its rules give this device.
  plist_t parts = dict_item(identity, "Manifest");
  // Read once as the fallback for parts without rules of their own. It is null when the manifest
  // lists no such entry, and then those parts keep their flags as they are.
  plist_t shared_rules = restore_request_rules(dict_item(parts, "LoadableTrustCache"));
  bool any = false;
  for_each_item(parts, [&](const std::string& name, plist_t part) {
    if (plist_get_node_type(part) != PLIST_DICT || !dict_item(part, "Info") || !flag(part, "Trusted")) return;
    // Edits go to a copy, so removing Info here does not affect the rules, which are read from the
    // original part a few lines down.
    plist_t entry = plist_copy(part);
    plist_dict_remove_item(entry, "Info");
    if (!plist_dict_get_item(entry, "Digest")) plist_dict_set_item(entry, "Digest", plist_new_data("", 0));
    plist_t rules = restore_request_rules(part);
    apply_restore_request_rules(entry, rules ? rules : shared_rules, conditions);
    // Hands the entry over to the request, so it must not be freed here.
    plist_dict_set_item(r, name.c_str(), entry);
    any = true;
  });
  // Also reached when the identity has no Manifest dictionary, as the loop then runs zero times.
  if (!any)
    throw DeviceError(DeviceErrorCode::no_image_fits, "the personalized image's build manifest lists no trusted parts");
  return request;
}

std::string ticket_from_signing_reply(const std::string& body) {
  const auto status = reply_field(body, "STATUS");
  if (!status) throw ProtocolError("the signing server's answer has no STATUS");
  // Compared as text, so just the exact "0" goes on to the ticket; any other value is reported
  // along with the server's message if there is one.
  if (*status != "0") {
    const std::string message = reply_field(body, "MESSAGE").value_or("");
    throw DeviceError(DeviceErrorCode::signing_refused,
                      message.empty() ? fmt::format("The signing server refused the image (status {})", *status)
                                      : fmt::format("The signing server refused the image (status {}: {})", *status,
                                                    message));
  }
  const auto text = reply_field(body, "REQUEST_STRING");
  PlistNode reply = text ? parse_plist(*text) : PlistNode();
  if (!reply || plist_get_node_type(reply.get()) != PLIST_DICT)
    throw ProtocolError("the signing server's answer holds no readable ticket");
  auto ticket = plist_bytes(plist_dict_get_item(reply.get(), "ApImg4Ticket"));
  // An empty ticket is treated like a missing one, so a caller that gets a value back always has
  // at least one byte.
  if (!ticket || ticket->empty()) throw ProtocolError("the signing server's answer holds no ticket");
  return *ticket;
}

std::string request_image_ticket(const std::string& signing_url, plist_t request) {
  // Rejects an empty or scheme-less setting before any network use, so it is not reported as an
  // unreachable server.
  if (signing_url.rfind("http://", 0) != 0 && signing_url.rfind("https://", 0) != 0)
    throw DeviceError(DeviceErrorCode::signing_refused, "no image signing server is set");
  http::GetOptions options;
  options.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                     {"User-Agent", "InetURL/1.0"},
                     {"Cache-Control", "no-cache"},
                     {"Expect", ""}};
  // Two separate limits: 20 seconds without progress, and 60 seconds for the whole exchange even
  // if data keeps trickling in.
  options.no_progress_timeout = std::chrono::seconds(20);
  options.deadline = std::chrono::seconds(60);
  options.max_reply_bytes = kMaxReplyBytes;
  std::string body;
  try {
    body = http::post_text(signing_url + kSigningPath, plist_to_xml_text(request), options);
  } catch (const http::HttpStatusError& e) {
    // An answer all the same: the server's own status when its body has one.
    if (reply_field(e.body(), "STATUS")) return ticket_from_signing_reply(e.body());
    throw DeviceError(DeviceErrorCode::signing_refused,
                      fmt::format("The signing server refused the image (HTTP status {})", e.status()));
  } catch (const http::RequestError& e) {
    throw DeviceError(DeviceErrorCode::signing_refused,
                      fmt::format("The signing server could not be reached: {}", e.what()));
  }
  // Kept outside the try block, so errors about the content of the answer reach the caller
  // unchanged instead of being reworded as a connection failure.
  return ticket_from_signing_reply(body);
}

}  // namespace velorin::ios
