// The values lockdownd answers GetValue with: the device's identity and state in
// the default domain, Developer Mode in com.apple.security.mac.amfi, and a few other
// domains clients read. Before a session only the values a device shows to any
// host are readable.
#pragma once

#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/plist.h"

#include <optional>
#include <string>
#include <variant>

namespace fake_iphone {

// The value, or the error text lockdownd answers ("MissingValue", "GetProhibited").
std::variant<Plist, std::string> lockdown_value(const DeviceConfig& config, bool in_session,
                                                const std::optional<std::string>& domain,
                                                const std::optional<std::string>& key);

}  // namespace fake_iphone
