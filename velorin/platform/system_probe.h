#pragma once
// The running system's probe and browser opener (the interfaces are the core's).
#include <memory>

#include "velorin/core/companion/system_probe.h"

namespace velorin::platform {

// The running system's probe.
std::shared_ptr<SystemProbe> system_probe();

// The opener in use: the desktop's default browser unless one was set.
std::shared_ptr<UrlOpener> system_url_opener();
// Replaces the opener for the whole process (tests); null brings back the default.
void set_system_url_opener(std::shared_ptr<UrlOpener> opener);

}  // namespace velorin::platform
