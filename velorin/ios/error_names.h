#pragma once
// Readable names for libimobiledevice's error codes, so that every DeviceError names the
// underlying reason. Lockdown errors use the names the device itself sends
// ("PasswordProtected", "PairingDialogResponsePending", "InvalidHostID", ...).
#include <string>

namespace velorin::ios {

const char* lockdown_error_name(int code);
const char* idevice_error_name(int code);
const char* misagent_error_name(int code);

// "<name> (<code>)", the form every failure text carries.
std::string lockdown_error_text(int code);
std::string idevice_error_text(int code);
std::string misagent_error_text(int code);

}  // namespace velorin::ios
