#pragma once
// Which way a device's simulated location goes, by its iOS version: the version text's
// major number, and the rule DeviceServices::open_location_simulation follows.
#include <string>

namespace velorin::ios {

// The major version of a ProductVersion text: the text before the first "." read as an
// integer; 15 when it is not one (so an unreadable version takes the older route first).
int major_ios_version(const std::string& version);

// The version text assumed for a device that reports none.
inline constexpr const char* unknown_ios_version = "15.0";

// The first major version whose location simulation goes through the tunnel.
inline constexpr int first_tunnel_ios_version = 17;

}  // namespace velorin::ios
