/*
 * Answers lockdown value requests from a device's configuration. lockdown_value picks the domain:
 * the default one is rebuilt by default_domain on each call and cut down by public_part outside a
 * session, while named domains come from domain_values and need a session. It then returns the
 * whole dictionary or a copy of one item. Refusals and missing keys come back as the string
 * alternative of the variant, not as exceptions.
 */
#include "fakes/fake_iphone/lockdown_values.h"

#include "fakes/fake_iphone/certificates.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>

namespace fake_iphone {

namespace {

// Mixes in one byte at a time by XOR and multiplication, wrapping modulo 2^64. The result depends
// on the text alone, which std::hash does not promise between runs, so a udid keeps its serial
// number. unsigned char keeps bytes above 0x7f from being sign-extended.
uint64_t hash_of(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Another MAC address of the device, next to its Wi-Fi one.
std::string neighbour_address(const std::string& wifi, int offset) {
  unsigned bytes[6] = {};
  // Text that does not parse as six hexadecimal parts is returned unchanged.
  if (std::sscanf(wifi.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5]) != 6) {
    return wifi;
  }
  // The last byte wraps without a carry: ff plus 1 gives 00 and the fifth byte stays the same.
  bytes[5] = (bytes[5] + static_cast<unsigned>(offset)) & 0xff;
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

std::string serial_number_of(const DeviceConfig& config) {
  static const char alphabet[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  uint64_t hash = hash_of(config.udid + "serial");
  std::string serial = "F";
  for (int i = 0; i < 9; ++i) {
    serial.push_back(alphabet[hash % (sizeof alphabet - 1)]);
    hash /= (sizeof alphabet - 1);
  }
  return serial;
}

// Values any host may read, paired or not.
const std::set<std::string>& public_keys() {
  static const std::set<std::string> keys = {
      "ActivationState", "BuildVersion",     "DeviceClass",       "DeviceColor",   "DeviceName",
      "DevicePublicKey", "HardwareModel",    "HardwarePlatform",  "PasswordProtected", "ProductName",
      "ProductType",     "ProductVersion",   "ProtocolVersion",   "TelephonyCapability", "UniqueChipID",
      "UniqueDeviceID",  "WiFiAddress",
  };
  return keys;
}

Plist default_domain(const DeviceConfig& config) {
  std::string wifi = wifi_address_of(config);
  std::string device_class = device_class_of(config);
  auto now = std::chrono::system_clock::now().time_since_epoch();

  Plist values = Plist::dict();
  values.set_string("ActivationState", "Activated");
  values.set_bool("ActivationStateAcknowledged", true);
  values.set_string("BasebandVersion", "2.00.00");
  values.set_string("BluetoothAddress", neighbour_address(wifi, 1));
  values.set_uint("BoardId", board_id_of(config));
  values.set_string("BuildVersion", build_version_of(config));
  values.set_string("CPUArchitecture", "arm64e");
  values.set_uint("ChipID", chip_id_of(config));
  values.set_string("DeviceClass", device_class);
  values.set_string("DeviceColor", "1");
  values.set_string("DeviceName", config.name);
  values.set_data("DevicePublicKey", device_public_key_pem());
  values.set_string("EthernetAddress", neighbour_address(wifi, 2));
  values.set_string("FirmwareVersion", "iBoot-8422.142.2");
  values.set_string("HardwareModel", hardware_model_of(config));
  values.set_string("HardwarePlatform", "t8110");
  values.set_bool("HostAttached", true);
  values.set_string("ModelNumber", "MLPF3");
  values.set_string("PartitionType", "GUID_partition_scheme");
  values.set_bool("PasswordProtected", config.trust == TrustState::locked);
  values.set_string("ProductName", "iPhone OS");
  values.set_string("ProductType", config.product_type);
  values.set_string("ProductVersion", config.product_version);
  values.set_bool("ProductionSOC", true);
  values.set_string("ProtocolVersion", "2");
  values.set_string("RegionInfo", "LL/A");
  values.set_string("SerialNumber", serial_number_of(config));
  values.set_string("SIMStatus", "kCTSIMSupportSIMStatusReady");
  values.set_data("SoftwareBehavior", std::string(16, '\0'));
  Plist families = Plist::array();
  families.append(plist_new_uint(1));
  if (device_class == "iPad") families.append(plist_new_uint(2));
  values.set("SupportedDeviceFamilies", std::move(families));
  values.set_bool("TelephonyCapability", device_class == "iPhone");
  values.set_real("TimeIntervalSince1970", std::chrono::duration<double>(now).count());
  values.set_string("TimeZone", "Etc/UTC");
  values.set_real("TimeZoneOffsetFromUTC", 0.0);
  values.set_bool("TrustedHostAttached", true);
  values.set_uint("UniqueChipID", ecid_of(config));
  values.set_string("UniqueDeviceID", config.udid);
  values.set_bool("UseRaptorCerts", true);
  values.set_bool("Uses24HourClock", true);
  values.set_string("WiFiAddress", wifi);
  // Applied last, so a configured value replaces a built-in one of the same name. A new name is
  // visible only in a session unless public_keys lists it.
  if (config.extra_values.is_object()) {
    for (const auto& [key, value] : config.extra_values.items()) values.set(key, plist_from_json(value));
  }
  return values;
}

// Walks the public keys, not the dictionary, so a value added to default_domain stays hidden
// outside a session until its key is listed too. Listed keys that `all` lacks are left out.
Plist public_part(const Plist& all) {
  Plist values = Plist::dict();
  for (const auto& key : public_keys()) {
    if (plist_t item = all.item(key)) values.set(key, plist_copy(item));
  }
  return values;
}

// An unknown domain gives an empty dictionary, not an error; when a key was asked for,
// lockdown_value turns that into MissingValue.
Plist domain_values(const DeviceConfig& config, const std::string& domain) {
  Plist values = Plist::dict();
  if (domain == "com.apple.security.mac.amfi") {
    // Without a configured developer_mode the key is absent, so asking for it yields MissingValue
    // and not false.
    if (config.developer_mode) values.set_bool("DeveloperModeStatus", *config.developer_mode);
  } else if (domain == "com.apple.mobile.battery") {
    values.set_uint("BatteryCurrentCapacity", 87);
    values.set_bool("BatteryIsCharging", true);
    values.set_bool("ExternalChargeCapable", true);
    values.set_bool("ExternalConnected", true);
    values.set_bool("FullyCharged", false);
    values.set_bool("HasBattery", true);
  } else if (domain == "com.apple.disk_usage") {
    values.set_uint("TotalDiskCapacity", 128000000000ull);
    values.set_uint("TotalDataCapacity", 110000000000ull);
    values.set_uint("TotalDataAvailable", 52000000000ull);
  } else if (domain == "com.apple.mobile.wireless_lockdown") {
    values.set_bool("EnableWifiConnections", true);
  } else if (domain == "com.apple.international") {
    values.set_string("Language", "en");
    values.set_string("Locale", "en_US");
  }
  return values;
}

}  // namespace

std::variant<Plist, std::string> lockdown_value(const DeviceConfig& config, bool in_session,
                                                const std::optional<std::string>& domain,
                                                const std::optional<std::string>& key) {
  Plist values;
  if (!domain || domain->empty()) {
    Plist all = default_domain(config);
    // Outside a session a key that exists but is not public is prohibited, while one that does not
    // exist goes on and ends as MissingValue; SerialNumber gives GetProhibited. The test needs the
    // full dictionary, so it comes before public_part narrows it.
    if (!in_session && key && all.item(*key) && !public_keys().count(*key)) return std::string("GetProhibited");
    values = in_session ? std::move(all) : public_part(all);
  } else {
    // Refused before the domain is looked at, so known and unknown names get the same answer.
    if (!in_session) return std::string("GetProhibited");
    values = domain_values(config, *domain);
  }
  if (!key || key->empty()) return values;
  plist_t item = values.item(*key);
  if (!item) return std::string("MissingValue");
  // The copy gives the result a node of its own, independent of the local dictionary that is
  // destroyed on return.
  return Plist(plist_copy(item));
}

}  // namespace fake_iphone
