/*
 * Copies the bodies of the device and computer commands into structs, mostly as plain text that is
 * not judged here. Only the choice of phones is validated and can be refused with a 400.
 */
#include "velorin/api/requests/device_requests.h"

#include "velorin/api/command_error.h"

namespace velorin::api {

SelectDeviceRequest parse_select_device_request(const json& body) {
  SelectDeviceRequest request;
  // The presence of "device_ids" decides, even when the list is empty; "device_id" is then
  // ignored.
  if (body.is_object() && body.contains("device_ids")) {
    const json& ids = body.at("device_ids");
    if (!ids.is_array()) throw CommandError(400, "\"device_ids\" must be a list of device ids.");
    for (const json& id : ids) {
      // One bad entry refuses the whole list, so no partial choice gets through.
      if (!id.is_string() || id.get<std::string>().empty())
        throw CommandError(400, "\"device_ids\" must be a list of device ids.");
      request.device_ids.push_back(id.get<std::string>());
    }
    return request;
  }
  const std::string id = to_text(field(body, "device_id"));
  if (id.empty()) throw CommandError(400, "Name the phone: \"device_id\", or \"device_ids\" for several.");
  request.device_ids.push_back(id);
  return request;
}

DeviceTargetRequest parse_device_target_request(const json& body) {
  const std::string id = to_text(field(body, "device_id"));
  // Leaves the id unset instead of "", so the caller can tell that no phone was named.
  if (id.empty()) return {};
  return {id};
}

AppSettingsRequest parse_app_settings_request(const json& body) {
  AppSettingsRequest request;
  // Set only when the key is there, which keeps "not mentioned" apart from "switched off".
  if (body.contains("hardware_acceleration")) request.hardware_acceleration = flag(body, "hardware_acceleration");
  return request;
}

ImageFolderRequest parse_image_folder_request(const json& body) { return {to_text(field(body, "folder"))}; }

OpenDownloadRequest parse_open_download_request(const json& body) { return {to_text(field(body, "target"))}; }

OpenUrlRequest parse_open_url_request(const json& body) { return {to_text(field(body, "url"))}; }

}  // namespace velorin::api
