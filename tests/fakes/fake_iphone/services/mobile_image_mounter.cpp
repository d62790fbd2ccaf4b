/*
 * Plays the device's image mounter: a client uploads an image, then asks to mount it with a
 * signature or ticket, and can query or unmount it. The run() loop reads a request, lets handle()
 * fill the reply, sends it and then goes on or ends the connection. An upload is reduced to its
 * digests and staged on the connection, and a mount checks the request against them. The mounted
 * image, the nonce and the kept tickets live in the device, so other connections see them too.
 */
#include "fakes/fake_iphone/device.h"
#include "fakes/fake_iphone/image_signing.h"
#include "fakes/fake_iphone/plist_message.h"
#include "fakes/fake_iphone/services/builtin_services.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_iphone {

namespace {

constexpr char kDeveloper[] = "Developer";
constexpr char kPersonalized[] = "Personalized";
constexpr char kDeveloperDiskImage[] = "DeveloperDiskImage";  // the personalized image's kind
constexpr char kSuccess[] = "Success";
// 4 GiB, or 4294967296 bytes; the 64-bit operand keeps the shift from overflowing an int. An image
// of exactly this size is still accepted.
constexpr uint64_t kMaxImageSize = uint64_t{4} << 30;
constexpr std::size_t kUploadChunk = 1 << 20;

std::string mount_path_of(const std::string& image_type) {
  return image_type == kPersonalized ? "/System/Developer" : "/Developer";
}

// A device on iOS 16 takes only "Developer" images and one on iOS 17 only "Personalized" ones;
// mount_image() refuses the other type.
std::string expected_image_type(const DeviceConfig& config) {
  return ios_major_version(config) >= 17 ? kPersonalized : kDeveloper;
}

// The storage daemon's error text, as the device words it in DetailedError.
std::string detailed_error(int code, const std::string& text) {
  return "Error Domain=com.apple.MobileStorage.ErrorDomain Code=" + std::to_string(code) + " \"" + text +
         "\" UserInfo={NSLocalizedDescription=" + text + "}";
}

void fail(Plist& reply, const char* error, int code, const std::string& text) {
  reply.set_string("Error", error);
  reply.set_string("DetailedError", detailed_error(code, text));
}

void mount_failed(Plist& reply, int code, const std::string& text) { fail(reply, "ImageMountFailed", code, text); }

// An image received on this connection, waiting to be mounted.
struct StagedImage {
  std::string image_type;
  uint64_t size = 0;
  // A Developer image is checked by the signature in here, a personalized one by its SHA-384.
  ImageDigests::Result digests;
};

// Lives as long as one client connection and keeps references to the context and the key, which
// must outlive it. Since the staged image is a member, an image has to be mounted on the
// connection that uploaded it.
class MounterConnection {
 public:
  MounterConnection(ServiceContext& context, const std::string& key)
      : context_(context), device_(context.device_state()), key_(key) {}

  void run() {
    for (;;) {
      Plist request = read_plist_message(context_.stream());
      if (!request) return;
      std::string command = request.get_string("Command").value_or("");
      Plist reply = Plist::dict();
      After after = handle(command, request, reply);
      // A stream that failed in the middle of an upload gets no reply, whereas hang_up below still
      // sends the reply before the connection ends.
      if (after == After::gone) return;
      if (!write_plist_message(context_.stream(), reply)) return;
      if (after == After::hang_up) return;
    }
  }

 private:
  // What run() does after a command: read the next one, send the reply and end, or end at once.
  enum class After { next, hang_up, gone };

