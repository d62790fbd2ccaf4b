/*
 * Makes disk image bundles in a folder for tests to use. Both bundle makers build the image in
 * memory and take its signature or digests from those same bytes, not from the written file, so
 * the parts of a bundle agree. For a personalized image the manifest grows from the inside out:
 * single entries, then one identity per chip and board, then the whole plist.
 */
#include "fakes/fake_iphone/image_bundles.h"

#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/plist.h"
#include "fakes/fake_iphone/restore_request_rules.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fake_iphone {

namespace {

// Truncating lets a second run into the same folder fully replace a longer old file. The flush
// comes before the check because a buffered write can look fine while the disk is full; left to
// the stream's destructor, that failure would go unseen.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

constexpr char kBuildNumber[] = "24A5279h";

// The width is the least number of digits, not counting the 0x: hex(10, 2) gives "0x0A" and
// hex(0x8110, 4) gives "0x8110". A longer value is not cut, and all 16 digits of a uint64_t still
// fit the buffer.
std::string hex(uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

// Adds the common keys to the Info the caller began and moves it into the part, so keys of one
// entry alone, such as Path, must be set before the call.
Plist manifest_part(const std::string& digest, Plist info, ManifestFlags flags) {
  info.set_bool("IsFTAB", false);
  info.set_bool("IsLoadedByiBoot", false);
  info.set_bool("Personalize", true);
  Plist part = Plist::dict();
  part.set_data("Digest", digest);
  if (flags == ManifestFlags::rules_and_literals) {
    part.set_bool("EPRO", true);
    part.set_bool("ESEC", true);
  }
  part.set("Info", std::move(info));
  part.set_bool("Trusted", true);
  return part;
}

Plist build_identity(uint64_t chip_id, uint64_t board_id, const std::string& image_digest,
                     const std::string& trust_cache_digest, ManifestFlags flags) {
  Plist identity = Plist::dict();
  identity.set_string("ApBoardID", hex(board_id, 2));
  identity.set_string("ApChipID", hex(chip_id, 4));
  identity.set_string("ApSecurityDomain", hex(kSecurityDomain, 2));
  Plist info = Plist::dict();
  info.set_string("BuildNumber", kBuildNumber);
  info.set_string("Variant", "Customer iOS Developer PDI");
  Plist contents = Plist::dict();
  contents.set_string(kPersonalizedImageEntry, "Cryptex");
  info.set("VariantContents", std::move(contents));
  identity.set("Info", std::move(info));

  Plist cache_info = Plist::dict();
  cache_info.set_string("Img4PayloadType", "ltrs");
  cache_info.set_string("Path", "Image.dmg.trustcache");
  cache_info.set("RestoreRequestRules", developer_image_restore_request_rules());
  Plist image_info = Plist::dict();
  image_info.set_string("HashMethod", "sha2-384");
  image_info.set_string("Path", "Image.dmg");
  Plist image = manifest_part(image_digest, std::move(image_info), flags);
  image.set_string("Name", "DeveloperDiskImage");
  Plist manifest = Plist::dict();
  manifest.set(kTrustCacheEntry, manifest_part(trust_cache_digest, std::move(cache_info), flags));
  manifest.set(kPersonalizedImageEntry, std::move(image));
  identity.set("Manifest", std::move(manifest));
  identity.set_string("ProductMarketingVersion", "1.0");
  // The first 20 of the 48 digest bytes. Hashing the image digest with both ids keeps the value
  // the same for the same image, yet different from one chip and board to the next.
  identity.set_data("UniqueBuildID", sha384(image_digest + hex(chip_id, 4) + hex(board_id, 2)).substr(0, 20));
  return identity;
}

}  // namespace

// The same seed and size give the same bytes on every run. A size shorter than the first line cuts
// that line, and 0 gives an empty image.
std::string make_test_image(const std::string& seed, std::size_t size) {
  std::string image = "velorin test developer disk image " + seed + "\n";
  if (image.size() > size) image.resize(size);
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (unsigned char c : seed) state = (state ^ c) * 0x100000001b3ull;
  // With the size mixed in, two images of one seed differ in their filler too, not just in where
  // they end.
  state ^= size;
  image.reserve(size);
  while (image.size() < size) {
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    // Each state yields up to eight bytes, lowest first. With three bytes to go the inner test
    // stops after three, so the image ends at exactly the asked size.
    for (int i = 0; i < 8 && image.size() < size; ++i) image.push_back(static_cast<char>(state >> (8 * i)));
  }
  return image;
}

DeveloperImageFiles make_developer_image_bundle(const std::filesystem::path& root, const std::string& version,
                                                const std::string& signing_key, std::size_t size) {
  // The version becomes a folder name under root: an empty one would put the files in root itself,
  // and a slash or ".." could lead elsewhere. The check runs before anything is written.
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

PersonalizedImageFiles make_personalized_image_bundle(const std::filesystem::path& folder, std::size_t size,
                                                      ManifestFlags flags) {
  PersonalizedImageFiles files;
  files.folder = folder;
  files.image = folder / "Image.dmg";
  files.trust_cache = folder / "Image.dmg.trustcache";
  files.build_manifest = folder / "BuildManifest.plist";
  std::string image = make_test_image("personalized", size);
  // Built from random bytes, so the digest and the file must both come from this one string; a
  // second call would give a cache that the manifest does not match.
  std::string trust_cache = make_trust_cache();
  std::string image_digest = sha384(image);
  std::string trust_cache_digest = sha384(trust_cache);

  Plist identities = Plist::array();
  for (const auto& [chip_id, board_id] : known_chips_and_boards()) {
    identities.append(build_identity(chip_id, board_id, image_digest, trust_cache_digest, flags));
  }
  Plist manifest = Plist::dict();
  manifest.set("BuildIdentities", std::move(identities));
  manifest.set_string("ProductBuildVersion", kBuildNumber);

  write_file(files.image, image);
  write_file(files.trust_cache, trust_cache);
  write_file(files.build_manifest, manifest.to_xml());
  return files;
}

}  // namespace fake_iphone
