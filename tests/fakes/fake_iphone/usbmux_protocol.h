// usbmuxd's wire format: a 16-byte little-endian header (length, version, message,
// tag), then either a binary body (version 0) or an XML plist (message 8, version 1),
// as libusbmuxd and go-ios speak it.
#pragma once

#include "fakes/fake_iphone/device_config.h"
#include "fakes/fake_iphone/plist.h"

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fake_iphone::usbmux {

enum Message : uint32_t {
  kResult = 1,
  kConnect = 2,
  kListen = 3,
  kDeviceAdd = 4,
  kDeviceRemove = 5,
  kDevicePaired = 6,
  kPlist = 8,
};

enum ResultCode : uint32_t {
  kOk = 0,
  kBadCommand = 1,
  kBadDevice = 2,  // also "no such pair record" (ENOENT)
  kConnectionRefused = 3,
  kInvalidArgument = 22,  // EINVAL
  kBadVersion = 6,
};

constexpr std::size_t kHeaderSize = 16;
constexpr uint16_t kLockdownPort = 62078;

struct Header {
  uint32_t length = 0;
  uint32_t version = 0;
  uint32_t message = 0;
  uint32_t tag = 0;
};

Header parse_header(const unsigned char* bytes);
std::string frame(uint32_t version, uint32_t message, uint32_t tag, std::string_view payload);

// A Result answer: a plist {MessageType: Result, Number} for version 1, binary otherwise.
std::string result(uint32_t version, uint32_t tag, uint32_t number);
std::string plist(uint32_t tag, const Plist& body);

// One entry of the device list, as usbmuxd describes an attached device.
struct Attachment {
  uint32_t device_id = 0;
  ConnectionType type = ConnectionType::usb;
  std::string udid;
  unsigned product_id = 0;
  std::string wifi_address;
  // Network attachments: a loopback address the fake listens on, or an IPv6 address
  // that only usbmuxd's Connect reaches.
  std::optional<in_addr> network_address;
  std::optional<in6_addr> network_address6;
};

// The interface a network device is seen on (InterfaceIndex, the scope of its IPv6 address).
inline constexpr uint32_t kNetworkInterfaceIndex = 4;

// {DeviceID, MessageType: Attached, Properties: {...}}
Plist attached_record(const Attachment& attachment);
// Events to listeners (tag 0). Binary listeners hear only of USB devices, as the
// binary protocol has no way to describe another connection.
std::optional<std::string> attached_event(uint32_t version, const Attachment& attachment);
std::optional<std::string> detached_event(uint32_t version, const Attachment& attachment);
std::optional<std::string> paired_event(uint32_t version, const Attachment& attachment);

}  // namespace fake_iphone::usbmux