  After handle(const std::string& command, const Plist& request, Plist& reply) {
    if (command == "LookupImage") {
      lookup_image(request, reply);
    } else if (command == "CopyDevices") {
      copy_devices(reply);
    } else if (command == "ReceiveBytes") {
      return receive_bytes(request, reply);
    } else if (command == "MountImage") {
      mount_image(request, reply);
    } else if (command == "UnmountImage") {
      unmount_image(request, reply);
    } else if (command == "QueryDeveloperModeStatus") {
      auto mode = device_.config().developer_mode;
      // The mode is optional: an empty value differs from false and means the device does not know
      // the query.
      if (mode) {
        reply.set_bool("DeveloperModeStatus", *mode);
      } else {
        reply.set_string("Error", "UnknownCommand");  // a device from before Developer Mode
      }
    } else if (command == "QueryNonce") {
      reply.set_data("PersonalizationNonce", device_.personalization_nonce());
      reply.set_string("Status", kSuccess);
    } else if (command == "QueryPersonalizationIdentifiers") {
      reply.set("PersonalizationIdentifiers", personalization_identifiers(device_.config()));
      reply.set_string("Status", kSuccess);
    } else if (command == "QueryPersonalizationManifest") {
      return query_personalization_manifest(request, reply);
    } else if (command == "RollPersonalizationNonce") {
      device_.roll_personalization_nonce();
      reply.set_string("Status", "Complete");
    } else if (command == "Hangup") {
      reply.set_string("Status", "Complete");
      return After::hang_up;
    } else {
      reply.set_string("Error", "UnknownCommand");
    }
    return After::next;
  }

  bool locked() const { return device_.trust() == TrustState::locked; }

  // The chip's identifiers and the device's state, as a production device in secure
  // mode reports them, with the "Ap,*" identifiers of its chip.
  static Plist personalization_identifiers(const DeviceConfig& config) {
    // mount_image() later compares the ticket with values from the same functions and requires
    // both production and security mode, so a change here has to be matched in
    // personalized_image_accepted().
    Plist identifiers = Plist::dict();
    identifiers.set_uint("BoardId", board_id_of(config));
    identifiers.set_bool("CertificateProductionStatus", true);
    identifiers.set_bool("CertificateSecurityMode", true);
    identifiers.set_uint("ChipID", chip_id_of(config));
    identifiers.set_bool("EffectiveProductionStatusAp", true);
    identifiers.set_bool("EffectiveSecurityModeAp", true);
    identifiers.set_uint("SecurityDomain", kSecurityDomain);
    identifiers.set_uint("UniqueChipID", ecid_of(config));
    for (const auto& [name, value] : ap_personalization_identifiers(chip_id_of(config))) {
      identifiers.set_uint(name, value);
    }
    return identifiers;
  }

  // The ticket of an image personalized for the device since it last booted, by the
  // image's SHA-384; without one the device answers an error and hangs up.
  After query_personalization_manifest(const Plist& request, Plist& reply) {
    // Comparing optionals refuses a missing key and a wrong value alike.
    if (request.get_string("PersonalizedImageType") != std::optional<std::string>(kDeveloperDiskImage)) {
      fail(reply, "InternalError", -3, "Invalid value for PersonalizedImageType.");
      return After::hang_up;
    }
    // The key has two meanings here: in the request it holds the image's digest, in the reply the
    // ticket.
    auto digest = data_value(request.item("ImageSignature"));
    if (!digest || digest->empty()) {
      fail(reply, "InternalError", -3, "Invalid value for ImageSignature.");
      return After::hang_up;
    }
    auto ticket = device_.manifest_for(*digest);
    if (!ticket) {
      fail(reply, "InternalError", -2, "Failed to copy personalization manifest.");
      return After::hang_up;
    }
    reply.set_data("ImageSignature", *ticket);
    reply.set_string("Status", kSuccess);
    return After::next;
  }

  void lookup_image(const Plist& request, Plist& reply) {
    auto type = request.get_string("ImageType");
    if (!type) {
      reply.set_string("Error", "MissingImageType");
      return;
    }
    Plist signatures = Plist::array();
    auto image = device_.mounted_image();
    // With no image mounted, or one of another type, the client gets an empty list and "Complete",
    // not an error.
    if (image && image->image_type == *type) {
      signatures.append(plist_new_data(image->signature.data(), image->signature.size()));
    }
    reply.set("ImageSignature", std::move(signatures));
    reply.set_string("Status", "Complete");
  }

