// The state of one fake device behind its configuration: the hosts it is paired
// with, its trust state, the service ports lockdownd has opened and the counting
// behind injected faults. Thread-safe; shared by every connection to the device.
#pragma once

#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace fake_iphone {

// A host the device is paired with, as the host sent it in its pair record.
struct Pairing {
  std::string host_id;
  std::string system_buid;
  std::string device_certificate;  // PEM; the device presents it in TLS
  std::string host_certificate;    // PEM
  std::string root_certificate;    // PEM
  std::string escrow_bag;
};

// A port lockdownd opened for a started service, waiting for its client.
struct PendingService {
  std::shared_ptr<const ServiceDefinition> definition;
  std::string host_id;  // the pairing of the session that started it (for its TLS)
};

class Device {
 public:
  explicit Device(DeviceConfig config);

  const std::string& udid() const { return udid_; }
  DeviceConfig config() const;
  void configure(const std::function<void(DeviceConfig&)>& change);
  void set_faults(const Faults& faults);  // and start counting sets afresh

  TrustState trust() const;
  // Untrusted: the device forgets every host it was paired with, for good (their
  // records stay stale); trusted: the user taps Trust, so the next Pair request is
  // accepted; locked: passcode-locked.
  void set_trust(TrustState state);
  // Whether the device has forgotten a host it was paired with: from then on only a
  // Pair request pairs it again.
  bool forgot_a_host() const;

  void add_pairing(Pairing pairing);
  std::optional<Pairing> pairing(const std::string& host_id) const;
  bool knows_host(const std::string& host_id) const;
  void forget_pairings();
  void remove_pairing(const std::string& host_id);

  // A Pair request: the pairing is added (empty result) or the error text lockdownd answers.
  std::string pair(const Pairing& pairing);
  // A StartSession request: the pairing to use, or the error text lockdownd answers.
  std::variant<Pairing, std::string> session_pairing(const std::string& host_id) const;

  void add_service_port(uint16_t port, PendingService service);
  // The service waiting on `port`, taken: each port serves one connection.
  std::optional<PendingService> take_service_port(uint16_t port);
  bool has_service_port(uint16_t port) const;
  void clear_service_ports();

  // The developer disk image (its mounted flag is config().developer_image_mounted).
  std::optional<MountedImage> mounted_image() const;
  // False when an image is mounted already.
  bool mount_image(MountedImage image);
  bool unmount_image();
  // The nonce personalized images are signed for; it changes at every boot.
  std::string personalization_nonce() const;
  void roll_personalization_nonce();
  // Tickets of personalized images mounted since the last boot, by the image's SHA-384.
  void keep_manifest(const std::string& image_digest, std::string ticket);
  std::optional<std::string> manifest_for(const std::string& image_digest) const;
  // What a reboot changes on the device: the image is gone, the nonce is new and the
  // kept tickets are forgotten.
  void reboot();

  std::chrono::milliseconds set_delay() const;
  // Counts one location set against the drop-after-N-sets fault; false when the
  // device now drops the connection that carried it.
  bool count_set_keeps_connection();

 private:
  const std::string udid_;
  mutable std::mutex mutex_;
  DeviceConfig config_;
  std::map<std::string, Pairing> pairings_;  // by HostID
  bool pairing_dialog_shown_ = false;
  bool forgot_a_host_ = false;
  std::map<uint16_t, PendingService> service_ports_;
  std::optional<MountedImage> image_;  // what was mounted, when the device knows
  std::string nonce_;
  std::map<std::string, std::string> manifests_;
  int sets_since_armed_ = 0;
  int drops_left_ = 0;
};

}  // namespace fake_iphone
