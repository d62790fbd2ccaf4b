#pragma once
// The device's image mounter (com.apple.mobile.mobile_image_mounter): what it has mounted,
// the personalization values a signing request needs, and the two ways to mount the
// developer disk image: the signed image of the iOS version (before iOS 17) and the
// personalized image with a ticket for this very device (17 and later). Blocking; one
// thread at a time. Refusals are DeviceErrors with codes: locked, developer_mode_off,
// image_refused (wrong signature or ticket), image_already_mounted, and for the whole
// mount no_image_fits and signing_refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velorin/ios/device_services.h"
#include "velorin/ios/plist_channel.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {

inline constexpr const char* image_mounter_service = "com.apple.mobile.mobile_image_mounter";
inline constexpr const char* developer_image_type = "Developer";
inline constexpr const char* personalized_image_type = "Personalized";

// What the device tells a signing server about itself (QueryPersonalizationIdentifiers).
struct PersonalizationIdentifiers {
  std::uint64_t board_id = 0;
  std::uint64_t chip_id = 0;
  std::uint64_t security_domain = 0;
  std::optional<std::uint64_t> ecid;  // the chip's unique id, when reported: never logged in full
  PlistNode ap_identifiers;           // the device's "Ap,*" identifiers (a dictionary), or null
};

// Bytes sent of the image so far and its whole size.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

class ImageMounterClient {
 public:
  // A new connection to the service, for a device that ends the current one.
  using Reconnect = std::function<std::unique_ptr<PlistChannel>()>;

  explicit ImageMounterClient(std::unique_ptr<PlistChannel> channel, Reconnect reconnect = {})
      : channel_(std::move(channel)), reconnect_(std::move(reconnect)) {}

  // The signatures (or tickets) of the mounted images of this type; empty when none is.
  std::vector<std::string> lookup_image(const std::string& image_type);
  // The Developer Mode status; nullopt when the device does not report one.
  std::optional<bool> developer_mode_status();
  PersonalizationIdentifiers personalization_identifiers();
  std::string personalization_nonce();
  // The ticket the device holds for the personalized image with this SHA-384 digest
  // (QueryPersonalizationManifest), or nullopt when it holds none. The device ends the
  // connection after saying it holds none: the client then reconnects (a client made
  // without a way to reconnect throws the failure of its next request instead).
  std::optional<std::string> personalization_manifest(const std::string& image_digest);
  // Sends the image file; the device keeps it for the next mount on this connection.
  void upload(const std::string& image_type, const std::filesystem::path& image, const std::string& signature,
              const UploadProgress& progress = {});
  void mount(const std::string& image_type, const std::string& signature,
             const std::optional<std::string>& trust_cache = std::nullopt);
  // Ends the conversation politely; failures are ignored.
  void hangup() noexcept;

 private:
  PlistNode request(plist_t message, const char* what, unsigned int timeout_ms);

  std::unique_ptr<PlistChannel> channel_;
  Reconnect reconnect_;
};

// The most bytes each file of an image may have, well above the sizes of Apple's (a
// signature is 128 bytes, a developer disk image some tens of MiB, the personalized image a
// little more, its manifest and trust cache some KiB): a larger file is no image's, and is
// neither downloaded nor read.
inline constexpr std::uint64_t max_signature_bytes = 4 * 1024;
inline constexpr std::uint64_t max_developer_disk_image_bytes = 128ull * 1024 * 1024;
inline constexpr std::uint64_t max_personalized_image_bytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t max_build_manifest_bytes = 16ull * 1024 * 1024;
inline constexpr std::uint64_t max_trust_cache_bytes = 16ull * 1024 * 1024;

// A signed image of one iOS version: DeveloperDiskImage.dmg and its .signature.
struct DeveloperDiskImage {
  std::string version;  // "16.4": the folder's major.minor
  std::filesystem::path image;
  std::filesystem::path signature;
};

// A personalized image bundle: Image.dmg, its BuildManifest.plist and its trust cache.
struct PersonalizedImageBundle {
  std::filesystem::path image;
  std::filesystem::path build_manifest;
  std::filesystem::path trust_cache;
};

class PersonalizationTickets;

// How a mount is told its progress, and where it asks for a ticket.
struct MountOptions {
  std::string signing_url;  // the signing server, such as https://gs.apple.com
  UploadProgress progress;
  // The device's UniqueChipID as lockdown reports it; the image mounter's own when nullopt.
  std::optional<std::uint64_t> ecid;
  // Where tickets are kept per device (this UDID) and image; null: none are kept.
  const PersonalizationTickets* tickets = nullptr;
  std::string udid;
};

// Mounts a signed image. Returns false when one of its type is mounted already.
bool mount_developer_disk_image(ImageMounterClient& mounter, const DeveloperDiskImage& image,
                                const MountOptions& options);

// Mounts a personalized image with a ticket for this very device: the one the device
// holds for the image when it holds one, else one kept for the device's current nonce,
// else one the signing server issues for the device's identifiers and nonce (then kept);
// uploads and mounts with the ticket and the trust cache. Returns false when a
// personalized image is mounted already.
bool mount_personalized_image(ImageMounterClient& mounter, const PersonalizedImageBundle& bundle,
                              const MountOptions& options);

// Asks the device's AMFI service to show the Developer Mode switch in Settings.
void reveal_developer_mode(LockdownSession& session);

}  // namespace velorin::ios
