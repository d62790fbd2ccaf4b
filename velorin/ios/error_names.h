#pragma once
// The one table of device error names: the failure codes of the device client (numbered
// as libimobiledevice numbers them, so that a failure text reads the same whichever client
// the build uses) as readable names, and as the DeviceErrorCode callers act on. Lockdown
// errors use the names the device itself sends ("PasswordProtected",
// "PairingDialogResponsePending", "InvalidHostID", ...).
#include <string>
#include <string_view>

#include "velorin/ios/device_error.h"

namespace velorin::ios {

// Lockdown's failure codes.
namespace lockdown_errc {
inline constexpr int success = 0;
inline constexpr int invalid_arg = -1;
inline constexpr int invalid_conf = -2;
inline constexpr int plist_error = -3;
inline constexpr int pairing_failed = -4;
inline constexpr int ssl_error = -5;
inline constexpr int dict_error = -6;
inline constexpr int receive_timeout = -7;
inline constexpr int mux_error = -8;
inline constexpr int no_running_session = -9;
inline constexpr int invalid_response = -10;
inline constexpr int missing_key = -11;
inline constexpr int missing_value = -12;
inline constexpr int password_protected = -17;
inline constexpr int user_denied_pairing = -18;
inline constexpr int pairing_dialog_response_pending = -19;
inline constexpr int missing_host_id = -20;
inline constexpr int invalid_host_id = -21;
inline constexpr int missing_service = -26;
inline constexpr int invalid_service = -27;
inline constexpr int service_limit = -28;
inline constexpr int missing_pair_record = -29;
inline constexpr int save_pair_record_failed = -30;
inline constexpr int invalid_pair_record = -31;
inline constexpr int service_prohibited = -34;
inline constexpr int pairing_prohibited_over_this_connection = -36;
inline constexpr int unknown_error = -256;
}  // namespace lockdown_errc

// A device connection's failure codes.
namespace idevice_errc {
inline constexpr int success = 0;
inline constexpr int invalid_arg = -1;
inline constexpr int unknown_error = -2;
inline constexpr int no_device = -3;
inline constexpr int not_enough_data = -4;
inline constexpr int ssl_error = -6;
inline constexpr int timeout = -7;
}  // namespace idevice_errc

// The provisioning-profile agent's failure codes.
namespace misagent_errc {
inline constexpr int success = 0;
inline constexpr int invalid_arg = -1;
inline constexpr int plist_error = -2;
inline constexpr int conn_failed = -3;
inline constexpr int request_failed = -4;
inline constexpr int unknown_error = -256;
}  // namespace misagent_errc

const char* lockdown_error_name(int code);
const char* idevice_error_name(int code);
const char* misagent_error_name(int code);

// The lockdown code of an error name the device sent; unknown_error for a name it does
// not know.
int lockdown_error_from_name(std::string_view name);

// "<name> (<code>)", the form every failure text carries.
std::string lockdown_error_text(int code);
std::string idevice_error_text(int code);
std::string misagent_error_text(int code);

// What a failure code means to a caller.
DeviceErrorCode lockdown_error_code(int code);
DeviceErrorCode idevice_error_code(int code);
DeviceErrorCode misagent_error_code(int code);

}  // namespace velorin::ios
