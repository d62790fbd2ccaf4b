#pragma once
// Which device receives the simulated positions. The device manager owns that choice;
// the engine asks it here instead of keeping a copy. Any thread.
#include <optional>
#include <string>
#include <vector>

namespace velorin {

class DeviceSelection {
 public:
  virtual ~DeviceSelection() = default;
  // The UDID of the active device, or nullopt when none is (preview).
  virtual std::optional<std::string> active_device_id() const = 0;
  // The UDIDs of every device the last listing found plugged in.
  virtual std::vector<std::string> attached_device_ids() const = 0;
};

}  // namespace velorin