  void copy_devices(Plist& reply) {
    Plist entries = Plist::array();
    if (auto image = device_.mounted_image()) {
      Plist entry = Plist::dict();
      entry.set_string("DiskImageType", image->image_type);
      entry.set_data("ImageSignature", image->signature);
      entry.set_string("MountPath", mount_path_of(image->image_type));
      entries.append(std::move(entry));
    }
    reply.set("EntryList", std::move(entries));
    reply.set_string("Status", "Complete");
  }

  After receive_bytes(const Plist& request, Plist& reply) {
    auto type = request.get_string("ImageType");
    auto size = request.get_uint("ImageSize");
    if (!type) {
      reply.set_string("Error", "MissingImageType");
      return After::next;
    }
    // All refusals come before the acknowledgement, because the client's raw image bytes follow it
    // and the stream could no longer be read as plists.
    if (!size || *size == 0 || *size > kMaxImageSize) {
      reply.set_string("Error", "InvalidImageSize");
      return After::next;
    }
    if (locked()) {
      reply.set_string("Error", "DeviceLocked");
      return After::next;
    }
    Plist ack = Plist::dict();
    ack.set_string("Status", "ReceiveBytesAck");
    // Sent from here because run() writes only the final reply; a successful upload thus yields
    // two messages.
    if (!write_plist_message(context_.stream(), ack)) return After::gone;

    ImageDigests digests(key_);
    std::vector<char> buffer(static_cast<std::size_t>(std::min<uint64_t>(*size, kUploadChunk)));
    // Only the digests see the bytes, so memory use stays at one chunk whatever the image size. An
    // upload of 2621440 bytes is read as 1048576, 1048576 and 524288.
    for (uint64_t left = *size; left > 0;) {
      auto chunk = static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!context_.stream().read_exact(buffer.data(), chunk)) return After::gone;
      digests.update(buffer.data(), chunk);
      left -= chunk;
    }
    // Set only once the whole image has arrived; a second upload replaces the first.
    staged_ = StagedImage{*type, *size, digests.finish()};
    reply.set_string("Status", "Complete");
    return After::next;
  }

  void mount_image(const Plist& request, Plist& reply) {
    // The checks run from the device's state to the request's contents, and the first that fails
    // decides the error the client sees. A refusal leaves the staged image in place, so the client
    // can try again without another upload.
    if (locked()) {
      reply.set_string("Error", "DeviceLocked");
      return;
    }
    auto type = request.get_string("ImageType");
    if (!type) {
      reply.set_string("Error", "MissingImageType");
      return;
    }
    DeviceConfig config = device_.config();
    // True only when the mode is known and off; a device without the setting passes.
    if (config.developer_mode == false) {
      mount_failed(reply, -2, "Developer mode is not enabled.");
      return;
    }
    if (auto mounted = device_.mounted_image()) {
      mount_failed(reply, -3,
                   "A disk image of type " + mounted->image_type + " is already mounted at " +
                       mount_path_of(mounted->image_type) + ".");
      return;
    }
    if (*type != expected_image_type(config)) {
      mount_failed(reply, -2, "Disk images of type " + *type + " cannot be mounted on this device.");
      return;
    }
    // This also guards the uses of `staged_` below, including those in
    // personalized_image_accepted().
    if (!staged_ || staged_->image_type != *type) {
      mount_failed(reply, -2, "No disk image of type " + *type + " has been received.");
      return;
    }
    auto signature = request.get_data("ImageSignature");
    if (!signature || signature->empty()) {
      mount_failed(reply, -2, "The disk image has no signature.");
      return;
    }
    if (*type == kDeveloper) {
      if (*signature != staged_->digests.signature) {
        mount_failed(reply, -2, "Failed to verify the signature of the disk image.");
        return;
      }
    } else if (!personalized_image_accepted(config, request, *signature, reply)) {
      return;
    }
    // Another connection may have mounted an image since the check above, so the device's own
    // answer decides.
    if (!device_.mount_image({*type, *signature})) {
      mount_failed(reply, -3, "A disk image of type " + *type + " is already mounted at " + mount_path_of(*type) + ".");
      return;
    }
    // Kept only after the mount succeeded, under the digest by which QueryPersonalizationManifest
    // looks it up. It has to come before the reset, which discards that digest.
    if (*type == kPersonalized) device_.keep_manifest(staged_->digests.sha384, *signature);
    // Each upload serves one mount; mounting again after an unmount needs a new ReceiveBytes.
    staged_.reset();
    reply.set_string("Status", "Complete");
  }

