#pragma once
// Which way a device's simulated location goes, by its iOS version: the version text's
// major number, and the rule DeviceServices::open_location_simulation follows.
#include <string>

namespace velorin::ios {

// The major version of a ProductVersion text: the text before the first "." read as an
// integer; 15 when it is not one (so an unreadable version takes the older route first).
int major_ios_version(const std::string& version);

// The minor version: the number after the first "."; 0 when there is none or it is not a
// number.
int minor_ios_version(const std::string& version);

// The version text assumed for a device that reports none.
inline constexpr const char* unknown_ios_version = "15.0";

// The first major version whose location simulation goes through the tunnel.
inline constexpr int first_tunnel_ios_version = 17;

// iOS 17.0 to 17.3.x offer no CoreDeviceProxy (it came with 17.4), so the tunnel route
// cannot be opened over lockdown on them.
bool lacks_core_device_proxy(const std::string& version);

// What open_location_simulation throws (code unsupported) for such a device.
inline constexpr const char* unsupported_ios17_text =
    "Location simulation on iOS 17.0 to 17.3 is not supported. Update the iPhone to iOS 17.4 or later.";

}  // namespace velorin::ios
