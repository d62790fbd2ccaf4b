#pragma once
// What a device client gives the lockdown session (lockdown_client.cpp): the connection to
// lockdownd with its handshake, GetValue and StartService. Each returns a lockdown failure
// code (error_names.h; lockdown_errc::success when it went through), so that the session's
// failure texts read the same over either client. One thread at a time per link.
#include <memory>
#include <string>

#include "velorin/ios/lockdown/device_connection.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {

struct LockdownLink;
struct LockdownLinkFree {
  void operator()(LockdownLink* link) const;  // ends the session and closes the connection
};
using LockdownLinkHandle = std::unique_ptr<LockdownLink, LockdownLinkFree>;

// What an opening tells beyond its code.
struct LockdownOpenReport {
  // The device no longer accepted the host's pair record (it forgot this computer: its
  // trust was reset or it was restored), for this reason ("InvalidHostID (-21)"): the
  // record was deleted at the multiplexer and the device asked to pair again.
  std::string refused_record;
  // The underlying reason when the code alone does not name it.
  std::string detail;
};

// Connects to lockdownd on the device, pairs when the host keeps no pair record for it
// (the device then shows its Trust dialog), and starts a session (TLS when the device
// asks). A record the multiplexer cannot read counts as none. A record the device no
// longer accepts is deleted and the device paired again.
int lockdown_link_open(const DeviceHandle& device, const std::string& udid, const char* label,
                       LockdownLinkHandle& link, LockdownOpenReport& report);

// A value of the domain (nullptr: the default domain). On success `value` is null when the
// device sent none.
int lockdown_link_get_value(LockdownLink& link, const char* domain, const std::string& key, PlistNode& value);

// Starts a service by name on the session.
int lockdown_link_start_service(LockdownLink& link, const std::string& name, ServiceEndpoint& service);

}  // namespace velorin::ios
