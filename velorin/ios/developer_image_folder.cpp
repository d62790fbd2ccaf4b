/*
 * Finds developer disk images in a folder and picks the one that fits an iOS version. The scan
 * looks at the folder and one level below it, keeps only complete sets of files, and returns the
 * signed images sorted by version without repeats. The choice relies on that order when its error
 * message names the range on offer. Versions are compared by major and minor number; a third part
 * is ignored.
 */
#include "velorin/ios/developer_image_folder.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "velorin/ios/location_route.h"

namespace velorin::ios {
namespace {

namespace fs = std::filesystem;

// "16.4" or "16.4 (20E238)" or "16.4.1" -> {16, 4}; nullopt for any other name.
std::optional<std::pair<int, int>> leading_version(const std::string& name) {
  // "16" fails for want of a dot and "16.4beta" at the letter after the minor number, while
  // "16.4.1" stops at the second dot and gives {16, 4}.
  int major = 0, minor = 0;
  const char* p = name.data();
  const char* end = name.data() + name.size();
  auto a = std::from_chars(p, end, major);
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != '.') return std::nullopt;
  auto b = std::from_chars(a.ptr + 1, end, minor);
  if (b.ec != std::errc()) return std::nullopt;
  if (b.ptr != end && *b.ptr != ' ' && *b.ptr != '.') return std::nullopt;
  return std::make_pair(major, minor);
}

bool is_file(const fs::path& path) {
  // With an error code passed in, a path that cannot be examined counts as no file instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<PersonalizedImageBundle> bundle_in(const fs::path& dir) {
  PersonalizedImageBundle bundle{dir / "Image.dmg", dir / "BuildManifest.plist", dir / "Image.dmg.trustcache"};
  if (is_file(bundle.image) && is_file(bundle.build_manifest) && is_file(bundle.trust_cache)) return bundle;
  return std::nullopt;
}

std::string version_text(std::pair<int, int> v) { return fmt::format("{}.{}", v.first, v.second); }

}  // namespace

DeveloperImageFolder scan_developer_image_folder(const fs::path& folder) {
  DeveloperImageFolder found;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return found;
  // The folder itself is tried first, so a bundle there wins over those in subfolders.
  found.personalized = bundle_in(folder);
  std::vector<std::pair<std::pair<int, int>, DeveloperDiskImage>> signed_images;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because ec ends the loop: an entry that cannot be examined is
    // skipped, while a failure to read the folder stops the scan and keeps what was found.
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    const std::string name = it->path().filename().string();
    if (auto version = leading_version(name)) {
      DeveloperDiskImage image{version_text(*version), it->path() / "DeveloperDiskImage.dmg",
                               it->path() / "DeveloperDiskImage.dmg.signature"};
      if (is_file(image.image) && is_file(image.signature)) signed_images.emplace_back(*version, std::move(image));
    } else if (!found.personalized) {
      // Reached just for names that are not versions; the first complete bundle in directory order
      // is kept, and that order is not specified.
      found.personalized = bundle_in(it->path());
    }
  }
  // Sorting by number puts 9.3 before 16.4, which text order would reverse. It also places equal
  // versions side by side for the loop below: "16.4" and "16.4 (20E238)" both read as 16.4, and
  // one of them is kept.
  std::sort(signed_images.begin(), signed_images.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [version, image] : signed_images) {
    if (!found.signed_images.empty() && found.signed_images.back().version == image.version) continue;
    found.signed_images.push_back(std::move(image));
  }
  return found;
}

DeveloperImageChoice choose_developer_image(const DeveloperImageFolder& folder, const std::string& version) {
  // From this version on the signed images are not considered, even when the bundle is missing.
  if (major_ios_version(version) >= first_tunnel_ios_version) {
    if (folder.personalized) return *folder.personalized;
    throw DeviceError(DeviceErrorCode::no_image_fits,
                      fmt::format("This iPhone runs iOS {}; the folder has no personalized developer image "
                                  "(Image.dmg with BuildManifest.plist and Image.dmg.trustcache)",
                                  version));
  }
  // "16.7.2" becomes {16, 7} and so matches an image for 16.7. A version that cannot be read skips
  // the search and appears unchanged in the error.
  const auto wanted = leading_version(version + " ");
  const std::string shown = wanted ? version_text(*wanted) : version;
  if (wanted) {
    for (const auto& image : folder.signed_images) {
      if (image.version == version_text(*wanted)) return image;
    }
  }
  if (folder.signed_images.empty())
    throw DeviceError(DeviceErrorCode::no_image_fits,
                      fmt::format("This iPhone runs iOS {}; the folder has no developer disk images", shown));
  // The list is not empty here, and its order makes these the oldest and newest versions; when
  // they are equal the message names one version instead of a range.
  const std::string& first = folder.signed_images.front().version;
  const std::string& last = folder.signed_images.back().version;
  throw DeviceError(DeviceErrorCode::no_image_fits,
                    first == last ? fmt::format("This iPhone runs iOS {}; the folder has images for {}", shown, first)
                                  : fmt::format("This iPhone runs iOS {}; the folder has images for {}\u2013{}",
                                                shown, first, last));
}

}  // namespace velorin::ios
