/*
 * Builds and reads usbmuxd messages as byte strings, without I/O or state of its own. Every
 * message built here goes through one framing function, which puts the header in front of a
 * payload. The version picks the payload's form: 1 gives an XML plist, anything else packed binary
 * fields. The event builders return nullopt where the binary form cannot describe the device,
 * which means there is nothing to send.
 */
#include "fakes/fake_iphone/usbmux_protocol.h"

#include <arpa/inet.h>

#include <cstring>

namespace fake_iphone::usbmux {

namespace {

// Each byte is widened before the shift, so a top byte of 0x80 or more does not overflow an int.
// Bytes 7e f2 00 00 give 0xf27e = 62078 whatever the host's byte order.
uint32_t read_le32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

void append_le32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_le16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// A device's place on the bus, stable per device id as a real hub port would be.
uint32_t location_id(const Attachment& attachment) { return 0x00100000u + attachment.device_id; }

// The address as BSD socket address bytes (length, then family), as Apple's usbmuxd
// reports it: sockaddr_in, or sockaddr_in6 with the interface as its scope.
constexpr char kBsdInet = 2;
// The host's AF_INET6 would not do: it is 10 on Linux.
constexpr char kBsdInet6 = 30;

std::string network_address_bytes(in_addr address) {
  std::string bytes(16, '\0');
  bytes[0] = 16;
  bytes[1] = kBsdInet;
  std::memcpy(&bytes[4], &address, 4);
  return bytes;
}

// Port and flow information (bytes 2 to 7) stay zero, the address fills bytes 8 to 23 and the
// scope bytes 24 to 27, little-endian: scope 4 is 04 00 00 00.
std::string network_address_bytes(const in6_addr& address, uint32_t scope) {
  std::string bytes(28, '\0');
  bytes[0] = 28;
  bytes[1] = kBsdInet6;
  std::memcpy(&bytes[8], &address, 16);
  for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((scope >> (8 * i)) & 0xff);
  return bytes;
}

std::string address_text(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

}  // namespace

// Needs 16 readable bytes. Nothing is checked here, so the caller has to test the length before
// relying on it.
Header parse_header(const unsigned char* bytes) {
  return {read_le32(bytes), read_le32(bytes + 4), read_le32(bytes + 8), read_le32(bytes + 12)};
}

std::string frame(uint32_t version, uint32_t message, uint32_t tag, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  // The length counts the header too: a payload of 4 bytes gives 20.
  append_le32(out, static_cast<uint32_t>(kHeaderSize + payload.size()));
  append_le32(out, version);
  append_le32(out, message);
  append_le32(out, tag);
  out.append(payload);
  return out;
}

std::string result(uint32_t version, uint32_t tag, uint32_t number) {
  if (version == 1) {
    Plist body = Plist::dict();
    body.set_string("MessageType", "Result");
    body.set_uint("Number", number);
    return plist(tag, body);
  }
  std::string payload;
  // Number 3 for tag 7 goes out as the five words 20, 0, 1, 7, 3.
  append_le32(payload, number);
  return frame(0, kResult, tag, payload);
}

std::string plist(uint32_t tag, const Plist& body) { return frame(1, kPlist, tag, body.to_xml()); }

// The device list and the attach event both use this record, so they describe a device alike. The
// id stands in the record and again in its properties.
Plist attached_record(const Attachment& attachment) {
  Plist properties = Plist::dict();
  if (attachment.type == ConnectionType::usb) {
    properties.set_uint("ConnectionSpeed", 480000000);
    properties.set_string("ConnectionType", "USB");
    properties.set_uint("DeviceID", attachment.device_id);
    properties.set_uint("LocationID", location_id(attachment));
    properties.set_uint("ProductID", attachment.product_id);
    properties.set_string("SerialNumber", attachment.udid);
  } else {
    // Bonjour's name of the device: its Wi-Fi address and its link-local address.
    std::string link_local = attachment.network_address6 ? address_text(*attachment.network_address6) : "fe80::1";
    properties.set_string("ConnectionType", "Network");
    properties.set_uint("DeviceID", attachment.device_id);
    properties.set_string("EscapedFullServiceName",
                          attachment.wifi_address + "@" + link_local + "._apple-mobdev2._tcp.local.");
    properties.set_uint("InterfaceIndex", kNetworkInterfaceIndex);
    if (attachment.network_address6) {
      properties.set_data("NetworkAddress", network_address_bytes(*attachment.network_address6, kNetworkInterfaceIndex));
    } else {
      in_addr address = attachment.network_address.value_or(in_addr{htonl(INADDR_LOOPBACK)});
      properties.set_data("NetworkAddress", network_address_bytes(address));
    }
    properties.set_string("SerialNumber", attachment.udid);
  }
  Plist record = Plist::dict();
  record.set_uint("DeviceID", attachment.device_id);
  record.set_string("MessageType", "Attached");
  record.set("Properties", std::move(properties));
  return record;
}

std::optional<std::string> attached_event(uint32_t version, const Attachment& attachment) {
  if (version == 1) return plist(0, attached_record(attachment));
  if (attachment.type != ConnectionType::usb) return std::nullopt;
  // struct usbmuxd_device_record: id, product id, serial[256], padding, location.
  std::string payload;
  append_le32(payload, attachment.device_id);
  // The field has 16 bits, so higher bits of the product id are dropped.
  append_le16(payload, static_cast<uint16_t>(attachment.product_id));
  // At most 255 characters, so the 256-byte field keeps a closing NUL. A udid of 40 characters is
  // followed by 216 zeros.
  std::string serial = attachment.udid.substr(0, 255);
  serial.resize(256, '\0');
  payload += serial;
  // These two bytes move the offset from 262 to 264, which aligns the location to 4 bytes and
  // makes the payload 268 bytes long.
  append_le16(payload, 0);
  // Device 5 gets 0x00100005.
  append_le32(payload, location_id(attachment));
  return frame(0, kDeviceAdd, 0, payload);
}

std::optional<std::string> detached_event(uint32_t version, const Attachment& attachment) {
  if (version == 1) {
    Plist body = Plist::dict();
    body.set_string("MessageType", "Detached");
    body.set_uint("DeviceID", attachment.device_id);
    return plist(0, body);
  }
  // Binary listeners got no attach event for a network device, so they are not told of its removal
  // either.
  if (attachment.type != ConnectionType::usb) return std::nullopt;
  std::string payload;
  append_le32(payload, attachment.device_id);
  return frame(0, kDeviceRemove, 0, payload);
}

std::optional<std::string> paired_event(uint32_t version, const Attachment& attachment) {
  if (version == 1) {
    Plist body = Plist::dict();
    body.set_string("MessageType", "Paired");
    body.set_uint("DeviceID", attachment.device_id);
    return plist(0, body);
  }
  // Binary listeners were not told this device's id, so the event would mean nothing to them.
  if (attachment.type != ConnectionType::usb) return std::nullopt;
  std::string payload;
  append_le32(payload, attachment.device_id);
  return frame(0, kDevicePaired, 0, payload);
}

}  // namespace fake_iphone::usbmux
