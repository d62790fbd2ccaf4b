#include "velorin/ios/error_names.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/misagent.h>

#include <fmt/format.h>

namespace velorin::ios {

const char* lockdown_error_name(int code) {
  switch (static_cast<lockdownd_error_t>(code)) {
    case LOCKDOWN_E_SUCCESS: return "Success";
    case LOCKDOWN_E_INVALID_ARG: return "InvalidArg";
    case LOCKDOWN_E_INVALID_CONF: return "InvalidConf";
    case LOCKDOWN_E_PLIST_ERROR: return "PlistError";
    case LOCKDOWN_E_PAIRING_FAILED: return "PairingFailed";
    case LOCKDOWN_E_SSL_ERROR: return "SSLError";
    case LOCKDOWN_E_DICT_ERROR: return "DictError";
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return "ReceiveTimeout";
    case LOCKDOWN_E_MUX_ERROR: return "MuxError";
    case LOCKDOWN_E_NO_RUNNING_SESSION: return "NoRunningSession";
    case LOCKDOWN_E_INVALID_RESPONSE: return "InvalidResponse";
    case LOCKDOWN_E_MISSING_KEY: return "MissingKey";
    case LOCKDOWN_E_MISSING_VALUE: return "MissingValue";
    case LOCKDOWN_E_GET_PROHIBITED: return "GetProhibited";
    case LOCKDOWN_E_SET_PROHIBITED: return "SetProhibited";
    case LOCKDOWN_E_REMOVE_PROHIBITED: return "RemoveProhibited";
    case LOCKDOWN_E_IMMUTABLE_VALUE: return "ImmutableValue";
    case LOCKDOWN_E_PASSWORD_PROTECTED: return "PasswordProtected";
    case LOCKDOWN_E_USER_DENIED_PAIRING: return "UserDeniedPairing";
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return "PairingDialogResponsePending";
    case LOCKDOWN_E_MISSING_HOST_ID: return "MissingHostID";
    case LOCKDOWN_E_INVALID_HOST_ID: return "InvalidHostID";
    case LOCKDOWN_E_SESSION_ACTIVE: return "SessionActive";
    case LOCKDOWN_E_SESSION_INACTIVE: return "SessionInactive";
    case LOCKDOWN_E_MISSING_SESSION_ID: return "MissingSessionID";
    case LOCKDOWN_E_INVALID_SESSION_ID: return "InvalidSessionID";
    case LOCKDOWN_E_MISSING_SERVICE: return "MissingService";
    case LOCKDOWN_E_INVALID_SERVICE: return "InvalidService";
    case LOCKDOWN_E_SERVICE_LIMIT: return "ServiceLimit";
    case LOCKDOWN_E_MISSING_PAIR_RECORD: return "MissingPairRecord";
    case LOCKDOWN_E_SAVE_PAIR_RECORD_FAILED: return "SavePairRecordFailed";
    case LOCKDOWN_E_INVALID_PAIR_RECORD: return "InvalidPairRecord";
    case LOCKDOWN_E_INVALID_ACTIVATION_RECORD: return "InvalidActivationRecord";
    case LOCKDOWN_E_MISSING_ACTIVATION_RECORD: return "MissingActivationRecord";
    case LOCKDOWN_E_SERVICE_PROHIBITED: return "ServiceProhibited";
    case LOCKDOWN_E_ESCROW_LOCKED: return "EscrowLocked";
    case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION: return "PairingProhibitedOverThisConnection";
    case LOCKDOWN_E_FMIP_PROTECTED: return "FMiPProtected";
    case LOCKDOWN_E_MC_PROTECTED: return "MCProtected";
    case LOCKDOWN_E_MC_CHALLENGE_REQUIRED: return "MCChallengeRequired";
    case LOCKDOWN_E_UNKNOWN_ERROR: return "UnknownError";
  }
  return "UnknownError";
}

const char* idevice_error_name(int code) {
  switch (static_cast<idevice_error_t>(code)) {
    case IDEVICE_E_SUCCESS: return "Success";
    case IDEVICE_E_INVALID_ARG: return "InvalidArg";
    case IDEVICE_E_UNKNOWN_ERROR: return "UnknownError";
    case IDEVICE_E_NO_DEVICE: return "NoDevice";
    case IDEVICE_E_NOT_ENOUGH_DATA: return "NotEnoughData";
    case IDEVICE_E_SSL_ERROR: return "SSLError";
    case IDEVICE_E_TIMEOUT: return "Timeout";
  }
  return "UnknownError";
}

const char* misagent_error_name(int code) {
  switch (static_cast<misagent_error_t>(code)) {
    case MISAGENT_E_SUCCESS: return "Success";
    case MISAGENT_E_INVALID_ARG: return "InvalidArg";
    case MISAGENT_E_PLIST_ERROR: return "PlistError";
    case MISAGENT_E_CONN_FAILED: return "ConnectionFailed";
    case MISAGENT_E_REQUEST_FAILED: return "RequestFailed";
    case MISAGENT_E_UNKNOWN_ERROR: return "UnknownError";
  }
  return "UnknownError";
}

DeviceErrorCode lockdown_error_code(int code) {
  switch (static_cast<lockdownd_error_t>(code)) {
    case LOCKDOWN_E_PASSWORD_PROTECTED: return DeviceErrorCode::locked;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION: return DeviceErrorCode::not_trusted;
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD: return DeviceErrorCode::not_paired;
    case LOCKDOWN_E_INVALID_SERVICE:
    case LOCKDOWN_E_MISSING_SERVICE:
    case LOCKDOWN_E_SERVICE_PROHIBITED:
    case LOCKDOWN_E_SERVICE_LIMIT: return DeviceErrorCode::service_refused;
    case LOCKDOWN_E_MUX_ERROR: return DeviceErrorCode::device_gone;
    case LOCKDOWN_E_RECEIVE_TIMEOUT: return DeviceErrorCode::timeout;
    case LOCKDOWN_E_PLIST_ERROR:
    case LOCKDOWN_E_DICT_ERROR:
    case LOCKDOWN_E_INVALID_RESPONSE: return DeviceErrorCode::protocol;
    default: return DeviceErrorCode::other;
  }
}

DeviceErrorCode idevice_error_code(int code) {
  switch (static_cast<idevice_error_t>(code)) {
    case IDEVICE_E_NO_DEVICE: return DeviceErrorCode::device_gone;
    case IDEVICE_E_TIMEOUT: return DeviceErrorCode::timeout;
    default: return DeviceErrorCode::other;
  }
}

DeviceErrorCode misagent_error_code(int code) {
  switch (static_cast<misagent_error_t>(code)) {
    case MISAGENT_E_CONN_FAILED: return DeviceErrorCode::device_gone;
    case MISAGENT_E_PLIST_ERROR: return DeviceErrorCode::protocol;
    case MISAGENT_E_REQUEST_FAILED: return DeviceErrorCode::service_refused;
    default: return DeviceErrorCode::other;
  }
}

const char* device_error_code_name(DeviceErrorCode code) {
  switch (code) {
    case DeviceErrorCode::other: return "other";
    case DeviceErrorCode::locked: return "locked";
    case DeviceErrorCode::not_trusted: return "not_trusted";
    case DeviceErrorCode::not_paired: return "not_paired";
    case DeviceErrorCode::service_refused: return "service_refused";
    case DeviceErrorCode::developer_unavailable: return "developer_unavailable";
    case DeviceErrorCode::device_gone: return "device_gone";
    case DeviceErrorCode::timeout: return "timeout";
    case DeviceErrorCode::protocol: return "protocol";
    case DeviceErrorCode::developer_mode_off: return "developer_mode_off";
    case DeviceErrorCode::image_missing: return "image_missing";
    case DeviceErrorCode::image_refused: return "image_refused";
    case DeviceErrorCode::image_already_mounted: return "image_already_mounted";
    case DeviceErrorCode::no_image_fits: return "no_image_fits";
    case DeviceErrorCode::signing_refused: return "signing_refused";
  }
  return "other";
}

std::string lockdown_error_text(int code) { return fmt::format("{} ({})", lockdown_error_name(code), code); }
std::string idevice_error_text(int code) { return fmt::format("{} ({})", idevice_error_name(code), code); }
std::string misagent_error_text(int code) { return fmt::format("{} ({})", misagent_error_name(code), code); }

}  // namespace velorin::ios
