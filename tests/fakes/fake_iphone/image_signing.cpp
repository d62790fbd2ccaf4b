/*
 * Computes the digests, signatures, tickets and trust caches of the fake world on top of OpenSSL.
 * The HMAC helpers serve both image signatures and tickets, so the side that makes a value and the
 * side that checks it run the same code. ImageDigests does in pieces what sha384 and
 * developer_image_signature do in one call. A ticket is a plist framed by a magic and a length and
 * closed by a MAC, which decode_ticket checks before it parses the plist.
 */
#include "fakes/fake_iphone/image_signing.h"

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/plist.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace fake_iphone {

namespace {

constexpr char kTicketMagic[] = "IM4M";
// The output size of HMAC-SHA384. decode_ticket counts on it to find where the signed part ends.
constexpr std::size_t kTicketMacSize = 48;

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// Returns a context that is keyed and ready for updates. The context holds its own reference to
// the algorithm, so mac can be freed at once, before the check that may throw.
MacContext new_hmac(std::string_view key, const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("no HMAC in OpenSSL");
  MacContext context(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!context ||
      !EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params)) {
    throw std::runtime_error("cannot start an HMAC");
  }
  return context;
}

// OpenSSL reports the real length through size: 64 bytes for SHA512, 48 for SHA384. This uses the
// context up; more data needs a new one.
std::string finish_hmac(EVP_MAC_CTX* context) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  EVP_MAC_final(context, out, &size, sizeof out);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string hmac(std::string_view key, const char* digest, std::string_view data) {
  MacContext context = new_hmac(key, digest);
  EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return finish_hmac(context.get());
}

std::string be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Going through unsigned char matters where char is signed: a byte of 0x80 would otherwise spread
// its sign bit over the upper bits. The caller makes sure that four bytes exist from at onwards.
uint32_t read_le32(std::string_view bytes, std::size_t at) {
  return uint32_t{static_cast<unsigned char>(bytes[at])} | (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 8) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 3])} << 24);
}

std::string le32(uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
          static_cast<char>(value >> 24)};
}

}  // namespace

std::string sha384(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha384(), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string developer_image_signature(std::string_view key, std::string_view image) {
  return hmac(key, "SHA512", image);
}

struct ImageDigests::State {
  MdContext sha{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  MacContext signature{nullptr, &EVP_MAC_CTX_free};
};

// If either step throws, state_ is already a complete member, so the contexts made so far are
// freed.
ImageDigests::ImageDigests(std::string_view key) : state_(std::make_unique<State>()) {
  if (!state_->sha || !EVP_DigestInit_ex(state_->sha.get(), EVP_sha384(), nullptr)) {
    throw std::runtime_error("cannot start a SHA-384 digest");
  }
  state_->signature = new_hmac(key, "SHA512");
}

// Defined here and not in the header because unique_ptr needs the complete State to delete it.
ImageDigests::~ImageDigests() = default;

// Both contexts see the same bytes in the same order, so where the pieces are split has no effect
// on the results.
void ImageDigests::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(state_->sha.get(), data, size);
  EVP_MAC_update(state_->signature.get(), static_cast<const unsigned char*>(data), size);
}

ImageDigests::Result ImageDigests::finish() {
  Result result;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->sha.get(), out, &size);
  result.sha384.assign(reinterpret_cast<char*>(out), size);
  result.signature = finish_hmac(state_->signature.get());
  return result;
}

// The ap_identifiers go in at the top level, beside the fixed keys. Their names must start with
// "Ap," to come back, since decode_ticket picks them out by that prefix.
std::string encode_ticket(const PersonalizationTicket& ticket, std::string_view key) {
  Plist body = Plist::dict();
  body.set_uint("ApECID", ticket.ecid);
  body.set_uint("ApChipID", ticket.chip_id);
  body.set_uint("ApBoardID", ticket.board_id);
  body.set_uint("ApSecurityDomain", ticket.security_domain);
  body.set_bool("ApProductionMode", ticket.production_mode);
  body.set_bool("ApSecurityMode", ticket.security_mode);
  body.set_data("ApNonce", ticket.nonce);
  for (const auto& [name, value] : ticket.ap_identifiers) body.set_uint(name, value);
  Plist digests = Plist::dict();
  for (const auto& [name, digest] : ticket.digests) digests.set_data(name, digest);
  body.set("Digests", std::move(digests));
  std::string payload = body.to_binary();
  // The MAC covers the magic and the length as well as the plist. A payload of 300 bytes gets the
  // length 00 00 01 2C, a signed part of 308 bytes and a ticket of 356.
  std::string signed_part = kTicketMagic + be32(static_cast<uint32_t>(payload.size())) + payload;
  return signed_part + hmac(key, "SHA384", signed_part);
}

