// Test developer disk images on disk, laid out as clients expect them:
//  - a developer disk image (before iOS 17), DeviceSupport style:
//      <root>/<major.minor>/DeveloperDiskImage.dmg and DeveloperDiskImage.dmg.signature,
//    the signature made for that image under the signing key (image_signing.h);
//  - a personalized image (iOS 17 and later):
//      <root>/Image.dmg, <root>/Image.dmg.trustcache and <root>/BuildManifest.plist,
//    laid out as a real one: a build identity for every chip and board of the fake's
//    models (known_chips_and_boards(), in the order of the chip ids), each listing
//    PersonalizedDMG and LoadableTrustCache with their SHA-384 Digest, Info.Path and
//    Trusted, the trust cache's Info carrying the RestoreRequestRules
//    (restore_request_rules.h) and, as in current manifests, no part a literal EPRO
//    or ESEC unless asked for.
// The image bytes are made up and differ with the version and size. Any thread.
#pragma once

#include "fakes/fake_iphone/image_signing.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace fake_iphone {

inline constexpr std::size_t kDefaultTestImageSize = 256 * 1024;

struct DeveloperImageFiles {
  std::filesystem::path image;
  std::filesystem::path signature;
};

struct PersonalizedImageFiles {
  std::filesystem::path folder;
  std::filesystem::path image;
  std::filesystem::path trust_cache;
  std::filesystem::path build_manifest;
};

// Write the bundles (making folders as needed); throw std::runtime_error when they cannot.
DeveloperImageFiles make_developer_image_bundle(const std::filesystem::path& root, const std::string& version,
                                                const std::string& signing_key = kDefaultSigningKey,
                                                std::size_t size = kDefaultTestImageSize);
// Whether the manifest's parts also carry literal EPRO and ESEC (true), as older
// manifests did: clients that copy a manifest's flags instead of applying its rules
// need those.
enum class ManifestFlags { rules_only, rules_and_literals };

PersonalizedImageFiles make_personalized_image_bundle(const std::filesystem::path& folder,
                                                      std::size_t size = kDefaultTestImageSize,
                                                      ManifestFlags flags = ManifestFlags::rules_only);

// Made-up image bytes: a readable first line, then filler that depends on `seed`.
std::string make_test_image(const std::string& seed, std::size_t size);

}  // namespace fake_iphone
