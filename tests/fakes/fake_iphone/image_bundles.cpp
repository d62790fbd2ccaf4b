#include "fakes/fake_iphone/image_bundles.h"

#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/plist.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fake_iphone {

namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string hex(uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

Plist manifest_entry(const std::string& digest, const std::string& path, const char* name) {
  Plist info = Plist::dict();
  info.set_string("Path", path);
  info.set_bool("Personalize", true);
  Plist entry = Plist::dict();
  entry.set_data("Digest", digest);
  entry.set_bool("EPRO", true);
  entry.set_bool("ESEC", true);
  entry.set("Info", std::move(info));
  if (name) entry.set_string("Name", name);
  entry.set_bool("Trusted", true);
  return entry;
}

Plist build_identity(uint64_t chip_id, uint64_t board_id, const std::string& image_digest,
                     const std::string& trust_cache_digest) {
  Plist identity = Plist::dict();
  identity.set_string("ApBoardID", hex(board_id, 2));
  identity.set_string("ApChipID", hex(chip_id, 4));
  identity.set_string("ApSecurityDomain", hex(kSecurityDomain, 2));
  Plist info = Plist::dict();
  info.set_string("Variant", "DeveloperDiskImage");
  identity.set("Info", std::move(info));
  Plist manifest = Plist::dict();
  manifest.set(kTrustCacheEntry, manifest_entry(trust_cache_digest, "Image.dmg.trustcache", nullptr));
  manifest.set(kPersonalizedImageEntry, manifest_entry(image_digest, "Image.dmg", "DeveloperDiskImage"));
  identity.set("Manifest", std::move(manifest));
  identity.set_data("UniqueBuildID", sha384(image_digest).substr(0, 20));
  return identity;
}

}  // namespace

std::string make_test_image(const std::string& seed, std::size_t size) {
  std::string image = "velorin test developer disk image " + seed + "\n";
  if (image.size() > size) image.resize(size);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (unsigned char c : seed) state = (state ^ c) * 0x100000001b3ull;
  state ^= size;
  image.reserve(size);
  while (image.size() < size) {
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    for (int i = 0; i < 8 && image.size() < size; ++i) image.push_back(static_cast<char>(state >> (8 * i)));
  }
  return image;
}

DeveloperImageFiles make_developer_image_bundle(const std::filesystem::path& root, const std::string& version,
                                                const std::string& signing_key, std::size_t size) {
  if (version.empty() || version.find('/') != std::string::npos || version.find("..") != std::string::npos) {
    throw std::runtime_error("an image version is a number like 16.7, not \"" + version + "\"");
  }
  DeveloperImageFiles files;
  files.image = root / version / "DeveloperDiskImage.dmg";
  files.signature = root / version / "DeveloperDiskImage.dmg.signature";
  std::string image = make_test_image("developer " + version, size);
  write_file(files.image, image);
  write_file(files.signature, developer_image_signature(signing_key, image));
  return files;
}

PersonalizedImageFiles make_personalized_image_bundle(const std::filesystem::path& folder, std::size_t size) {
  PersonalizedImageFiles files;
  files.folder = folder;
  files.image = folder / "Image.dmg";
  files.trust_cache = folder / "Image.dmg.trustcache";
  files.build_manifest = folder / "BuildManifest.plist";
  std::string image = make_test_image("personalized", size);
  std::string trust_cache = make_trust_cache();
  std::string image_digest = sha384(image);
  std::string trust_cache_digest = sha384(trust_cache);

  DeviceConfig fake_device;
  Plist identities = Plist::array();
  identities.append(
      build_identity(chip_id_of(fake_device), board_id_of(fake_device), image_digest, trust_cache_digest));
  identities.append(build_identity(0x8110, 0x0c, image_digest, trust_cache_digest));  // another kind of phone
  Plist manifest = Plist::dict();
  manifest.set("BuildIdentities", std::move(identities));
  manifest.set_string("ProductBuildVersion", "21A5248v");

  write_file(files.image, image);
  write_file(files.trust_cache, trust_cache);
  write_file(files.build_manifest, manifest.to_xml());
  return files;
}

}  // namespace fake_iphone
