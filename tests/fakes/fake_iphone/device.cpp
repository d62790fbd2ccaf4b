/*
 * Keeps the state of one simulated device: configuration, trust and pairings, service ports, the
 * mounted image, the personalization nonce and the counters for dropped connections. Every method
 * takes the same mutex once and none calls another, so changes that belong together happen in one
 * step. Getters return copies, which callers can use without the lock but which may be out of date
 * by then.
 */
#include "fakes/fake_iphone/device.h"

#include "fakes/fake_iphone/certificates.h"
#include "fakes/fake_iphone/image_signing.h"

#include <utility>

namespace fake_iphone {

namespace {

constexpr std::size_t kNonceSize = 32;

}  // namespace

// udid_ must be declared ahead of config_, because it is copied from the argument before the move
// empties it.
Device::Device(DeviceConfig config) : udid_(config.udid), config_(std::move(config)) {
  drops_left_ = config_.faults.drop_times;
  nonce_ = random_bytes(kNonceSize);
}

DeviceConfig Device::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void Device::configure(const std::function<void(DeviceConfig&)>& change) {
  std::lock_guard lock(mutex_);
  Faults before = config_.faults;
  // Runs with the lock held, so the callback should work on the configuration it is given and not
  // call back into this Device.
  change(config_);
  config_.udid = udid_;  // the identity of a device does not change
  // Clearing the mounted flag also drops the image details, so a later mount through the
  // configuration does not bring the old image back.
  if (!config_.developer_image_mounted.value_or(false)) image_.reset();
  // Other edits keep the progress made: with a drop after 3 sets and 2 already counted, changing
  // only the delay still lets the next set drop. set_faults() starts afresh every time.
  if (config_.faults.drop_after_sets != before.drop_after_sets || config_.faults.drop_times != before.drop_times) {
    sets_since_armed_ = 0;
    drops_left_ = config_.faults.drop_times;
  }
}

void Device::set_faults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  config_.faults = faults;
  sets_since_armed_ = 0;
  drops_left_ = faults.drop_times;
}

TrustState Device::trust() const {
  std::lock_guard lock(mutex_);
  return config_.trust;
}

void Device::set_trust(TrustState state) {
  std::lock_guard lock(mutex_);
  config_.trust = state;
  if (state == TrustState::untrusted) {
    // Set only if there was a pairing to lose, and it stays set afterwards. forget_pairings() and
    // remove_pairing() do not touch it.
    forgot_a_host_ |= !pairings_.empty();
    pairings_.clear();
    // The next pair() has to go through the dialog again.
    pairing_dialog_shown_ = false;
  }
}

bool Device::forgot_a_host() const {
  std::lock_guard lock(mutex_);
  return forgot_a_host_;
}

// Stores the pairing whatever the trust state, unlike pair(), and replaces one with the same
// host_id.
void Device::add_pairing(Pairing pairing) {
  std::lock_guard lock(mutex_);
  std::string host_id = pairing.host_id;
  pairings_[host_id] = std::move(pairing);
}

std::optional<Pairing> Device::pairing(const std::string& host_id) const {
  std::lock_guard lock(mutex_);
  auto found = pairings_.find(host_id);
  if (found == pairings_.end()) return std::nullopt;
  return found->second;
}

bool Device::knows_host(const std::string& host_id) const {
  std::lock_guard lock(mutex_);
  return pairings_.count(host_id) > 0;
}

void Device::forget_pairings() {
  std::lock_guard lock(mutex_);
  pairings_.clear();
}

void Device::remove_pairing(const std::string& host_id) {
  std::lock_guard lock(mutex_);
  pairings_.erase(host_id);
}

// Returns an empty string on success, otherwise the error name. With trust_after_pairing_dialog
// set, an untrusted device answers the first call with the pending error, then becomes trusted and
// stores the pairing on the second. Without it, calls stay pending until set_trust() changes the
// state.
std::string Device::pair(const Pairing& pairing) {
  std::lock_guard lock(mutex_);
  switch (config_.trust) {
    case TrustState::locked:
      return "PasswordProtected";
    case TrustState::untrusted:
      if (!(config_.trust_after_pairing_dialog && pairing_dialog_shown_)) {
        // The device now shows "Trust This Computer?" and answers before the user does.
        pairing_dialog_shown_ = true;
        return "PairingDialogResponsePending";
      }
      config_.trust = TrustState::trusted;
      break;
    case TrustState::trusted:
      break;
  }
  pairings_[pairing.host_id] = pairing;
  return {};
}

