#pragma once
// The commands round the device and the computer: listing and choosing the device, the
// configuration and version the page needs, the app settings, the companion app, the
// prerequisites and opening allowed links.
#include <optional>
#include <string>
#include <vector>

#include "velorin/base/json.h"

namespace velorin::api {

void register_device_commands();

namespace detail {

// Whether open_url may open this link, given the configured support page address.
bool link_allowed(const std::string& url, const std::string& support_url);

// A version text's (major, minor, patch) for comparisons; (0, 0, 0) when any part is
// not a whole number.
std::vector<long long> version_tuple(const json& value);

}  // namespace detail

}  // namespace velorin::api
