#pragma once
// Starting com.apple.internal.devicecompute.CoreDeviceProxy: a paired lockdown session
// (libimobiledevice, through the USB multiplexer) starts the service, and the service's
// connection is wrapped in TLS with the host identity of the pair record, as the service
// requires. The result is the byte stream the tunnel handshake runs on.
#include <cstdint>
#include <memory>
#include <string>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios {

inline constexpr const char* core_device_proxy_service = "com.apple.internal.devicecompute.CoreDeviceProxy";

// Opens a lockdown session of its own over the cable to start the service. Blocks while
// the device answers; throws DeviceError with the reason (a passcode-locked device's code
// is locked and its text contains "PasswordProtected").
std::unique_ptr<ByteStream> start_core_device_proxy(const std::string& udid, Deadline deadline);

// Connects to the service already started on `port` (by a lockdown session the caller
// holds), with TLS from the pair record when `with_tls`.
std::unique_ptr<ByteStream> connect_core_device_proxy(const std::string& udid, std::uint16_t port, bool with_tls,
                                                      Deadline deadline);

}  // namespace velorin::ios