  // The ticket was issued under the device's signing key for this device, its current
  // nonce, the received image and the trust cache given.
  bool personalized_image_accepted(const DeviceConfig& config, const Plist& request, const std::string& signature,
                                   Plist& reply) {
    // Every refusal below writes its error into the reply, so the caller only has to return. The
    // caller must have checked that an image is staged.
    auto trust_cache = request.get_data("ImageTrustCache");
    if (!trust_cache) {
      mount_failed(reply, -2, "A personalized disk image needs a trust cache.");
      return false;
    }
    if (!is_trust_cache(*trust_cache)) {
      mount_failed(reply, -2, "The trust cache is not valid.");
      return false;
    }
    auto ticket = decode_ticket(signature, key_);
    if (!ticket) {
      mount_failed(reply, -2, "Failed to verify the personalization manifest.");
      return false;
    }
    if (ticket->ecid != ecid_of(config) || ticket->chip_id != chip_id_of(config) ||
        ticket->board_id != board_id_of(config) || !ticket->production_mode || !ticket->security_mode ||
        ticket->ap_identifiers != ap_personalization_identifiers(chip_id_of(config))) {
      mount_failed(reply, -2, "The personalization manifest was not issued for this device.");
      return false;
    }
    // A ticket issued before RollPersonalizationNonce fails here once the nonce has changed.
    if (ticket->nonce != device_.personalization_nonce()) {
      mount_failed(reply, -2, "The personalization manifest does not match the device's current nonce.");
      return false;
    }
    auto image = ticket->digests.find(kPersonalizedImageEntry);
    // The ticket must list the image, so a missing entry is refused like a wrong digest.
    if (image == ticket->digests.end() || image->second != staged_->digests.sha384) {
      mount_failed(reply, -2, "The personalization manifest does not cover the received disk image.");
      return false;
    }
    auto cache = ticket->digests.find(kTrustCacheEntry);
    // The trust cache entry is optional: a ticket without one passes, but a listed digest has to
    // match.
    if (cache != ticket->digests.end() && cache->second != sha384(*trust_cache)) {
      mount_failed(reply, -2, "The personalization manifest does not cover the trust cache.");
      return false;
    }
    return true;
  }

  void unmount_image(const Plist& request, Plist& reply) {
    auto path = request.get_string("MountPath");
    if (!path) {
      reply.set_string("Error", "MissingMountPath");
      return;
    }
    auto image = device_.mounted_image();
    // The path must be the one the mounted type uses: "/Developer" is refused while a personalized
    // image is mounted at "/System/Developer".
    if (!image || mount_path_of(image->image_type) != *path) {
      fail(reply, "InternalError", -2, "There is no matching entry in the device map for " + *path + ".");
      return;
    }
    device_.unmount_image();
    reply.set_string("Status", "Complete");
  }

  ServiceContext& context_;
  Device& device_;
  const std::string& key_;
  std::optional<StagedImage> staged_;
};

}  // namespace

ServiceDefinition mobile_image_mounter_service(std::string signing_key) {
  ServiceDefinition definition;
  definition.name = "com.apple.mobile.mobile_image_mounter";
  definition.tls = ServiceTls::none;
  // The lambda owns the key and the connection object only refers to it, which holds because run()
  // finishes within the call. Each client gets a new object and so starts with nothing staged.
  definition.handler = [key = std::move(signing_key)](ServiceContext& context) {
    MounterConnection(context, key).run();
  };
  return definition;
}

}  // namespace fake_iphone
