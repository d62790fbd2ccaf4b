#pragma once
// Every device operation that the engine, the device manager and the companion-app
// manager need, as one interface. All calls block while the device answers: callers run
// them on a device worker thread, never on the engine loop. Implementations may be called
// from several worker threads at once (different devices or sessions); one session or one
// LocationSimulation serialises its own calls. Every failure is a DeviceError whose text
// carries the underlying reason (a passcode-locked device's text contains
// "PasswordProtected").
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velorin::ios {

class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of the multiplexer's device list, in the multiplexer's order.
struct MuxDevice {
  std::string udid;             // may be empty when the multiplexer reports none
  std::string connection_type;  // "USB", "Network", or empty when the entry carries none
  std::uint32_t handle = 0;     // the multiplexer's device id
  std::string text;             // the entry's own text form, for when udid is empty
};

// Set or clear the simulated location: the simulate-location service before iOS 17, or
// the location-simulation channel of the developer tools service from iOS 17 on.
class LocationSimulation {
 public:
  virtual ~LocationSimulation() = default;
  virtual void set(double lat, double lon) = 0;
  virtual void clear() = 0;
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
  // Starts com.apple.dt.simulatelocation on this session.
  virtual std::unique_ptr<LocationSimulation> start_simulate_location() = 0;
  // Copies every installed provisioning profile through misagent: the raw signed files.
  virtual std::vector<std::string> copy_provisioning_profiles() = 0;
};

// The user-space tunnel to a device's remote service discovery (iOS 17 and later).
class RsdTunnel {
 public:
  virtual ~RsdTunnel() = default;
};

// The developer tools (Instruments) service over a tunnel, with its open session.
class DvtService {
 public:
  virtual ~DvtService() = default;
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;

  virtual std::vector<MuxDevice> list_devices() = 0;

  // A lockdown session to the device with this UDID. With no connection type the
  // multiplexer's default is used; otherwise "USB" or "Network".
  virtual std::unique_ptr<LockdownSession> open_lockdown(const std::string& udid,
                                                         const std::optional<std::string>& connection_type = {}) = 0;

  // The host's pair record for the device as the multiplexer keeps it (an XML property
  // list), or nullopt when there is none.
  virtual std::optional<std::string> read_pair_record(const std::string& udid) = 0;

  // iOS 17 and later: tunnel, developer tools service, location-simulation channel.
  virtual std::shared_ptr<RsdTunnel> open_rsd_tunnel(const std::string& udid) = 0;
  // The same, with the tunnel service started through a lockdown session the caller
  // already holds, which saves the handshake of a session of its own.
  virtual std::shared_ptr<RsdTunnel> open_rsd_tunnel_via(const std::string& udid, LockdownSession&) {
    return open_rsd_tunnel(udid);
  }
  virtual std::shared_ptr<DvtService> open_dvt(const std::shared_ptr<RsdTunnel>& tunnel) = 0;
  virtual std::shared_ptr<LocationSimulation> open_location_channel(const std::shared_ptr<DvtService>& dvt) = 0;
};

// The services on libimobiledevice, libusbmuxd and libplist (libimobiledevice_services.h).
std::shared_ptr<DeviceServices> make_device_services();

}  // namespace velorin::ios
