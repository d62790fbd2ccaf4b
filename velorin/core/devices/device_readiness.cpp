#include "velorin/core/devices/device_readiness.h"

namespace velorin {

DeviceReadiness ready_readiness() { return {"ready", "The iPhone takes simulated locations.", std::nullopt}; }

DeviceReadiness readiness_after(const ios::DeviceError& error) {
  using ios::DeviceErrorCode;
  switch (error.code()) {
    case DeviceErrorCode::locked: return {"locked", "Unlock the iPhone", std::nullopt};
    case DeviceErrorCode::not_trusted:
    case DeviceErrorCode::not_paired: return {"not_trusted", "Tap Trust on the iPhone", std::nullopt};
    case DeviceErrorCode::developer_mode_off:
      return {"developer_mode_off",
              "Turn on Developer Mode: Settings > Privacy & Security > Developer Mode, then restart the iPhone "
              "and confirm Turn On after it unlocks.",
              std::nullopt};
    case DeviceErrorCode::timeout:
      return {"not_answering", "Your iPhone did not answer. Unplug it, plug it back in and unlock it, then try again.",
              std::nullopt};
    case DeviceErrorCode::developer_unavailable:
    case DeviceErrorCode::image_missing:
    case DeviceErrorCode::no_image_fits:
    case DeviceErrorCode::image_refused:
    case DeviceErrorCode::signing_refused:
      return {"image_missing", error.what(), std::nullopt};
    default:
      // The failure's own words, after what the user can do about it.
      return {"tunnel_failed",
              std::string("Unplug the iPhone, plug it in again and unlock it, then try again. (") + error.what() + ")",
              std::nullopt};
  }
}

}  // namespace velorin
