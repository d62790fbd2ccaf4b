#pragma once
// Stands in for the device manager as the owner of the active device, for engine tests
// without one: it holds the choice, and select() tells the engine of the change as the
// manager does.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velorin/core/devices/device_selection.h"
#include "velorin/core/movement/location_engine.h"

namespace velorin::tests {

class SelectedDevice final : public DeviceSelection {
 public:
  std::optional<std::string> active_device_id() const override {
    std::lock_guard lock(mutex_);
    return id_;
  }
  // The selected device counts as the one plugged in.
  std::vector<std::string> attached_device_ids() const override {
    std::lock_guard lock(mutex_);
    return id_ ? std::vector<std::string>{*id_} : std::vector<std::string>{};
  }
  void select(LocationEngine& engine, const std::optional<std::string>& id) {
    {
      std::lock_guard lock(mutex_);
      id_ = id;
    }
    engine.set_active_device(id);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace velorin::tests
