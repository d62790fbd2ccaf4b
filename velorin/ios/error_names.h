#pragma once
// The one table of device error names: libimobiledevice's codes as readable names (so that
// every DeviceError names the underlying reason) and as the DeviceErrorCode callers act
// on. Lockdown errors use the names the device itself sends ("PasswordProtected",
// "PairingDialogResponsePending", "InvalidHostID", ...).
#include <string>

#include "velorin/ios/device_error.h"

namespace velorin::ios {

const char* lockdown_error_name(int code);
const char* idevice_error_name(int code);
const char* misagent_error_name(int code);

// "<name> (<code>)", the form every failure text carries.
std::string lockdown_error_text(int code);
std::string idevice_error_text(int code);
std::string misagent_error_text(int code);

// What a failure code means to a caller.
DeviceErrorCode lockdown_error_code(int code);
DeviceErrorCode idevice_error_code(int code);
DeviceErrorCode misagent_error_code(int code);

}  // namespace velorin::ios