std::variant<Pairing, std::string> Device::session_pairing(const std::string& host_id) const {
  std::lock_guard lock(mutex_);
  // Checked first, so a locked device gives this answer even to an unknown host. Untrusted has no
  // check here: set_trust() has cleared the pairings, and the lookup below fails.
  if (config_.trust == TrustState::locked) return std::string("PasswordProtected");
  if (host_id.empty()) return std::string("MissingHostID");
  auto found = pairings_.find(host_id);
  if (found == pairings_.end()) return std::string("InvalidHostID");
  return found->second;
}

void Device::add_service_port(uint16_t port, PendingService service) {
  std::lock_guard lock(mutex_);
  service_ports_[port] = std::move(service);
}

std::optional<PendingService> Device::take_service_port(uint16_t port) {
  std::lock_guard lock(mutex_);
  auto found = service_ports_.find(port);
  if (found == service_ports_.end()) return std::nullopt;
  PendingService service = std::move(found->second);
  // Found and removed under one lock, so a port serves one taker; a second call for it gets
  // nullopt.
  service_ports_.erase(found);
  return service;
}

bool Device::has_service_port(uint16_t port) const {
  std::lock_guard lock(mutex_);
  return service_ports_.count(port) > 0;
}

void Device::clear_service_ports() {
  std::lock_guard lock(mutex_);
  service_ports_.clear();
}

std::optional<MountedImage> Device::mounted_image() const {
  std::lock_guard lock(mutex_);
  if (!config_.developer_image_mounted.value_or(false)) return std::nullopt;
  if (image_) return image_;
  // Mounted before the fake knew the device (or set so by a test): an image of the
  // kind its iOS version takes, with a signature of its own.
  return MountedImage{ios_major_version(config_) >= 17 ? "Personalized" : "Developer",
                      developer_image_signature("mounted before attach", udid_)};
}

bool Device::mount_image(MountedImage image) {
  std::lock_guard lock(mutex_);
  // A second mount is refused and the first image kept.
  if (config_.developer_image_mounted.value_or(false)) return false;
  config_.developer_image_mounted = true;
  image_ = std::move(image);
  return true;
}

bool Device::unmount_image() {
  std::lock_guard lock(mutex_);
  bool was_mounted = config_.developer_image_mounted.value_or(false);
  config_.developer_image_mounted = false;
  image_.reset();
  return was_mounted;
}

std::string Device::personalization_nonce() const {
  std::lock_guard lock(mutex_);
  return nonce_;
}

void Device::roll_personalization_nonce() {
  std::lock_guard lock(mutex_);
  nonce_ = random_bytes(kNonceSize);
  // Manifests kept under the old nonce go in the same step, so manifest_for() cannot return one
  // beside the new nonce.
  manifests_.clear();
}

void Device::keep_manifest(const std::string& image_digest, std::string ticket) {
  std::lock_guard lock(mutex_);
  manifests_[image_digest] = std::move(ticket);
}

std::optional<std::string> Device::manifest_for(const std::string& image_digest) const {
  std::lock_guard lock(mutex_);
  auto found = manifests_.find(image_digest);
  if (found == manifests_.end()) return std::nullopt;
  return found->second;
}

void Device::reboot() {
  std::lock_guard lock(mutex_);
  // Trust, pairings and service ports are left as they are here.
  config_.developer_image_mounted = false;
  image_.reset();
  nonce_ = random_bytes(kNonceSize);
  manifests_.clear();
}

std::chrono::milliseconds Device::set_delay() const {
  std::lock_guard lock(mutex_);
  return config_.faults.set_delay;
}

// Called once per set; false means the connection is to be dropped. With drop_after_sets 3 and
// drop_times 2, sets 3 and 6 return false and all later ones true.
bool Device::count_set_keeps_connection() {
  std::lock_guard lock(mutex_);
  if (!config_.faults.drop_after_sets || drops_left_ == 0) return true;
  if (++sets_since_armed_ < *config_.faults.drop_after_sets) return true;
  sets_since_armed_ = 0;
  // A negative count is not lowered, so the drops go on without limit.
  if (drops_left_ > 0) --drops_left_;
  return false;
}

}  // namespace fake_iphone
