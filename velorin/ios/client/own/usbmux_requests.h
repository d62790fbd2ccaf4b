#pragma once
// The multiplexer's requests beyond its device list and pair records (usbmux.h): finding
// one device, saving and deleting a pair record and reading the host's id. Blocking; any
// thread.
#include <cstdint>
#include <optional>
#include <string>

#include "velorin/ios/client/usbmux_protocol.h"

namespace velorin::ios {

// The multiplexer's entries, in its order.
std::vector<UsbmuxDeviceEntry> usbmux_device_entries();

// The entry of the device with this UDID over the connection type ("USB" or "Network");
// with none, the cable when the device is attached both ways. nullopt when it is not
// attached; throws DeviceError when the multiplexer cannot be reached.
std::optional<UsbmuxDeviceEntry> usbmux_find_device(const std::string& udid,
                                                    const std::optional<std::string>& connection_type);

// Stores the pair record (a property list) for the device. Throws DeviceError when the
// multiplexer refuses it.
void usbmux_save_pair_record(const std::string& udid, std::uint32_t device_id, const std::string& record);

// Forgets the pair record of the device (one the device no longer accepts); a record the
// multiplexer does not hold counts as forgotten. Throws DeviceError when it refuses.
void usbmux_delete_pair_record(const std::string& udid);

// The host's id as the multiplexer keeps it (SystemBUID). Throws DeviceError.
std::string usbmux_read_buid();

}  // namespace velorin::ios
