#include "velorin/api/device_commands.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "velorin/api/bridge.h"
#include "velorin/api/context.h"
#include "velorin/api/export_target.h"
#include "velorin/api/reply_values.h"
#include "velorin/api/status_json.h"
#include "velorin/api/requests/device_requests.h"
#include "velorin/base/app_settings.h"
#include "velorin/base/config.h"
#include "velorin/base/http_client.h"
#include "velorin/base/json_text.h"
#include "velorin/base/logging.h"
#include "velorin/base/utf8.h"
#include "velorin/base/version.h"
#include "velorin/base/web_url.h"
#include "velorin/core/companion/prerequisites.h"
#include "velorin/core/companion/sideload_manager.h"
#include "velorin/core/devices/device_manager.h"

namespace velorin::api {
namespace {

const log::Logger logger("velorin.api");

// Apple, Apple's content delivery, Sideloadly, SideStore, Microsoft, Microsoft's link
// redirects, a public code host, LocalDevVPN and our own web site.
constexpr std::array<const char*, 9> ALLOWED_LINK_HOSTS = {
    "apple.com",   "cdn-apple.com", "sideloadly.io", "sidestore.io",  "microsoft.com",
    "go.microsoft.com", "github.com", "localdevvpn.com", "velorin.app"};

constexpr const char* PAIRING_WARNING =
    "This file gives full access to your iPhone. Send it only to your own phone and delete the copy afterwards.";

json devices(Api& api, const json&) { return devices_json(backend_of(api).devices().view()); }

// The phones that receive the simulated location: one, several, or none. A phone that
// joins while a location is simulated takes it at once.
json select_device(Api& api, const json& body) {
  Context& backend = backend_of(api);
  const SelectDeviceRequest request = parse_select_device_request(body);
  if (!backend.devices().select_devices(request.device_ids)) throw CommandError(404, "Device not found.");
  const DevicesView view = backend.devices().view();
  json reply = json::object();
  reply["active_device_id"] = view.active_device_id ? json(*view.active_device_id) : json(nullptr);
  reply["chosen_device_ids"] = view.chosen;
  return reply;
}

// The configured support page address; empty when unset.
std::string support_url() { return string_field(config::CONFIG(), "support_url"); }

json client_config(Api&, const json&) {
  // The map's tiles follow the configuration too; the page's content policy is built from
  // the same value (app start-up), so the tiles the page is told to load are allowed.
  // While config.json cannot be read the page gets no tile address: the tiles wait, as
  // every web service does, until the file reads well or the problem is dismissed.
  const bool paused = config::status().services_paused();
  return json{{"maptiler_key", config::maptiler_key()},
              {"support_url", support_url()},
              {"map_tiles", paused ? std::string() : config::service_url("map_tiles")},
              {"map_tiles_attribution",
               paused ? std::string() : string_field(field(config::CONFIG(), "services"), "map_tiles_attribution")},
              {"services_paused", paused}};
}

std::optional<json> update_record() {
  std::string url = config::service_url("update_record");
  if (url.empty()) return std::nullopt;
  try {
    json record = http::get_json(url, http::user_agent(), std::chrono::milliseconds(5000));
    if (!record.is_object()) return std::nullopt;
    return record;
  } catch (const std::exception& e) {
    logger.debug("update record unavailable: {}", e.what());
    return std::nullopt;
  }
}

json app_version(Api&, const json&) {
  std::string download_page = config::service_url("download_page");
  json reply = json::object();
  reply["current"] = VERSION;
  reply["latest"] = nullptr;
  reply["update_available"] = false;
  reply["required"] = false;
  reply["download_url"] = download_page;
  reply["notes"] = "";
  auto record = update_record();
  if (!record) return reply;
  reply["latest"] = record->contains("latest") ? (*record)["latest"] : json(nullptr);
  if (flag(*record, "notes")) reply["notes"] = (*record)["notes"];
  if (flag(*record, "download_url")) reply["download_url"] = (*record)["download_url"];
  auto running = detail::version_tuple(json(VERSION));
  reply["update_available"] = detail::version_tuple(record->contains("latest") ? (*record)["latest"] : json("0")) > running;
  reply["required"] =
      detail::version_tuple(record->contains("min_supported") ? (*record)["min_supported"] : json("0")) > running;
  return reply;
}

json app_settings_get(Api&, const json&) { return app_settings::load(); }

json app_settings_set(Api&, const json& body) {
  AppSettingsRequest request = parse_app_settings_request(body);
  json changes = json::object();
  if (request.hardware_acceleration) changes["hardware_acceleration"] = *request.hardware_acceleration;
  return app_settings::save(changes);
}

std::optional<std::string> active_id(Context& backend) { return backend.devices().active_device_id(); }

json sideload_status(Api& api, const json&) {
  Context& backend = backend_of(api);
  json status = backend.sideload().get_status(active_id(backend));
  status["prerequisites"] = prerequisites::get_prerequisites_status(*backend.system_probe());
  auto device = backend.devices().get_active_device();
  status["active_device"] = device ? *device : json(nullptr);
  return status;
}

json sideload_refresh_expiry(Api& api, const json&) {
  Context& backend = backend_of(api);
  auto udid = active_id(backend);
  if (!udid) throw CommandError(400, "Connect your iPhone with a USB cable first.");
  backend.run(backend.sideload().read_installed_expiry(*udid), 20.0);
  return backend.sideload().get_status(udid);
}

json sideload_launch(Api& api, const json&) {
  Context& backend = backend_of(api);
  json result = backend.sideload().launch_sideloadly();
  if (result.value("success", false)) return json{{"success", true}, {"message", result.value("message", "")}};
  std::string error = string_field(result, "error");
  throw CommandError(400, error.empty() ? "Could not open Sideloadly." : error);
}

json sideload_export_pairing(Api& api, const json& body) {
  Context& backend = backend_of(api);
  // A command line without a path fails before the phone is asked; the window asks
  // where to save only once there is a file to save.
  std::optional<std::string> path;
  if (backend.exports_take_a_path()) path = export_target(api, body, "pairingFile.plist");
  auto udid = active_id(backend);
  if (!udid) throw CommandError(400, "Connect your iPhone with a USB cable, unlock it and tap Trust.");
  std::string bytes;
  try {
    bytes = backend.run(backend.sideload().build_pairing_file(*udid), 20.0);
  } catch (const PairingFileError& e) {
    throw CommandError(400, e.what());
  }
  if (!backend.exports_take_a_path()) path = export_target(api, body, "pairingFile.plist");
  if (!path) return cancelled_reply();
  SideloadManager::write_pairing_file(*path, bytes);
  return json{{"exported_path", *path}, {"warning", PAIRING_WARNING}};
}

json prerequisites_status(Api& api, const json&) {
  return prerequisites::get_prerequisites_status(*backend_of(api).system_probe());
}

json open_download(Api& api, const json& body) {
  OpenDownloadRequest request = parse_open_download_request(body);
  return json{{"opened", prerequisites::open_download_url(request.target, *backend_of(api).url_opener())}};
}

json open_url(Api& api, const json& body) {
  OpenUrlRequest request = parse_open_url_request(body);
  if (!detail::link_allowed(request.url, support_url())) throw CommandError(400, "That link isn't allowed.");
  if (!backend_of(api).url_opener()->open(request.url))
    throw CommandError(503, "The browser could not be started.", json{{"opened", false}});
  return json{{"opened", true}};
}

}  // namespace

namespace detail {

bool link_allowed(const std::string& url, const std::string& support_url) {
  if (url.rfind("https://", 0) != 0) return false;
  // The browser gets the text as it stands: it must be a URL the parser accepts whole,
  // without control characters that could cut it short on the way.
  std::optional<WebUrl> parsed = parse_web_url(url);
  if (!parsed || parsed->scheme != "https") return false;
  const std::string& host = parsed->host;
  for (const char* allowed : ALLOWED_LINK_HOSTS) {
    std::string a = allowed;
    if (host == a) return true;
    if (host.size() > a.size() && host.compare(host.size() - a.size(), a.size(), a) == 0 &&
        host[host.size() - a.size() - 1] == '.')
      return true;
  }
  // The support address allows its own links: the address itself, or it followed by a
  // path, query or fragment, never a longer host that merely starts with it.
  if (!support_url.empty() && url.rfind(support_url, 0) == 0) {
    if (url.size() == support_url.size() || support_url.back() == '/') return true;
    char next = url[support_url.size()];
    if (next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}

std::vector<long long> version_tuple(const json& value) {
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_number_float()) text = format_double(value.get<double>());
  else if (value.is_number()) text = value.dump();
  else return {0, 0, 0};
  std::vector<long long> parts;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.', start);
    std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    auto whole = to_whole(json(piece));
    if (!whole) return {0, 0, 0};
    parts.push_back(*whole);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace detail

void register_device_commands() {
  route("GET", "/api/devices", devices);
  route("POST", "/api/devices/select", select_device);
  route("GET", "/api/config/client", client_config);
  route("GET", "/api/app/version", app_version);
  route("GET", "/api/app/settings", app_settings_get);
  route("POST", "/api/app/settings", app_settings_set);
  route("GET", "/api/sideload/status", sideload_status);
  route("POST", "/api/sideload/refresh_expiry", sideload_refresh_expiry);
  route("POST", "/api/sideload/launch", sideload_launch);
  route("POST", "/api/sideload/export_pairing", sideload_export_pairing);
  route("GET", "/api/system/prerequisites", prerequisites_status);
  route("POST", "/api/system/open_download", open_download);
  route("POST", "/api/system/open_url", open_url);
}

}  // namespace velorin::api
