// Test developer disk images on disk, laid out as clients expect them:
//  - a developer disk image (before iOS 17), DeviceSupport style:
//      <root>/<major.minor>/DeveloperDiskImage.dmg and DeveloperDiskImage.dmg.signature,
//    the signature made for that image under the signing key (image_signing.h);
//  - a personalized image (iOS 17 and later):
//      <root>/Image.dmg, <root>/Image.dmg.trustcache and <root>/BuildManifest.plist,
//    whose build identities (one for the fake devices' chip and board, one for
//    another) list the image and the trust cache with their SHA-384 digests, as
//    clients send them to a signing server.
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
PersonalizedImageFiles make_personalized_image_bundle(const std::filesystem::path& folder,
                                                      std::size_t size = kDefaultTestImageSize);

// Made-up image bytes: a readable first line, then filler that depends on `seed`.
std::string make_test_image(const std::string& seed, std::size_t size);

}  // namespace fake_iphone
