// Lockdown sessions on libimobiledevice.
#include "velorin/ios/client/lockdown_link.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include "velorin/ios/error_names.h"

namespace velorin::ios {

// The functions below return the library's codes as plain int and callers compare them with
// lockdown_errc, so the numbers must be identical. A mismatch stops the build.
static_assert(lockdown_errc::password_protected == LOCKDOWN_E_PASSWORD_PROTECTED &&
              lockdown_errc::pairing_dialog_response_pending == LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING &&
              lockdown_errc::invalid_host_id == LOCKDOWN_E_INVALID_HOST_ID &&
              lockdown_errc::invalid_service == LOCKDOWN_E_INVALID_SERVICE &&
              lockdown_errc::missing_value == LOCKDOWN_E_MISSING_VALUE &&
              lockdown_errc::mux_error == LOCKDOWN_E_MUX_ERROR &&
              lockdown_errc::unknown_error == LOCKDOWN_E_UNKNOWN_ERROR &&
              lockdown_errc::pairing_prohibited_over_this_connection ==
                  LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION);

idevice_t idevice_of(const DeviceHandle& device);  // device_link.cpp

struct LockdownLink {
  lockdownd_client_t client = nullptr;
};

// unique_ptr calls its deleter only for a non-null pointer, so `link` needs no check. The client
// must go first, because deleting the link loses the only pointer to it.
void LockdownLinkFree::operator()(LockdownLink* link) const {
  if (link->client) lockdownd_client_free(link->client);  // ends the session
  delete link;
}

// Tries the handshake at most twice, the second time only after an invalid host ID. `link` is
// replaced only once a client exists; on a failure it keeps what it held.
int lockdown_link_open(const DeviceHandle& device, const std::string& udid, const char* label, LockdownLinkHandle& link,
                       LockdownOpenReport& report) {
  lockdownd_client_t raw = nullptr;
  lockdownd_error_t err = lockdownd_client_new_with_handshake(idevice_of(device), &raw, label);
  if (err == LOCKDOWN_E_INVALID_HOST_ID) {
    // The device forgot this computer: without its record the handshake pairs anew, which
    // shows the device's Trust dialog.
    if (raw) lockdownd_client_free(raw);
    raw = nullptr;
    // Noted before the second handshake overwrites `err`, so the caller learns of the refused
    // record even when pairing anew succeeds.
    report.refused_record = lockdown_error_text(err);
    usbmuxd_delete_pair_record(udid.c_str());
    err = lockdownd_client_new_with_handshake(idevice_of(device), &raw, label);
  }
  if (err != LOCKDOWN_E_SUCCESS || !raw) {
    if (raw) lockdownd_client_free(raw);
    return err;
  }
  link.reset(new LockdownLink{raw});
  return lockdown_errc::success;
}

// `value` is reset whatever the result, so an earlier value never survives a failed query. Callers
// must look at the returned code first, since a null `value` alone does not tell a failure from a
// missing value.
int lockdown_link_get_value(LockdownLink& link, const char* domain, const std::string& key, PlistNode& value) {
  plist_t raw = nullptr;
  lockdownd_error_t err = lockdownd_get_value(link.client, domain, key.c_str(), &raw);
  value.reset(raw);
  return err;
}

// Copies the port and the TLS flag out of the library's descriptor before freeing it. Without a
// descriptor `service` is left untouched.
int lockdown_link_start_service(LockdownLink& link, const std::string& name, ServiceEndpoint& service) {
  lockdownd_service_descriptor_t raw = nullptr;
  lockdownd_error_t err = lockdownd_start_service(link.client, name.c_str(), &raw);
  if (raw) {
    service.port = raw->port;
    service.tls = raw->ssl_enabled != 0;
    lockdownd_service_descriptor_free(raw);
  } else if (err == LOCKDOWN_E_SUCCESS) {
    // Success without a descriptor would let the caller connect to a port that was never filled
    // in, so it is turned into a failure.
    err = LOCKDOWN_E_UNKNOWN_ERROR;
  }
  return err;
}

}  // namespace velorin::ios
