/*
 * Implements the DeviceServices interface by passing each call on to the usbmux functions or to
 * LockdownClient::open. The object keeps no state of its own.
 */
#include "velorin/ios/mux_device_services.h"

#include "velorin/ios/device_socket.h"
#include "velorin/ios/lockdown/lockdown_client.h"
#include "velorin/ios/usbmux.h"

namespace velorin::ios {

// On POSIX, writing to a socket whose peer has closed raises SIGPIPE, which ends the process by
// default. This runs before the object can open any connection.
MuxDeviceServices::MuxDeviceServices() { ignore_broken_pipe_signal(); }

std::vector<MuxDevice> MuxDeviceServices::list_devices() { return usbmux_list_devices(); }

std::unique_ptr<DeviceWatch> MuxDeviceServices::watch_devices(std::function<void()> changed) {
  return usbmux_watch_devices(std::move(changed));
}

std::unique_ptr<LockdownSession> MuxDeviceServices::open_lockdown(const std::string& udid,
                                                                  const std::optional<std::string>& connection_type) {
  return LockdownClient::open(udid, connection_type);
}

std::optional<std::string> MuxDeviceServices::read_pair_record(const std::string& udid) {
  return usbmux_read_pair_record(udid);
}

std::shared_ptr<DeviceServices> make_device_services() { return std::make_shared<MuxDeviceServices>(); }

}  // namespace velorin::ios
