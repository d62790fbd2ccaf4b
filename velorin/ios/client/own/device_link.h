#pragma once
// One attached device as our own client reaches it: its multiplexer entry, from which
// every connection to one of its ports is made.
#include <string>

#include "velorin/ios/client/usbmux_protocol.h"
#include "velorin/ios/lockdown/device_connection.h"

namespace velorin::ios {

struct DeviceLink {
  std::string udid;
  UsbmuxDeviceEntry entry;
};

}  // namespace velorin::ios
