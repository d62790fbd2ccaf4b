#pragma once
// settings.json in the data folder: the small app settings. Only known keys are read,
// returned and written; unknown ones are dropped. Read afresh at every call.
#include <filesystem>

#include "velorin/base/json.h"

namespace velorin::app_settings {

// The known keys with their defaults, in order:
// {"hardware_acceleration": true, "developer_image_folder": ""}.
json DEFAULTS();

// Defaults overlaid with the file's values for known keys, as stored (not type-checked).
// A missing, unreadable or non-object file gives the defaults.
json load();
json load(const std::filesystem::path& file);

// Overlays the known keys of `changes` on the current settings, writes the file
// (indent 1, non-ASCII escaped, owner-only) under the file's lock and returns the new
// settings. Throws FileWriteError when the file cannot be written.
json save(const json& changes);
json save(const std::filesystem::path& file, const json& changes);

std::filesystem::path settings_file();

}  // namespace velorin::app_settings
