/*
 * Builds the DeviceReadiness values that describe a phone's state and turns them into JSON. The
 * fixed states come from small functions without input, a mount under way takes its numbers from
 * MountProgress, and a failure goes through readiness_after(), which picks state and message by
 * the error's code. Nothing here keeps state: each call returns a new value, which
 * device_readiness_json() can then write out.
 */
#include "velorin/core/devices/device_readiness.h"

namespace velorin {
json device_readiness_json(const DeviceReadiness& readiness) {
  json out = json::object();
  out["state"] = readiness.state;
  out["message"] = readiness.message;
  out["detail"] = readiness.detail.empty() ? json(nullptr) : json(readiness.detail);
  if (readiness.progress) {
    const auto [sent, total] = *readiness.progress;
    // Whole percent, rounded down: 5 of 8 bytes gives 500 / 8 = 62. A total of zero, when the size
    // is not known yet, gives 0 instead of a division by zero.
    out["progress_percent"] = total ? static_cast<int>(sent * 100 / total) : 0;
  }
  return out;
}

// The values fill DeviceReadiness in the order of its fields, here and in the functions below, so
// reordering the struct means changing them too.
DeviceReadiness ready_readiness() { return {"ready", "Ready to take simulated locations.", "", std::nullopt}; }

DeviceReadiness delivering_readiness() { return {"delivering", "Receiving the simulated location.", "", std::nullopt}; }

DeviceReadiness connecting_readiness() { return {"connecting", "Connecting to your iPhone\u2026", "", std::nullopt}; }

DeviceReadiness unplugged_readiness() {
  return {"unplugged", "Disconnected. Plug it back in to follow the simulated location.", "", std::nullopt};
}

DeviceReadiness available_readiness() {
  return {"available", "Connected. Choose \u201cSend locations here\u201d to move this iPhone.", "", std::nullopt};
}

DeviceReadiness developer_mode_off_readiness() {
  return {"developer_mode_off",
          "Turn on Developer Mode: Settings > Privacy & Security > Developer Mode, then restart the iPhone and "
          "confirm Turn On after it unlocks.",
          "", std::nullopt};
}

DeviceReadiness mounting_readiness(const MountProgress& progress) {
  return {"mounting", mount_progress_text(progress), "", std::make_pair(progress.sent, progress.total)};
}

DeviceReadiness readiness_after(const ios::DeviceError& error) {
  using ios::DeviceErrorCode;
  const std::string detail = error.what();
  switch (error.code()) {
    case DeviceErrorCode::locked: return {"locked", "Unlock your iPhone.", detail, std::nullopt};
    case DeviceErrorCode::not_trusted:
    case DeviceErrorCode::not_paired:
      return {"not_trusted", "Tap Trust on your iPhone, then enter its passcode.", detail, std::nullopt};
    // Reuses the fixed state so that both ways of reporting it show the same words; only the
    // detail is added.
    case DeviceErrorCode::developer_mode_off: {
      DeviceReadiness r = developer_mode_off_readiness();
      r.detail = detail;
      return r;
    }
    case DeviceErrorCode::timeout:
      return {"not_answering", "Your iPhone did not answer. Unplug your iPhone, plug it back in and unlock it.", detail, std::nullopt};
    // Same state as unplugged_readiness() but another message, so code that compares should look
    // at the state.
    case DeviceErrorCode::device_gone:
      return {"unplugged", "Your iPhone was disconnected. Plug it back in.", detail, std::nullopt};
    case DeviceErrorCode::developer_unavailable:
    case DeviceErrorCode::image_missing:
      return {"image_missing",
              "The developer disk image is not mounted on your iPhone. Choose the folder of developer images in "
              "Settings so that Velorin can mount it.",
              detail, std::nullopt};
    case DeviceErrorCode::no_image_fits:
    case DeviceErrorCode::image_refused:
    case DeviceErrorCode::signing_refused:
      // The developer image's failures are written as sentences for the user already:
      // nothing more to tell under Details.
      return {"image_missing", error.what(), "", std::nullopt};
    // Codes without a case of their own end here, so a new one still gets a state and a message.
    default:
      return {"failed", "Velorin could not reach your iPhone's location service. Unplug your iPhone, plug it back in and unlock it.", detail,
              std::nullopt};
  }
}

}  // namespace velorin
