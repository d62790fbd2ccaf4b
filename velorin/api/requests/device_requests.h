#pragma once
// The bodies of the device and computer commands, each read once into its struct. Text
// values follow the text rule of base/json_values, so a missing one is "".
#include <optional>
#include <string>
#include <vector>

#include "velorin/api/request_values.h"

namespace velorin::api {

// POST /api/devices/select: one phone ("device_id") or the whole choice ("device_ids", a
// list of ids, empty for none). Throws CommandError 400 when neither is given, or when
// "device_ids" is not a list of texts.
struct SelectDeviceRequest {
  std::vector<std::string> device_ids;
};
SelectDeviceRequest parse_select_device_request(const json& body);

// POST /api/images/mount and /api/devices/reveal_developer_mode: the phone ("device_id");
// none named: the first chosen phone.
struct DeviceTargetRequest {
  std::optional<std::string> device_id;
};
DeviceTargetRequest parse_device_target_request(const json& body);

// POST /api/app/settings: the flag of each known setting the body names.
struct AppSettingsRequest {
  std::optional<bool> hardware_acceleration;
};
AppSettingsRequest parse_app_settings_request(const json& body);

// POST /api/system/open_download.
// POST /api/images/folder: the folder of developer disk images.
struct ImageFolderRequest {
  std::string folder;
};
ImageFolderRequest parse_image_folder_request(const json& body);

struct OpenDownloadRequest {
  std::string target;
};
OpenDownloadRequest parse_open_download_request(const json& body);

// POST /api/system/open_url.
struct OpenUrlRequest {
  std::string url;
};
OpenUrlRequest parse_open_url_request(const json& body);

}  // namespace velorin::api
