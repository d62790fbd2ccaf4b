// What one fake device is: its identity, iOS version, trust state, Developer Mode,
// provisioning profiles, how it is connected, and the failures and delays to inject.
// Plain values; copy freely.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_iphone {

enum class ConnectionType { usb, network };

// usbmuxd's names: "USB" and "Network".
const char* connection_type_name(ConnectionType type);
std::optional<ConnectionType> parse_connection_type(const std::string& text);  // case-insensitive

enum class TrustState {
  trusted,    // paired with this host, unlocked: sessions start
  locked,     // paired with this host but passcode-locked: StartSession and Pair fail with "PasswordProtected"
  untrusted,  // not paired: Pair answers "PairingDialogResponsePending", StartSession "InvalidHostID"
};

const char* trust_state_name(TrustState state);  // "trusted", "locked", "untrusted"
std::optional<TrustState> parse_trust_state(const std::string& text);

struct Faults {
  // StartService of a listed service fails with the given lockdown error text
  // (for example "InvalidService" or "ServiceProhibited").
  std::map<std::string, std::string> refused_services;
  // After this many location sets (counted on the device from when the faults were
  // set, across connections), the device closes the connection that carried the
  // last of them. It does so `drop_times` times (a negative number: every time),
  // counting afresh after each drop.
  std::optional<int> drop_after_sets;
  int drop_times = 1;
  // How long each location set or clear takes on the device before it is applied
  // and journaled.
  std::chrono::milliseconds set_delay{0};
  // How long lockdownd takes to answer each StartService.
  std::chrono::milliseconds start_service_delay{0};
};

struct DeviceConfig {
  std::string udid;
  std::string name = "iPhone";
  std::string product_type = "iPhone14,5";
  std::string product_version = "16.7.2";
  std::string build_version;  // empty: derived from product_version
  TrustState trust = TrustState::trusted;
  // An untrusted device shows its pairing dialog on the first Pair request and the
  // user accepts it: the next Pair request succeeds and the device becomes trusted.
  bool trust_after_pairing_dialog = false;
  // The com.apple.security.mac.amfi DeveloperModeStatus value; nullopt: not reported.
  std::optional<bool> developer_mode = true;
  // Whether the developer disk image is mounted: before iOS 17 the simulate-location
  // service starts only then, from iOS 17 discovery lists the developer tools service
  // only then. At attach, nullopt takes the fake's default
  // (FakeIphoneOptions::developer_image_mounted); afterwards a mount through the image
  // mounter service sets it and a reboot clears it.
  std::optional<bool> developer_image_mounted;
  // Installed provisioning profiles, each the raw signed file (.mobileprovision).
  std::vector<std::string> provisioning_profiles;
  ConnectionType connection = ConnectionType::usb;
  // The address usbmuxd lists for the device over the network. Empty: a loopback
  // address of its own (127.x.y.z), where the fake also listens for clients that connect
  // straight to it, as libimobiledevice does. An IPv6 address (such as a phone's
  // link-local "fe80::1c2d:3eff:fe4f:5a6b") is listed as it is, with InterfaceIndex as
  // its scope, and nothing listens there: only usbmuxd's Connect reaches the device.
  std::string network_address;
  Faults faults;
  // Extra or replacing lockdown values of the default domain (a JSON object).
  nlohmann::json extra_values = nlohmann::json::object();
  // Per-device settings of services added with FakeIphone::register_service(),
  // under keys each such service documents (a JSON object; the fake ignores it).
  nlohmann::json service_settings = nlohmann::json::object();
};

// A mounted developer disk image, as the image mounter lists it.
struct MountedImage {
  std::string image_type;  // "Developer" (before iOS 17) or "Personalized"
  std::string signature;   // the image's signature, or the personalized image's ticket
};

// Derived identity values, as a real device of this kind reports them.
int ios_major_version(const DeviceConfig& config);
// Whether ProductVersion is major.minor or later.
bool ios_version_at_least(const DeviceConfig& config, int major, int minor);
std::string build_version_of(const DeviceConfig& config);
std::string device_class_of(const DeviceConfig& config);  // "iPhone", "iPad", "iPod", ...
std::string hardware_model_of(const DeviceConfig& config);
unsigned usb_product_id_of(const DeviceConfig& config);
// A stable fake Wi-Fi MAC address derived from the UDID ("aa:bb:...").
std::string wifi_address_of(const DeviceConfig& config);
// The identifiers a signing server personalizes images for: the chip and board
// (ChipID, BoardId) of the device's model (0x8120 and 0x0E for a model the fake does
// not know), the chip's unique id derived from the UDID (UniqueChipID, the ECID) and
// the security domain. Fake devices are production devices in secure mode.
uint64_t chip_id_of(const DeviceConfig& config);
uint64_t board_id_of(const DeviceConfig& config);
uint64_t ecid_of(const DeviceConfig& config);
inline constexpr uint64_t kSecurityDomain = 1;
// Every chip and board a fake device may have, in the order of the chip ids.
std::vector<std::pair<uint64_t, uint64_t>> known_chips_and_boards();
// The "Ap,*" personalization identifiers a device with this chip reports beside the
// others (chips from 0x8120 on report "Ap,SikaFuse"); a signing request for the chip
// must carry them.
std::map<std::string, uint64_t> ap_personalization_identifiers(uint64_t chip_id);

// JSON form of a device, as velorin-fake-iphone reads it from its configuration file:
// {"udid", "name", "product_type", "product_version", "build_version", "trust",
//  "trust_after_pairing_dialog", "developer_mode" (true/false/null),
//  "developer_image_mounted" (true/false/null), "connection"
//  ("USB"/"Network"), "network_address", "provisioning_profiles" (paths of .mobileprovision files,
//  relative ones taken from `base_dir`),
//  "faults": {"refused_services": {name: error} or [names], "drop_after_sets",
//  "drop_times", "set_delay_ms", "start_service_delay_ms"}, "extra_values": {...},
//  "service_settings": {...}}.
// Throws std::invalid_argument with a readable text on a bad value.
Faults faults_from_json(const nlohmann::json& value);
DeviceConfig device_config_from_json(const nlohmann::json& value, const std::filesystem::path& base_dir = {});

}  // namespace fake_iphone
