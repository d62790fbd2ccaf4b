#pragma once
// The one failure of the device layer: a code that callers act on, and a readable text
// that names the underlying reason (the text is what the logs and the page show). Codes
// follow what libimobiledevice tells apart; a failure that none of them describes is
// `other`.
#include <stdexcept>
#include <string>

namespace velorin::ios {

enum class DeviceErrorCode {
  other,
  locked,                 // passcode-locked: the device must be unlocked first
  not_trusted,            // the Trust dialog is waiting or was declined, or pairing failed
  not_paired,             // the host holds no pair record the device accepts
  service_refused,        // the device would not start the service asked for
  developer_unavailable,  // no developer services: Developer Mode off or no developer disk image
  device_gone,            // the device is not attached, or its connection has closed
  timeout,                // the device did not answer in time
  protocol,               // the device sent something this client cannot read
  developer_mode_off,     // Developer Mode is switched off on the device
  image_missing,          // no developer disk image is mounted and none could be mounted
  image_refused,          // the device refused the image: wrong signature or ticket
  image_already_mounted,  // a developer disk image of that type is mounted already
  no_image_fits,          // the chosen images have none for this device's iOS version or model
  signing_refused,        // the signing server would not sign the image, or could not be reached
  unsupported,            // this client cannot simulate locations on the device's iOS version
};

// The code's name as written above ("locked", "not_trusted", ...).
const char* device_error_code_name(DeviceErrorCode code);

class DeviceError : public std::runtime_error {
 public:
  explicit DeviceError(const std::string& what) : DeviceError(DeviceErrorCode::other, what) {}
  DeviceError(DeviceErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}

  DeviceErrorCode code() const noexcept { return code_; }

 private:
  DeviceErrorCode code_;
};

// What the protocol decoders throw for bytes they cannot read: a DeviceError with the
// code protocol.
class ProtocolError : public DeviceError {
 public:
  explicit ProtocolError(const std::string& what) : DeviceError(DeviceErrorCode::protocol, what) {}
};

}  // namespace velorin::ios
