#include "velorin/api/image_commands.h"

#include <algorithm>
#include <filesystem>
#include <variant>

#include "velorin/api/bridge.h"
#include "velorin/api/command_error.h"
#include "velorin/api/context.h"
#include "velorin/api/requests/device_requests.h"
#include "velorin/base/json_values.h"
#include "velorin/ios/developer_image_folder.h"

namespace velorin::api {
namespace {

constexpr const char* kConnectFirst = "Connect your iPhone with a USB cable first.";
constexpr const char* kFolderDialogTitle = "Folder with the developer disk images";

const std::vector<std::string> kDeveloperModeSteps = {
    "On the iPhone, open Settings > Privacy & Security > Developer Mode.",
    "Turn Developer Mode on and tap Restart.",
    "After the restart, unlock the iPhone and tap Turn On.",
};

std::string active_device_version(Context& backend) {
  auto device = backend.active_device();
  if (!device || !device->is_object()) return {};
  auto it = device->find("ios_version");
  return it != device->end() && it->is_string() ? it->get<std::string>() : std::string();
}

json images_listing(Context& backend) {
  DeveloperImages& images = backend.developer_images();
  const ios::DeveloperImageFolder contents = images.contents();
  json out = json::object();
  out["folder"] = images.folder().string();
  out["download_source"] = images.download_source();
  json versions = json::array();
  for (const auto& image : contents.signed_images) versions.push_back(image.version);
  out["developer_images"] = std::move(versions);
  out["personalized"] = contents.personalized.has_value();
  json fit = nullptr;
  const auto id = backend.devices().active_device_id();
  const std::string version = active_device_version(backend);
  if (id && !version.empty()) {
    fit = json::object();
    fit["device_id"] = *id;
    fit["ios_version"] = version;
    try {
      const ios::DeveloperImageChoice choice = ios::choose_developer_image(contents, version);
      fit["fits"] = true;
      fit["image"] = std::holds_alternative<ios::DeveloperDiskImage>(choice)
                         ? std::get<ios::DeveloperDiskImage>(choice).version
                         : std::string("personalized");
      fit["message"] = "";
    } catch (const ios::DeviceError& e) {
      fit["fits"] = false;
      fit["image"] = nullptr;
      fit["message"] = e.what();
    }
  }
  out["active_device"] = std::move(fit);
  return out;
}

json list_images(Api& api, const json&) { return images_listing(backend_of(api)); }

// Makes the folder the one images come from, and has every chosen phone checked afresh
// (its image may be there now). The listing with the folder's fit.
json use_image_folder(Context& backend, const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || !folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
    throw CommandError(400, "Choose an existing folder.");
  try {
    backend.developer_images().set_folder(folder);
  } catch (const std::exception& e) {
    throw CommandError(500, std::string("The folder could not be remembered: ") + e.what());
  }
  for (const std::string& id : backend.devices().chosen_device_ids()) backend.devices().poke(id);
  json listing = images_listing(backend);
  listing["chosen"] = true;
  return listing;
}

json choose_image_folder(Api& api, const json& body) {
  const ImageFolderRequest request = parse_image_folder_request(body);
  return use_image_folder(backend_of(api), std::filesystem::path(request.folder));
}

// The system's folder dialog; a cancelled dialog changes nothing.
json pick_image_folder(Api& api, const json&) {
  Context& backend = backend_of(api);
  desktop::Window* window = backend.window();
  if (!window) throw CommandError(400, "There is no window to choose a folder in: name the folder instead.");
  const std::optional<std::string> chosen = window->choose_folder_dialog(kFolderDialogTitle);
  if (!chosen || chosen->empty()) {
    json listing = images_listing(backend);
    listing["chosen"] = false;
    return listing;
  }
  return use_image_folder(backend, std::filesystem::path(*chosen));
}

// The phone the body names (it must be plugged in), else the first chosen one.
std::optional<std::string> target_device(Context& backend, const json& body) {
  const DeviceTargetRequest request = parse_device_target_request(body);
  if (!request.device_id) return backend.devices().active_device_id();
  const std::vector<std::string> attached = backend.devices().attached_device_ids();
  if (std::find(attached.begin(), attached.end(), *request.device_id) == attached.end())
    throw CommandError(404, "Device not found.");
  return request.device_id;
}

json mount_image(Api& api, const json& body) {
  Context& backend = backend_of(api);
  const auto id = target_device(backend, body);
  if (!id) throw CommandError(400, kConnectFirst);
  bool mounted = false;
  try {
    mounted = backend.developer_images().mount_on_device(*id);
  } catch (const ios::DeviceError& e) {
    throw CommandError(400, e.what(), json{{"reason", ios::device_error_code_name(e.code())}});
  }
  // The next send finds the device ready; until then it is no longer known to be missing
  // its image.
  backend.devices().poke(*id);
  return json{{"device_id", *id}, {"mounted", true}, {"already_mounted", !mounted}};
}

json reveal_developer_mode(Api& api, const json& body) {
  Context& backend = backend_of(api);
  const auto id = target_device(backend, body);
  if (!id) throw CommandError(400, kConnectFirst);
  try {
    backend.developer_images().reveal_developer_mode(*id);
  } catch (const ios::DeviceError& e) {
    throw CommandError(400, e.what(), json{{"reason", ios::device_error_code_name(e.code())}});
  }
  return json{{"revealed", true}, {"steps", kDeveloperModeSteps}};
}

}  // namespace

void register_image_commands() {
  route("GET", "/api/images", list_images);
  route("POST", "/api/images/folder", choose_image_folder);
  route("POST", "/api/images/pick_folder", pick_image_folder);
  route("POST", "/api/images/mount", mount_image);
  route("POST", "/api/devices/reveal_developer_mode", reveal_developer_mode);
}

}  // namespace velorin::api
