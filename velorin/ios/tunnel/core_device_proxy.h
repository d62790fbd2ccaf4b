#pragma once
// Starting com.apple.internal.devicecompute.CoreDeviceProxy: a paired lockdown session
// (libimobiledevice, through the USB multiplexer) starts the service, and the service's
// connection is wrapped in TLS with the host identity of the pair record, as the service
// requires. The result is the byte stream the tunnel handshake runs on.
#include <memory>
#include <string>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

inline constexpr const char* core_device_proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";

// Blocks while the device answers; throws DeviceError with the reason (a passcode-locked
// device's text contains "PasswordProtected").
std::unique_ptr<ByteStream> start_core_device_proxy(const std::string& udid, Deadline deadline);

}  // namespace velorin::ios
