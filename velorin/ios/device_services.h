#pragma once
// Every device operation that the engine, the device manager and the companion-app
// manager need, as one interface. All calls block while the device answers: callers run
// them on a device worker thread, never on the engine loop. Implementations may be called
// from several worker threads at once (different devices or sessions); one session or one
// LocationSimulation serialises its own calls. Every failure is a DeviceError with a code
// (a passcode-locked device's is `locked`) and a text that names the underlying reason.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/ios/device_error.h"
#include "velorin/ios/plist_channel.h"

namespace velorin::ios {

// One entry of the multiplexer's device list, in the multiplexer's order.
struct MuxDevice {
  std::string udid;             // may be empty when the multiplexer reports none
  std::string connection_type;  // "USB", "Network", or empty when the entry carries none
  std::uint32_t handle = 0;     // the multiplexer's device id
  std::string text;             // the entry's own text form, for when udid is empty
};

// Sets or clears the simulated location over one connection to a device: the
// simulate-location service before iOS 17, or the developer tools' location-simulation
// channel from iOS 17 on.
class LocationChannel {
 public:
  virtual ~LocationChannel() = default;
  virtual void set(double lat, double lon) = 0;
  virtual void clear() = 0;
};

// The two ways to a device's simulated location.
enum class LocationRoute {
  simulate_location_service,  // com.apple.dt.simulatelocation on a lockdown session
  developer_tools,            // tunnel, service discovery, developer tools channel
};

// The one handle on a device's simulated location that open_location_simulation gives:
// set and clear, over whichever route the device's iOS version took. It keeps everything
// under it alive (service connection, or tunnel, discovery and developer tools session)
// and closes it when the last owner lets go.
class LocationSimulation {
 public:
  LocationSimulation(std::unique_ptr<LocationChannel> channel, std::string udid, LocationRoute route,
                     std::string version)
      : channel_(std::move(channel)), udid_(std::move(udid)), route_(route), version_(std::move(version)) {}

  void set(double lat, double lon) { channel_->set(lat, lon); }
  void clear() { channel_->clear(); }

  const std::string& udid() const { return udid_; }
  LocationRoute route() const { return route_; }
  // The device's ProductVersion as read when the route was chosen ("15.0" when it
  // reported none).
  const std::string& version() const { return version_; }

 private:
  std::unique_ptr<LocationChannel> channel_;
  std::string udid_;
  LocationRoute route_;
  std::string version_;
};

class LockdownSession;

// How open_location_simulation sets up, and what it tells its caller on the way (for the
// caller's log; called on the thread that runs the set-up).
struct LocationSetUp {
  // Set on the new simulation before it is handed out. Before iOS 17 a failure of this
  // first set counts as the simulate-location service being unavailable.
  std::optional<std::pair<double, double>> first_position;
  // A device before iOS 17 could not use the simulate-location service (the reason); the
  // tunnel route is tried next.
  std::function<void(const std::string& reason)> legacy_unavailable;
  // The tunnel route is about to be opened on a device with this version text.
  std::function<void(const std::string& version)> opening_tunnel;
  // The device offers no location service until its developer disk image is mounted
  // (before iOS 17 the service is refused; from 17 discovery lists no developer tools).
  // Mounts it over the same session, or throws DeviceError saying why it cannot; the
  // route is then tried once more.
  std::function<void(LockdownSession& session, const std::string& version)> mount_developer_image;
};

// An open lockdown session (paired, with TLS when the device asks for it).
class LockdownSession {
 public:
  virtual ~LockdownSession() = default;
  // A value of the default domain as text (strings as they are, numbers and booleans in
  // their text form); nullopt when the device reports none.
  virtual std::optional<std::string> get_value(const std::string& key) = 0;
  // The Developer Mode status; nullopt when the device does not report it.
  virtual std::optional<bool> developer_mode_status() = 0;
  // Before iOS 17: starts com.apple.dt.simulatelocation on this session.
  virtual std::unique_ptr<LocationChannel> start_simulate_location() = 0;
  // iOS 17 and later: starts CoreDeviceProxy on this session and opens, through its
  // tunnel, service discovery, the developer tools service and its location-simulation
  // channel. The channel keeps the tunnel alive; the session may go.
  virtual std::unique_ptr<LocationChannel> open_developer_tools_location() = 0;
  // Copies every installed provisioning profile through misagent: the raw signed files.
  virtual std::vector<std::string> copy_provisioning_profiles() = 0;
  // Starts a service that speaks framed property lists (the image mounter, AMFI) on this
  // session. The channel keeps working after the session is gone.
  virtual std::unique_ptr<PlistChannel> start_plist_service(const std::string& name) {
    throw DeviceError(DeviceErrorCode::service_refused, "this session cannot start " + name);
  }
};

// A watch on the multiplexer's device list, kept for as long as this handle lives.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;

  virtual std::vector<MuxDevice> list_devices() = 0;

  // Calls `changed` on a thread of the watch's own whenever a device is attached or
  // detached (and once per device already attached when the watch starts), until the
  // handle is destroyed; its destructor waits for a call under way. Null when the list
  // cannot be watched: it is then only polled.
  virtual std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }

  // A lockdown session to the device with this UDID. With no connection type the
  // multiplexer's default is used; otherwise "USB" or "Network".
  virtual std::unique_ptr<LockdownSession> open_lockdown(const std::string& udid,
                                                         const std::optional<std::string>& connection_type = {}) = 0;

  // The host's pair record for the device as the multiplexer keeps it (an XML property
  // list), or nullopt when there is none.
  virtual std::optional<std::string> read_pair_record(const std::string& udid) = 0;

  // The device's simulated location, over the route its iOS version takes: one lockdown
  // session (the multiplexer's default connection) reads ProductVersion; before iOS 17 it
  // starts the simulate-location service, and from iOS 17 on (or when that service cannot
  // be used) it opens the tunnel route. iOS 17.0 to 17.3.x have no way in over lockdown:
  // DeviceError unsupported, without trying. Throws DeviceError with the reason the last
  // route tried failed. Defined in location_route.cpp.
  std::unique_ptr<LocationSimulation> open_location_simulation(const std::string& udid,
                                                               const LocationSetUp& set_up = {});
};

// The services over the USB multiplexer, on the device client the build chose
// (mux_device_services.h).
std::shared_ptr<DeviceServices> make_device_services();

}  // namespace velorin::ios
