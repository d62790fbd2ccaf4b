#pragma once
// What one phone is, as the device card shows it: its readiness (a state with one plain
// sentence that says what to do, and the device layer's own words kept apart as details),
// the last position that went to it and how that went, and how a restore of its real
// location ended.
#include <cstdint>
#include <optional>
#include <string>

#include "velorin/base/point.h"
#include "velorin/core/devices/device_readiness.h"

namespace velorin {

// One position's way to one phone.
struct Delivery {
  enum class Outcome {
    delivered,  // the phone acknowledged it (the developer tools channel from iOS 17)
    sent,       // the phone read it off a service that acknowledges nothing (before iOS 17)
    failed,     // it did not reach the phone: `reason` says why
  };
  Point position;
  std::uint64_t seq = 0;  // the engine's number of the position
  double at = 0.0;        // wall-clock seconds when the attempt ended
  Outcome outcome = Outcome::failed;
  std::string reason;  // the user's words; empty unless failed
  std::string detail;  // the device layer's text; empty unless failed
};

// "delivered", "sent" or "failed".
const char* delivery_outcome_name(Delivery::Outcome outcome);

// How a restore of one phone's real location ended.
struct ClearOutcome {
  bool cleared = false;
  std::string reason;  // the user's words when not cleared
  std::string detail;
};

// A feed's view of its phone.
struct FeedStatus {
  DeviceReadiness readiness;
  std::optional<Delivery> last_delivery;
  std::uint64_t newest_offered = 0;  // the newest position's number offered to the phone
  std::uint64_t settled = 0;         // the newest number whose attempt has ended, either way
  bool attached = true;
};

}  // namespace velorin
