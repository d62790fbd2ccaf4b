#pragma once
// How ready a phone is to take a simulated location, and what the user can do about it: the
// state the device card shows, one plain sentence with the fix, and the device layer's own
// words kept apart as details (the log and the card's "Details" line, never the message).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "velorin/base/json.h"
#include "velorin/core/devices/developer_images.h"
#include "velorin/ios/device_error.h"

namespace velorin {

struct DeviceReadiness {
  // "connecting", "not_trusted", "locked", "developer_mode_off", "image_missing",
  // "mounting", "ready", "delivering", "not_answering", "failed", "unplugged",
  // "available" (plugged in, not chosen) or "restoring".
  std::string state;
  std::string message;  // what it means and what to do, in plain words
  std::string detail;   // the failure's own text, for the details line; empty when none
  // While mounting: bytes of the image sent (or fetched) and its size.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// {"state", "message", "detail"} (detail null when there is none) and, while mounting,
// "progress_percent".
json device_readiness_json(const DeviceReadiness& readiness);

// The state a failed set-up or read leaves the phone in, by the failure's code.
DeviceReadiness readiness_after(const ios::DeviceError& error);
DeviceReadiness ready_readiness();
DeviceReadiness delivering_readiness();
DeviceReadiness connecting_readiness();
DeviceReadiness unplugged_readiness();
DeviceReadiness available_readiness();
DeviceReadiness developer_mode_off_readiness();
// A mount under way: fetching the image first, or sending it to the phone.
DeviceReadiness mounting_readiness(const MountProgress& progress);

}  // namespace velorin
