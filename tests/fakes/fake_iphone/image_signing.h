// How the fake world signs developer disk images, shared by the fake devices (which
// check), the fake signing server (which issues tickets) and the bundle maker (which
// signs test images). Nothing here is Apple's cryptography; it only has the same
// shape, so that a client must carry the right bytes to the right place:
//  - a developer disk image (before iOS 17) comes with a .signature made for exactly
//    that image: HMAC-SHA512 of the image's bytes under the signing key (64 bytes);
//  - a personalized image (iOS 17 and later) is mounted with a ticket the signing
//    server issued for one device's identifiers and current nonce, naming the SHA-384
//    digests of the image and its trust cache. Its bytes: "IM4M", a 32-bit big-endian
//    length, that many bytes of binary plist {ApECID, ApChipID, ApBoardID,
//    ApSecurityDomain, ApProductionMode, ApSecurityMode, ApNonce, the "Ap,*"
//    identifiers, Digests: {name: digest}}, then HMAC-SHA384 (48 bytes) of everything
//    before it under the signing key;
//  - a trust cache is the loadable kind's layout: version (32-bit little-endian, 1 or
//    2), a 16-byte UUID, an entry count, then the entries (22 or 24 bytes each).
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fake_iphone {

// The key behind image signatures and tickets, unless a fake is given another.
inline constexpr char kDefaultSigningKey[] = "velorin fake developer image signing key";

// The manifest entry names of a personalized image and its trust cache.
inline constexpr char kPersonalizedImageEntry[] = "PersonalizedDMG";
inline constexpr char kTrustCacheEntry[] = "LoadableTrustCache";

std::string sha384(std::string_view data);
std::string developer_image_signature(std::string_view key, std::string_view image);

// The digests of an image arriving in pieces: SHA-384, and the developer image
// signature under `key`.
class ImageDigests {
 public:
  explicit ImageDigests(std::string_view key);
  ~ImageDigests();
  ImageDigests(const ImageDigests&) = delete;
  ImageDigests& operator=(const ImageDigests&) = delete;

  void update(const void* data, std::size_t size);
  // Both finished digests; call once.
  struct Result {
    std::string sha384;
    std::string signature;
  };
  Result finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct PersonalizationTicket {
  uint64_t ecid = 0;
  uint64_t chip_id = 0;
  uint64_t board_id = 0;
  uint64_t security_domain = 0;
  bool production_mode = false;
  bool security_mode = false;
  std::string nonce;
  std::map<std::string, uint64_t> ap_identifiers;  // "Ap,SikaFuse" -> 0, ...
  std::map<std::string, std::string> digests;      // manifest entry name -> digest
};

std::string encode_ticket(const PersonalizationTicket& ticket, std::string_view key);
// The ticket when `bytes` is one issued under `key`; nullopt for anything else.
std::optional<PersonalizationTicket> decode_ticket(std::string_view bytes, std::string_view key);

// A trust cache of `entries` made-up code hashes.
std::string make_trust_cache(std::size_t entries = 4);
bool is_trust_cache(std::string_view bytes);

}  // namespace fake_iphone
