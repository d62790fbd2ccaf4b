#pragma once
// The developer disk images in a folder the user chose: DeviceSupport-style version folders
// (`16.4/DeveloperDiskImage.dmg` with its `.signature`, the folder name may go on after the
// version, as in "16.4 (20E238)") and a personalized bundle (Image.dmg, BuildManifest.plist
// and Image.dmg.trustcache, in the folder itself or one level down). Reads the file system
// only; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velorin/ios/image_mounter.h"

namespace velorin::ios {

// The files of each kind of image, as a folder and a download source name them, with the
// most bytes each may have; the image itself comes last.
struct DeveloperImageFile {
  const char* name;
  std::uint64_t max_bytes;
};
inline constexpr DeveloperImageFile signed_image_files[] = {
    {"DeveloperDiskImage.dmg.signature", max_signature_bytes},
    {"DeveloperDiskImage.dmg", max_developer_disk_image_bytes},
};
inline constexpr DeveloperImageFile personalized_image_files[] = {
    {"BuildManifest.plist", max_build_manifest_bytes},
    {"Image.dmg.trustcache", max_trust_cache_bytes},
    {"Image.dmg", max_personalized_image_bytes},
};

struct DeveloperImageFolder {
  std::vector<DeveloperDiskImage> signed_images;  // by version, oldest first
  std::optional<PersonalizedImageBundle> personalized;
};

// What the folder holds; an empty result for a folder that is missing or unreadable.
DeveloperImageFolder scan_developer_image_folder(const std::filesystem::path& folder);

using DeveloperImageChoice = std::variant<DeveloperDiskImage, PersonalizedImageBundle>;

// The image for a device with this ProductVersion: from iOS 17 the personalized bundle,
// before it the signed image of the same major.minor version. Throws DeviceError
// no_image_fits with a plain sentence ("This iPhone runs iOS 16.7; the folder has images
// for 15.0–16.4") when the folder has none.
DeveloperImageChoice choose_developer_image(const DeveloperImageFolder& folder, const std::string& version);

}  // namespace velorin::ios
