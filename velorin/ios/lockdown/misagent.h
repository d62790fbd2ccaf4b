#pragma once
// com.apple.misagent, the provisioning-profile agent: copies every installed
// provisioning profile. Blocking; any thread.
#include <string>
#include <vector>

#include "velorin/ios/lockdown/device_connection.h"
#include "velorin/ios/plist_channel.h"

namespace velorin::ios {

inline constexpr const char* kMisagentService = "com.apple.misagent";

// Connects to the agent that a lockdown session has started and copies all profiles:
// each one the signed file as the device stores it, in the device's order. Throws
// DeviceError with the agent's status when it refuses.
std::vector<std::string> misagent_copy_all(const DeviceHandle& device, const ServiceEndpoint& service);

// The same conversation over a channel already connected to the agent.
std::vector<std::string> misagent_copy_all(PlistChannel& agent);

}  // namespace velorin::ios
