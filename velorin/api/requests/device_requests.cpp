#include "velorin/api/requests/device_requests.h"

namespace velorin::api {

SelectDeviceRequest parse_select_device_request(const json& body) { return {to_text(field(body, "device_id"))}; }

AppSettingsRequest parse_app_settings_request(const json& body) {
  AppSettingsRequest request;
  if (body.contains("hardware_acceleration")) request.hardware_acceleration = flag(body, "hardware_acceleration");
  return request;
}

ImageFolderRequest parse_image_folder_request(const json& body) { return {to_text(field(body, "folder"))}; }

OpenDownloadRequest parse_open_download_request(const json& body) { return {to_text(field(body, "target"))}; }

OpenUrlRequest parse_open_url_request(const json& body) { return {to_text(field(body, "url"))}; }

}  // namespace velorin::api
