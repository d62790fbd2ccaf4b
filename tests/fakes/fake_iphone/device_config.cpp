/*
 * Turns JSON into a DeviceConfig and computes from such a config the identity values that the fake
 * device reports. Parsing starts from the struct's defaults and overwrites one field for each key
 * found, so an omitted key keeps its default, while an unknown key or bad value throws
 * std::invalid_argument. The derived values are computed afresh from the config on each call and
 * nothing is cached, so a changed product type, version or UDID shows at the next call. Version
 * questions share one lenient number parser, model questions share one table, and the Wi-Fi
 * address and ECID share one hash of the UDID.
 */
#include "fakes/fake_iphone/device_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace fake_iphone {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Splits a dotted version into numbers and stops at the first character that is neither digit nor
// dot: "16.7.2" gives {16, 7, 2} and "17.0b3" gives {17, 0}. An empty text or one starting with a
// letter gives an empty list, so callers must check the size before indexing.
std::vector<int> version_parts(const std::string& version) {
  std::vector<int> parts;
  int value = 0;
  bool digits = false;
  for (char c : version) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      value = value * 10 + (c - '0');
      digits = true;
    } else if (c == '.') {
      // A dot with no digits before it still takes a place, so ".5" gives {0, 5} and later parts
      // keep their position.
      parts.push_back(digits ? value : 0);
      value = 0;
      digits = false;
    } else {
      break;
    }
  }
  // The last number has no dot after it, so it is added here; a trailing dot adds nothing, and
  // "17." gives {17}.
  if (digits) parts.push_back(value);
  return parts;
}

// Mixes each byte in by XOR and then multiplies, wrapping modulo 2^64. It is spelled out here
// because std::hash may give other values with another library, and the addresses and ids built on
// it must stay the same for a UDID.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::chrono::milliseconds milliseconds_from(const nlohmann::json& value, const char* what) {
  if (!value.is_number() || value.get<double>() < 0) {
    throw std::invalid_argument(std::string(what) + " must be a number of milliseconds, 0 or more");
  }
  return std::chrono::milliseconds(static_cast<int64_t>(value.get<double>()));
}

std::string string_from(const nlohmann::json& value, const char* what) {
  if (!value.is_string()) throw std::invalid_argument(std::string(what) + " must be a string");
  return value.get<std::string>();
}

// Binary mode and stream buffer iterators keep each byte as it is, whitespace included, which a
// signed file needs. An empty file gives an empty string; only a file that cannot be opened
// throws.
std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read provisioning profile " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

const char* connection_type_name(ConnectionType type) {
  return type == ConnectionType::network ? "Network" : "USB";
}

// Returns nullopt for an unknown name rather than throwing, so the caller words the error. "wifi"
// is accepted as input only; connection_type_name writes "Network" for it.
std::optional<ConnectionType> parse_connection_type(const std::string& text) {
  std::string name = lower(text);
  if (name == "usb") return ConnectionType::usb;
  if (name == "network" || name == "wifi") return ConnectionType::network;
  return std::nullopt;
}

