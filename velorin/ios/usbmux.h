#pragma once
// The USB multiplexer (usbmuxd, on Windows the Apple Mobile Device Service): its device
// list and the pair records it keeps. Reached where libusbmuxd reaches it: the address in
// USBMUXD_SOCKET_ADDRESS ("UNIX:/path/to/socket" or "host:port") when set, else the
// system's socket. Blocking; any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velorin/ios/device_services.h"

namespace velorin::ios {

// The attached devices in the multiplexer's order. Throws DeviceError when the
// multiplexer cannot be reached or answers with an entry it cannot describe.
std::vector<MuxDevice> usbmux_list_devices();

// Calls `changed` on the watch's own thread at every device attached, detached or paired
// (and for each one already attached when it starts), until the handle goes
// (DeviceServices::watch_devices); the handle goes at once. Null when the watch cannot be
// started; the multiplexer need not be running (the thread waits for it).
std::unique_ptr<DeviceWatch> usbmux_watch_devices(std::function<void()> changed);

// The multiplexer's connection type as text: "USB", "Network", or empty.
std::string connection_type_text(int conn_type);

// The pair record the multiplexer keeps for the device, as the property-list bytes it
// stores; nullopt when it has none. Throws DeviceError when the multiplexer fails.
std::optional<std::string> usbmux_read_pair_record(const std::string& udid);

}  // namespace velorin::ios
