#pragma once
// A lockdown session: the connection to lockdownd, paired with the host's pair record and
// switched to TLS when the device asks for it. Reads values, reads the Developer Mode
// status, and starts the services the system uses. Each session serialises its own calls;
// different sessions may be used from different threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velorin/base/mutex.h"
#include "velorin/ios/client/lockdown_link.h"
#include "velorin/ios/device_services.h"
#include "velorin/ios/lockdown/device_connection.h"

namespace velorin::ios {

// The DeviceError of a failed opening: lockdown's code and its name, and for a device
// that no longer accepted the host's pair record and was asked to pair again, not_trusted
// (unless it is locked or gone) with both reasons.
DeviceError open_failure(const std::string& udid, int err, const LockdownOpenReport& report);

class LockdownClient final : public LockdownSession {
 public:
  // Opens and pairs a session (a device without a pair record is asked to pair, which
  // shows the Trust dialog). Throws DeviceError naming lockdownd's reason, such as
  // "PasswordProtected" (code locked) or "PairingDialogResponsePending" (not_trusted).
  static std::unique_ptr<LockdownClient> open(const std::string& udid,
                                              const std::optional<std::string>& connection_type = {});

  std::optional<std::string> get_value(const std::string& key) override;
  std::optional<bool> developer_mode_status() override;
  std::unique_ptr<LocationChannel> start_simulate_location() override;
  std::unique_ptr<LocationChannel> open_developer_tools_location() override;
  std::vector<std::string> copy_provisioning_profiles() override;
  std::unique_ptr<PlistChannel> start_plist_service(const std::string& name) override;

  using StartedService = ServiceEndpoint;
  // Starts a service by name over this session. Throws DeviceError with lockdownd's reason.
  StartedService start_named_service(const std::string& name) EXCLUDES(mutex_);

 private:
  LockdownClient(std::string udid, DeviceHandle device, LockdownLinkHandle link);
  ServiceEndpoint start_service(const std::string& name) REQUIRES(mutex_);

  Mutex mutex_;  // one request at a time on the session
  const std::string udid_;
  const DeviceHandle device_;  // outlives link_: declared first, destroyed last
  LockdownLinkHandle link_ GUARDED_BY(mutex_);
};

}  // namespace velorin::ios