const char* trust_state_name(TrustState state) {
  switch (state) {
    case TrustState::trusted:
      return "trusted";
    case TrustState::locked:
      return "locked";
    case TrustState::untrusted:
      return "untrusted";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "trusted";
}

std::optional<TrustState> parse_trust_state(const std::string& text) {
  std::string name = lower(text);
  if (name == "trusted") return TrustState::trusted;
  if (name == "locked") return TrustState::locked;
  // The aliases work one way: "unpaired" is read as untrusted, and trust_state_name writes it back
  // as "untrusted".
  if (name == "untrusted" || name == "not-trusted" || name == "unpaired") return TrustState::untrusted;
  return std::nullopt;
}

int ios_major_version(const DeviceConfig& config) {
  auto parts = version_parts(config.product_version);
  return parts.empty() ? 0 : parts[0];
}

// Compares numbers, not text, so 16.10 counts as later than 16.4. The minor version matters only
// when the majors are equal: 17.0 passes a test for 16.4 because 17 > 16. A missing minor is 0,
// and the patch number is ignored.
bool ios_version_at_least(const DeviceConfig& config, int major, int minor) {
  auto parts = version_parts(config.product_version);
  int have_major = parts.empty() ? 0 : parts[0];
  int have_minor = parts.size() > 1 ? parts[1] : 0;
  return have_major != major ? have_major > major : have_minor >= minor;
}

// An explicit build_version wins, then an exact match in the table, then a computed build. The
// match is on the whole text, so "17.4" gives "21E219" while "17.4.0" misses the table and gives
// "21E100".
std::string build_version_of(const DeviceConfig& config) {
  if (!config.build_version.empty()) return config.build_version;
  static const std::pair<const char*, const char*> known[] = {
      {"15.8", "19H370"}, {"16.0", "20A362"}, {"16.7.2", "20H115"}, {"17.0", "21A329"}, {"17.4", "21E219"},
      {"17.5.1", "21F90"}, {"18.0", "22A3354"}, {"26.0", "23A341"}, {"26.1", "23B85"},  {"26.2", "23C55"},
  };
  for (const auto& [version, build] : known) {
    if (config.product_version == version) return build;
  }
  // The build's number counts Apple's yearly releases: 20 for iOS 16 up to 22 for iOS
  // 18, then 23 for iOS 26 (the versions skip from 18 to 26).
  auto parts = version_parts(config.product_version);
  // A version without a leading number is treated as 16.0, which gives "20A100".
  int major = parts.empty() ? 16 : parts[0];
  // The cap at 25 keeps the letter within 'A' to 'Z'.
  int minor = parts.size() > 1 ? std::min(parts[1], 25) : 0;
  int patch = parts.size() > 2 ? parts[2] : 0;
  char build[32];
  // For 18.3.1 this gives 18 + 4 = 22, 'A' + 3 = 'D' and 100 + 1 = 101, so "22D101"; for 26.3 it
  // gives 26 - 3 = 23, so "23D100".
  std::snprintf(build, sizeof build, "%d%c%d", major >= 26 ? major - 3 : major + 4, static_cast<char>('A' + minor),
                100 + patch);
  return build;
}

std::string device_class_of(const DeviceConfig& config) {
  for (const char* family : {"iPhone", "iPad", "iPod", "Watch", "AppleTV"}) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "iPhone14,5" gives "iPhone".
    if (config.product_type.rfind(family, 0) == 0) return family;
  }
  return "iPhone";
}

namespace {

// A model as the fake knows it: its hardware model and the chip and board its images
// are personalized for.
struct Model {
  const char* product_type;
  const char* hardware_model;
  uint64_t chip_id;
  uint64_t board_id;
};

// Used for models not in the table. The pair equals the iPhone15,3 row, so known_chips_and_boards
// has a duplicate to remove.
constexpr uint64_t kDefaultChipId = 0x8120;
constexpr uint64_t kDefaultBoardId = 0x0e;

constexpr Model kModels[] = {
    {"iPhone11,2", "D321AP", 0x8020, 0x0e}, {"iPhone12,1", "N104AP", 0x8030, 0x04},
    {"iPhone13,2", "D53gAP", 0x8101, 0x0c}, {"iPhone14,2", "D63AP", 0x8110, 0x0c},
    {"iPhone14,5", "D17AP", 0x8110, 0x0a},  {"iPhone15,2", "D73AP", 0x8120, 0x0c},
    {"iPhone15,3", "D74AP", 0x8120, 0x0e},  {"iPhone15,4", "D37AP", 0x8120, 0x08},
    {"iPhone15,5", "D38AP", 0x8120, 0x0a},  {"iPhone16,1", "D83AP", 0x8130, 0x04},
    {"iPhone16,2", "D84AP", 0x8130, 0x0c},  {"iPhone17,1", "D93AP", 0x8140, 0x0c},
    {"iPhone17,2", "D94AP", 0x8140, 0x0e},  {"iPhone17,3", "D47AP", 0x8140, 0x08},
    {"iPhone17,4", "D48AP", 0x8140, 0x0a},  {"iPhone17,5", "V59AP", 0x8140, 0x04},
    {"iPhone18,1", "V53AP", 0x8150, 0x0c},  {"iPhone18,2", "V54AP", 0x8150, 0x0e},
    {"iPhone18,3", "V57AP", 0x8150, 0x08},  {"iPhone18,4", "D23AP", 0x8150, 0x0a},
    {"iPhone18,5", "V159AP", 0x8150, 0x04}, {"iPad13,4", "J517AP", 0x8103, 0x08},
    {"iPad14,1", "J310AP", 0x8110, 0x10},
};

// Points into the constant table, so the result stays valid for the whole run. It is null for an
// unlisted product type, and each caller then supplies its own fallback.
const Model* model_of(const DeviceConfig& config) {
  for (const auto& model : kModels) {
    if (config.product_type == model.product_type) return &model;
  }
  return nullptr;
}

}  // namespace

