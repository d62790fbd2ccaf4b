#pragma once
// A device service that speaks framed property lists: each message a 4-byte big-endian
// length and the plist (sent as XML; either form is read). Raw bytes may follow a message
// when the protocol says so (an image upload). One thread at a time.
#include <plist/plist.h>

#include <string_view>

#include "velorin/ios/plist_node.h"

namespace velorin::ios {

class PlistChannel {
 public:
  virtual ~PlistChannel() = default;
  virtual void send(plist_t message) = 0;
  // The next message; throws DeviceError (timeout, device_gone, protocol).
  virtual PlistNode receive(unsigned int timeout_ms) = 0;
  virtual void send_bytes(std::string_view bytes) = 0;
};

}  // namespace velorin::ios