std::optional<PersonalizationTicket> decode_ticket(std::string_view bytes, std::string_view key) {
  // Magic, length and MAC alone take 56 bytes. Checking this first lets the length bytes be read
  // below without running past the end.
  if (bytes.size() < 8 + kTicketMacSize || bytes.substr(0, 4) != kTicketMagic) return std::nullopt;
  uint32_t length = (uint32_t{static_cast<unsigned char>(bytes[4])} << 24) |
                    (uint32_t{static_cast<unsigned char>(bytes[5])} << 16) |
                    (uint32_t{static_cast<unsigned char>(bytes[6])} << 8) | static_cast<unsigned char>(bytes[7]);
  // The size must match exactly, so extra bytes at the end are refused too, and the MAC is known
  // to be the last 48 bytes.
  if (bytes.size() != 8 + std::size_t{length} + kTicketMacSize) return std::nullopt;
  std::string_view signed_part = bytes.substr(0, 8 + length);
  std::string expected = hmac(key, "SHA384", signed_part);
  // Compares in a time that does not depend on where the bytes differ. Bytes not signed under this
  // key go no further, so the plist parser does not see them.
  if (CRYPTO_memcmp(expected.data(), bytes.data() + signed_part.size(), kTicketMacSize) != 0) return std::nullopt;
  Plist body = Plist::parse(bytes.substr(8, length));
  PersonalizationTicket ticket;
  auto ecid = body.get_uint("ApECID");
  auto chip = body.get_uint("ApChipID");
  auto board = body.get_uint("ApBoardID");
  auto nonce = body.get_data("ApNonce");
  plist_t digests = body.item("Digests");
  // These fields are required; the ones read with value_or below may be missing. Digests must be a
  // dictionary because its members are walked later, though an empty one passes.
  if (!ecid || !chip || !board || !nonce || !digests || plist_get_node_type(digests) != PLIST_DICT) {
    return std::nullopt;
  }
  ticket.ecid = *ecid;
  ticket.chip_id = *chip;
  ticket.board_id = *board;
  ticket.security_domain = body.get_uint("ApSecurityDomain").value_or(0);
  ticket.production_mode = body.get_bool("ApProductionMode").value_or(false);
  ticket.security_mode = body.get_bool("ApSecurityMode").value_or(false);
  ticket.nonce = *nonce;
  for_each_member(body.get(), [&](const std::string& name, plist_t item) {
    auto value = uint_value(item);
    // The comma keeps out fixed keys such as ApECID, which also begin with "Ap". A matching name
    // whose value is not an unsigned integer is skipped.
    if (name.rfind("Ap,", 0) == 0 && value) ticket.ap_identifiers[name] = *value;
  });
  for_each_member(digests, [&](const std::string& name, plist_t item) {
    if (auto digest = data_value(item)) ticket.digests[name] = *digest;
  });
  return ticket;
}

// The header takes 4 + 16 + 4 = 24 bytes and each entry 22, so the default four entries make 112
// bytes. is_trust_cache relies on the same sizes.
std::string make_trust_cache(std::size_t entries) {
  std::string cache = le32(1) + random_bytes(16) + le32(static_cast<uint32_t>(entries));
  for (std::size_t i = 0; i < entries; ++i) {
    cache += random_bytes(20);  // a code directory hash
    cache += '\x02';            // its type: SHA-256, truncated
    // Appended as a char on purpose: as a string literal, a zero byte would add nothing and leave
    // the entry one byte short.
    cache += '\x00';            // flags
  }
  return cache;
}

// Accepts a cache only if its size fits its own count: version 2 with three entries must be 24 + 3
// * 24 = 96 bytes. An unknown version gets entry size 0 and is refused, as is a count of zero.
bool is_trust_cache(std::string_view bytes) {
  if (bytes.size() < 24) return false;
  uint32_t version = read_le32(bytes, 0);
  uint32_t count = read_le32(bytes, 20);
  std::size_t entry = version == 1 ? 22 : version == 2 ? 24 : 0;
  return entry != 0 && count > 0 && bytes.size() == 24 + std::size_t{count} * entry;
}

}  // namespace fake_iphone