std::string hardware_model_of(const DeviceConfig& config) {
  const Model* model = model_of(config);
  return model ? model->hardware_model : "J00AP";
}

unsigned usb_product_id_of(const DeviceConfig& config) {
  std::string family = device_class_of(config);
  if (family == "iPad") return 0x12ab;
  if (family == "iPod") return 0x12aa;
  return 0x12a8;
}

std::string wifi_address_of(const DeviceConfig& config) {
  uint64_t hash = fnv1a(config.udid);
  unsigned char bytes[6];
  // Takes the hash's lowest byte first, so the address is made of its low 48 bits, the same bits
  // ecid_of keeps.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(hash >> (8 * i));
  bytes[0] &= 0xfc;  // a unicast, globally administered address
  // Seventeen characters of address and the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

uint64_t chip_id_of(const DeviceConfig& config) {
  const Model* model = model_of(config);
  return model ? model->chip_id : kDefaultChipId;
}

uint64_t board_id_of(const DeviceConfig& config) {
  const Model* model = model_of(config);
  return model ? model->board_id : kDefaultBoardId;
}

std::vector<std::pair<uint64_t, uint64_t>> known_chips_and_boards() {
  std::vector<std::pair<uint64_t, uint64_t>> known = {{kDefaultChipId, kDefaultBoardId}};
  for (const auto& model : kModels) known.emplace_back(model.chip_id, model.board_id);
  // std::unique drops only neighbouring equals, so the list must be sorted first. Pairs sort by
  // chip and then by board.
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  return known;
}

std::map<std::string, uint64_t> ap_personalization_identifiers(uint64_t chip_id) {
  if (chip_id >= 0x8120) return {{"Ap,SikaFuse", 0}};
  return {};
}

// Keeps the low 48 bits. A change to the hash would change this id and the Wi-Fi address together.
uint64_t ecid_of(const DeviceConfig& config) { return fnv1a(config.udid) & 0xffffffffffffull; }

// Null gives the default faults, that is, none. The result is a complete set, not a patch: a fault
// that is not named goes back to its default.
Faults faults_from_json(const nlohmann::json& value) {
  Faults faults;
  if (value.is_null()) return faults;
  if (!value.is_object()) throw std::invalid_argument("faults must be an object");
  for (const auto& [key, item] : value.items()) {
    if (key == "refused_services") {
      if (item.is_array()) {
        // The list form gives every name the same error; the object form below lets each service
        // have its own.
        for (const auto& name : item) faults.refused_services[string_from(name, "a refused service")] = "InvalidService";
      } else if (item.is_object()) {
        for (const auto& [name, error] : item.items()) {
          faults.refused_services[name] = string_from(error, "a refused service's error");
        }
      } else {
        throw std::invalid_argument("refused_services must be a list of names or an object of name: error");
      }
    } else if (key == "drop_after_sets") {
      if (item.is_null()) continue;
      // The type check comes first so that get<int>() runs only on an integer. A float such as 2.0
      // is refused, and so is 0.
      if (!item.is_number_integer() || item.get<int>() < 1) {
        throw std::invalid_argument("drop_after_sets must be a whole number, 1 or more");
      }
      faults.drop_after_sets = item.get<int>();
    } else if (key == "drop_times") {
      // Negative numbers pass on purpose, since they mean that the drop repeats without end.
      if (!item.is_number_integer()) throw std::invalid_argument("drop_times must be a whole number");
      faults.drop_times = item.get<int>();
    } else if (key == "set_delay_ms") {
      faults.set_delay = milliseconds_from(item, "set_delay_ms");
    } else if (key == "start_service_delay_ms") {
      faults.start_service_delay = milliseconds_from(item, "start_service_delay_ms");
    } else {
      throw std::invalid_argument("unknown fault \"" + key + "\"");
    }
  }
  return faults;
}

DeviceConfig device_config_from_json(const nlohmann::json& value, const std::filesystem::path& base_dir) {
  if (!value.is_object()) throw std::invalid_argument("a device must be an object");
  DeviceConfig config;
  for (const auto& [key, item] : value.items()) {
    if (key == "udid") {
      config.udid = string_from(item, "udid");
    } else if (key == "name") {
      config.name = string_from(item, "name");
    } else if (key == "product_type") {
      config.product_type = string_from(item, "product_type");
    } else if (key == "product_version") {
      config.product_version = string_from(item, "product_version");
    } else if (key == "build_version") {
      config.build_version = string_from(item, "build_version");
    } else if (key == "trust") {
      auto trust = parse_trust_state(string_from(item, "trust"));
      if (!trust) throw std::invalid_argument("trust must be \"trusted\", \"locked\" or \"untrusted\"");
      config.trust = *trust;
    } else if (key == "trust_after_pairing_dialog") {
      if (!item.is_boolean()) throw std::invalid_argument("trust_after_pairing_dialog must be true or false");
      config.trust_after_pairing_dialog = item.get<bool>();
    } else if (key == "developer_mode") {
      if (item.is_null()) {
        // Null differs from leaving the key out here: the default is true, so only an explicit
        // null makes the value unreported.
        config.developer_mode = std::nullopt;
      } else if (item.is_boolean()) {
        config.developer_mode = item.get<bool>();
      } else {
        throw std::invalid_argument("developer_mode must be true, false or null");
      }
    } else if (key == "developer_image_mounted") {
      if (item.is_null()) {
        config.developer_image_mounted = std::nullopt;
      } else if (item.is_boolean()) {
        config.developer_image_mounted = item.get<bool>();
      } else {
        throw std::invalid_argument("developer_image_mounted must be true, false or null");
      }
    } else if (key == "connection") {
      auto type = parse_connection_type(string_from(item, "connection"));
      if (!type) throw std::invalid_argument("connection must be \"USB\" or \"Network\"");
      config.connection = *type;
    } else if (key == "network_address") {
      config.network_address = string_from(item, "network_address");
      in6_addr parsed{};
      if (!config.network_address.empty() && inet_pton(AF_INET6, config.network_address.c_str(), &parsed) != 1) {
        throw std::invalid_argument("network_address must be an IPv6 address, such as fe80::1c2d:3eff:fe4f:5a6b");
      }
    } else if (key == "provisioning_profiles") {
      if (!item.is_array()) throw std::invalid_argument("provisioning_profiles must be a list of file paths");
      for (const auto& path_value : item) {
        std::filesystem::path path = string_from(path_value, "a provisioning profile path");
        if (path.is_relative() && !base_dir.empty()) path = base_dir / path;
        // The profile is read while parsing, so a missing file fails here, and later edits to the
        // file do not reach the config.
        config.provisioning_profiles.push_back(read_whole_file(path));
      }
    } else if (key == "faults") {
      config.faults = faults_from_json(item);
    } else if (key == "extra_values") {
      if (!item.is_object()) throw std::invalid_argument("extra_values must be an object");
      config.extra_values = item;
    } else if (key == "service_settings") {
      if (!item.is_object()) throw std::invalid_argument("service_settings must be an object");
      config.service_settings = item;
    } else {
      throw std::invalid_argument("unknown device setting \"" + key + "\"");
    }
  }
  // Checked after the loop, so one test covers both a missing key and an empty string.
  if (config.udid.empty()) throw std::invalid_argument("a device needs a udid");
  return config;
}

}  // namespace fake_iphone
