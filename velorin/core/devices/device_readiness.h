#pragma once
// How ready the active device is to take a simulated location, and what the user can do
// about it: the state the page shows on the device card, with its sentence.
#include <cstdint>
#include <optional>
#include <string>

#include "velorin/ios/device_error.h"

namespace velorin {

struct DeviceReadiness {
  // "ready", "locked", "not_trusted", "developer_mode_off", "image_missing", "mounting",
  // "not_answering" or "tunnel_failed".
  std::string state;
  std::string message;  // what to do, or the failure's own sentence
  // While mounting: bytes of the image sent and its size.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// The state a failed set-up leaves the device in, by the failure's code.
DeviceReadiness readiness_after(const ios::DeviceError& error);
DeviceReadiness ready_readiness();

}  // namespace velorin
