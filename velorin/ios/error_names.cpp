/*
 * Turns the integer failure codes of three code families into names, "<name> (<code>)" texts and
 * the DeviceErrorCode values callers act on. The lockdown family works from one table, searched by
 * code or by name, while the other two use small switches. The families reuse the same numbers: -3
 * is PlistError for lockdown, NoDevice for a connection and ConnectionFailed for misagent, so a
 * code must go to the functions of its own family. Codes without an entry get a fallback instead
 * of an error.
 */
#include "velorin/ios/error_names.h"

#include <fmt/format.h>

namespace velorin::ios {
namespace {

// One row ties a code to its name and its meaning, so both lookups by code stay in step. The
// searches are linear and stop at the first match, so row order does not matter while codes and
// names are unique.
struct LockdownErrorEntry {
  int code;
  const char* name;
  DeviceErrorCode meaning;
};

// Codes -10 and below are the device's own error names; the others are the client's.
constexpr LockdownErrorEntry kLockdownErrors[] = {
    {0, "Success", DeviceErrorCode::other},
    {-1, "InvalidArg", DeviceErrorCode::other},
    {-2, "InvalidConf", DeviceErrorCode::other},
    {-3, "PlistError", DeviceErrorCode::protocol},
    {-4, "PairingFailed", DeviceErrorCode::not_trusted},
    {-5, "SSLError", DeviceErrorCode::other},
    {-6, "DictError", DeviceErrorCode::protocol},
    {-7, "ReceiveTimeout", DeviceErrorCode::timeout},
    {-8, "MuxError", DeviceErrorCode::device_gone},
    {-9, "NoRunningSession", DeviceErrorCode::other},
    {-10, "InvalidResponse", DeviceErrorCode::protocol},
    {-11, "MissingKey", DeviceErrorCode::other},
    {-12, "MissingValue", DeviceErrorCode::other},
    {-13, "GetProhibited", DeviceErrorCode::other},
    {-14, "SetProhibited", DeviceErrorCode::other},
    {-15, "RemoveProhibited", DeviceErrorCode::other},
    {-16, "ImmutableValue", DeviceErrorCode::other},
    {-17, "PasswordProtected", DeviceErrorCode::locked},
    {-18, "UserDeniedPairing", DeviceErrorCode::not_trusted},
    {-19, "PairingDialogResponsePending", DeviceErrorCode::not_trusted},
    {-20, "MissingHostID", DeviceErrorCode::not_paired},
    {-21, "InvalidHostID", DeviceErrorCode::not_paired},
    {-22, "SessionActive", DeviceErrorCode::other},
    {-23, "SessionInactive", DeviceErrorCode::other},
    {-24, "MissingSessionID", DeviceErrorCode::other},
    {-25, "InvalidSessionID", DeviceErrorCode::other},
    {-26, "MissingService", DeviceErrorCode::service_refused},
    {-27, "InvalidService", DeviceErrorCode::service_refused},
    {-28, "ServiceLimit", DeviceErrorCode::service_refused},
    {-29, "MissingPairRecord", DeviceErrorCode::not_paired},
    {-30, "SavePairRecordFailed", DeviceErrorCode::other},
    {-31, "InvalidPairRecord", DeviceErrorCode::not_paired},
    {-32, "InvalidActivationRecord", DeviceErrorCode::other},
    {-33, "MissingActivationRecord", DeviceErrorCode::other},
    {-34, "ServiceProhibited", DeviceErrorCode::service_refused},
    {-35, "EscrowLocked", DeviceErrorCode::other},
    {-36, "PairingProhibitedOverThisConnection", DeviceErrorCode::not_trusted},
    {-37, "FMiPProtected", DeviceErrorCode::other},
    {-38, "MCProtected", DeviceErrorCode::other},
    {-39, "MCChallengeRequired", DeviceErrorCode::other},
    {-256, "UnknownError", DeviceErrorCode::other},
};

// The result points into the constexpr table, so it stays valid for the life of the program. Gaps
// in the numbering, such as -40 to -255, give nullptr, and each caller supplies its own fallback.
const LockdownErrorEntry* lockdown_entry(int code) {
  for (const LockdownErrorEntry& e : kLockdownErrors)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

const char* lockdown_error_name(int code) {
  const LockdownErrorEntry* e = lockdown_entry(code);
  return e ? e->name : "UnknownError";
}

int lockdown_error_from_name(std::string_view name) {
  // The code test keeps the client's own names from being taken for something the device said:
  // "MuxError" has code -8, which is above -10, so it ends as -256, while "PasswordProtected"
  // gives -17. The match is exact, including case.
  for (const LockdownErrorEntry& e : kLockdownErrors)
    if (e.code <= lockdown_errc::invalid_response && name == e.name) return e.code;
  return lockdown_errc::unknown_error;
}

const char* idevice_error_name(int code) {
  switch (code) {
    case 0: return "Success";
    case -1: return "InvalidArg";
    case -2: return "UnknownError";
    case -3: return "NoDevice";
    case -4: return "NotEnoughData";
    // The numbering skips -5, which therefore reads as UnknownError, like -2.
    case -6: return "SSLError";
    case -7: return "Timeout";
  }
  return "UnknownError";
}

const char* misagent_error_name(int code) {
  switch (code) {
    case 0: return "Success";
    case -1: return "InvalidArg";
    case -2: return "PlistError";
    case -3: return "ConnectionFailed";
    case -4: return "RequestFailed";
    case -256: return "UnknownError";
  }
  return "UnknownError";
}

// Success and unlisted codes both come out as `other`, so this result cannot serve as a test for
// failure; check the code itself first.
DeviceErrorCode lockdown_error_code(int code) {
  const LockdownErrorEntry* e = lockdown_entry(code);
  return e ? e->meaning : DeviceErrorCode::other;
}

DeviceErrorCode idevice_error_code(int code) {
  switch (code) {
    case idevice_errc::no_device: return DeviceErrorCode::device_gone;
    case idevice_errc::timeout: return DeviceErrorCode::timeout;
    // Also takes in the SSL and short-data failures, which get no code of their own here.
    default: return DeviceErrorCode::other;
  }
}

DeviceErrorCode misagent_error_code(int code) {
  switch (code) {
    case misagent_errc::conn_failed: return DeviceErrorCode::device_gone;
    case misagent_errc::plist_error: return DeviceErrorCode::protocol;
    case misagent_errc::request_failed: return DeviceErrorCode::service_refused;
    default: return DeviceErrorCode::other;
  }
}

// The switch has no default label, so compilers that check enum switches can warn when a new
// DeviceErrorCode lacks a name.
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
    case DeviceErrorCode::unsupported: return "unsupported";
  }
  // Reached when the value matches none of the enumerators above, for instance one cast from an
  // integer.
  return "other";
}

// The number is the one passed in, even when the name is a fallback: -17 gives "PasswordProtected
// (-17)" and -99 gives "UnknownError (-99)", so an unlisted code can still be identified.
std::string lockdown_error_text(int code) { return fmt::format("{} ({})", lockdown_error_name(code), code); }
std::string idevice_error_text(int code) { return fmt::format("{} ({})", idevice_error_name(code), code); }
std::string misagent_error_text(int code) { return fmt::format("{} ({})", misagent_error_name(code), code); }

}  // namespace velorin::ios
