/*
 * Exchanges framed property lists with usbmuxd over a local or TCP socket. The MuxConnection
 * constructor picks the address and connects; send_request frames a dictionary under a new tag,
 * read_message takes in one header and body, and request joins the two and insists on the matching
 * tag. The socket and the tag counter are the state kept between calls. Once connect() returns 0
 * the socket carries the device's stream, so no further request belongs on it and release_socket
 * can hand it on.
 */
#include "velorin/ios/client/usbmux_protocol.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "velorin/ios/device_error.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {
namespace {

// How long the multiplexer may take to answer one request.
constexpr unsigned int kReplyTimeoutMs = 10000;
// A reply larger than this is not one the multiplexer sends.
constexpr std::uint32_t kMaxReplyBytes = 16u * 1024u * 1024u;

constexpr const char* kClientName = "velorin";

// Lowest byte first, whatever the host's own byte order: 0x01020304 is appended as 04 03 02 01.
void put_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more would
// be shifted into the sign bit.
std::uint32_t get_u32_le(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// A missing key and a value of another type both give nullopt, so a caller can tell them from a
// real 0.
std::optional<std::uint64_t> uint_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

[[noreturn]] void unreachable(const std::string& reason) { throw DeviceError("cannot reach usbmuxd: " + reason); }

// A socket may deliver fewer bytes than asked for, so this loops until size is reached, and the
// time-out starts afresh with each read. A size of 0 returns without touching the socket. After a
// throw the stream may stand in the middle of a message, so the connection cannot be used for
// another one.
void receive_exact(DeviceSocket& socket, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t got = 0;
    std::string error;
    switch (socket.receive_some({out + done, size - done}, kReplyTimeoutMs, got, error)) {
      case SocketRead::data: done += got; break;
      case SocketRead::timeout: throw DeviceError(DeviceErrorCode::timeout, "usbmuxd did not answer in time");
      case SocketRead::closed: throw DeviceError("usbmuxd closed the connection");
      case SocketRead::failed: throw DeviceError("reading from usbmuxd failed: " + error);
    }
  }
}

}  // namespace

std::optional<UsbmuxAddress> parse_usbmux_address(const std::string& setting) {
  UsbmuxAddress address;
  if (setting.rfind("UNIX:", 0) == 0) {
    address.local_path = setting.substr(5);
    if (address.local_path.empty()) return std::nullopt;
    return address;
  }
  // The last colon is the one that counts, since an IPv6 host has colons of its own: "[::1]:27015"
  // splits into "[::1]" and "27015".
  const auto colon = setting.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == setting.size()) return std::nullopt;
  const std::string port_text = setting.substr(colon + 1);
  // strtoul would accept leading spaces and signs, so the text must be digits alone. Five digits
  // at most keep the value within unsigned long; the range check after it turns away 0 and, for
  // example, 70000.
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long port = std::strtoul(port_text.c_str(), nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  address.host = setting.substr(0, colon);
  // "[::1]:27015": the brackets only set the address apart from the port.
  if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
    address.host = address.host.substr(1, address.host.size() - 2);
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

UsbmuxAddress usbmux_address() {
  if (const char* setting = std::getenv("USBMUXD_SOCKET_ADDRESS"); setting && *setting) {
    if (auto address = parse_usbmux_address(setting)) return *address;
  }
  UsbmuxAddress address;
#if defined(_WIN32)
  address.host = "127.0.0.1";
  address.port = 27015;
#else
  address.local_path = "/var/run/usbmuxd";
#endif
  return address;
}

std::string frame_usbmux_message(plist_t message, std::uint32_t tag) {
  std::string body = plist_to_xml_text(message);
  // The size limit for replies also applies here and keeps the sum of header and body well within
  // 32 bits. The empty result is what makes send_request throw.
  if (body.empty() || body.size() > kMaxReplyBytes) return {};
  std::string framed;
  framed.reserve(usbmux_header_size + body.size());
  // The length counts the header as well: a body of 500 bytes is announced as 516.
  put_u32_le(framed, static_cast<std::uint32_t>(usbmux_header_size + body.size()));
  put_u32_le(framed, usbmux_plist_version);
  put_u32_le(framed, usbmux_plist_message);
  put_u32_le(framed, tag);
  framed += body;
  return framed;
}

UsbmuxHeader read_usbmux_header(std::span<const unsigned char, usbmux_header_size> bytes) {
  return {get_u32_le(bytes.data()), get_u32_le(bytes.data() + 4), get_u32_le(bytes.data() + 8),
          get_u32_le(bytes.data() + 12)};
}

std::vector<UsbmuxDeviceEntry> parse_device_list(plist_t reply) {
  std::vector<UsbmuxDeviceEntry> devices;
  plist_t list = reply ? plist_dict_get_item(reply, "DeviceList") : nullptr;
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) throw ProtocolError("usbmuxd sent no device list");
  const uint32_t n = plist_array_get_size(list);
  for (uint32_t i = 0; i < n; ++i) {
    plist_t entry = plist_array_get_item(list, i);
    plist_t properties = entry && plist_get_node_type(entry) == PLIST_DICT
                             ? plist_dict_get_item(entry, "Properties")
                             : nullptr;
    if (!properties || plist_get_node_type(properties) != PLIST_DICT)
      throw ProtocolError("usbmuxd listed a device without its properties");
    // The id inside the properties is preferred, and the one beside them is used when that is
    // missing. The range check keeps the cast below from cutting a larger number down to some
    // other device's id.
    auto id = uint_of(properties, "DeviceID");
    if (!id) id = uint_of(entry, "DeviceID");
    if (!id || *id > 0xffffffffu) throw ProtocolError("usbmuxd listed a device without its id");
    UsbmuxDeviceEntry device;
    device.device_id = static_cast<std::uint32_t>(*id);
    device.udid = plist_dict_string(properties, "SerialNumber");
    device.connection_type = plist_dict_string(properties, "ConnectionType");
    // Other names are cleared, so callers have just "USB", "Network" and empty to deal with.
    if (device.connection_type != "USB" && device.connection_type != "Network") device.connection_type.clear();
    device.product_id = uint_of(properties, "ProductID").value_or(0);
    devices.push_back(std::move(device));
  }
  return devices;
}

// A Result without an unsigned Number also gives nullopt, so a missing code is not taken for
// success.
std::optional<std::uint64_t> usbmux_result(plist_t reply) {
  if (!reply || plist_dict_string(reply, "MessageType") != "Result") return std::nullopt;
  return uint_of(reply, "Number");
}

MuxConnection::MuxConnection() {
  const UsbmuxAddress address = usbmux_address();
  std::string error;
  // A local path, when there is one, decides the kind of socket; host and port count only without
  // it.
  std::optional<DeviceSocket> socket = address.local_path.empty()
                                           ? DeviceSocket::connect_tcp(address.host, address.port, error)
                                           : DeviceSocket::connect_local(address.local_path, error);
  if (!socket) unreachable(error);
  socket_ = std::move(*socket);
}

std::uint32_t MuxConnection::send_request(const char* message_type, PlistNode fields) {
  // The caller's dictionary is taken over and extended. The entries set below replace any of the
  // same name in it, so fields cannot override the message type.
  PlistNode message = fields ? std::move(fields) : PlistNode(plist_new_dict());
  plist_dict_set_item(message.get(), "MessageType", plist_new_string(message_type));
  plist_dict_set_item(message.get(), "ClientVersionString", plist_new_string(kClientName));
  plist_dict_set_item(message.get(), "ProgName", plist_new_string(kClientName));
  plist_dict_set_item(message.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  // Counting up before use gives the first request tag 1, which leaves 0 to the reports that
  // arrive after Listen.
  const std::uint32_t tag = ++tag_;
  const std::string framed = frame_usbmux_message(message.get(), tag);
  if (framed.empty()) throw DeviceError(fmt::format("could not write the {} request for usbmuxd", message_type));
  std::string error;
  if (!socket_.send_all(framed, error)) unreachable(error);
  return tag;
}

PlistNode MuxConnection::read_message(std::uint32_t& tag) {
  unsigned char head[usbmux_header_size];
  receive_exact(socket_, reinterpret_cast<char*>(head), sizeof head);
  const UsbmuxHeader header = read_usbmux_header(head);
  // The lower bound must be tested first: the numbers are unsigned, so a length of 10 less the 16
  // of the header would wrap to 4294967290. The upper bound holds before the body's memory is
  // allocated.
  if (header.length < usbmux_header_size || header.length - usbmux_header_size > kMaxReplyBytes)
    throw ProtocolError(fmt::format("usbmuxd sent a message of {} bytes", header.length));
  if (header.message != usbmux_plist_message)
    throw ProtocolError(fmt::format("usbmuxd sent message type {}, tag {}", header.message, header.tag));
  std::string body(header.length - usbmux_header_size, '\0');
  receive_exact(socket_, body.data(), body.size());
  PlistNode message = parse_plist(body);
  if (!message || plist_get_node_type(message.get()) != PLIST_DICT)
    throw ProtocolError("usbmuxd sent something that is not a property list");
  // Set only once the whole message has been read and parsed, so the caller's tag is unchanged
  // when this throws.
  tag = header.tag;
  return message;
}

PlistNode MuxConnection::request(const char* message_type, PlistNode fields) {
  const std::uint32_t tag = send_request(message_type, std::move(fields));
  std::uint32_t answered = 0;
  PlistNode reply;
  try {
    reply = read_message(answered);
  } catch (const ProtocolError& e) {
    // Thrown again to name the request that drew the malformed answer.
    throw ProtocolError(fmt::format("usbmuxd answered {}: {}", message_type, e.what()));
  }
  // A report that arrives between request and reply ends up here too, as its tag 0 does not match.
  // A connection that listens should therefore use send_request with next_message.
  if (answered != tag) throw ProtocolError(fmt::format("usbmuxd answered {} with tag {}", message_type, answered));
  return reply;
}

PlistNode MuxConnection::next_message(unsigned int wait_ms, std::uint32_t& tag) {
  // A wait with nothing to read leaves tag as the caller had it.
  if (!socket_wait_readable(socket_.native(), wait_ms)) return {};
  return read_message(tag);
}

std::uint64_t MuxConnection::connect(std::uint32_t device_id, std::uint16_t port) {
  PlistNode fields(plist_new_dict());
  plist_dict_set_item(fields.get(), "DeviceID", plist_new_uint(device_id));
  // The port travels in network byte order inside the integer.
  const std::uint16_t swapped = static_cast<std::uint16_t>(((port & 0xff) << 8) | (port >> 8));
  // The swap turns port 62078 (0xF27E) into 32498 (0x7EF2).
  plist_dict_set_item(fields.get(), "PortNumber", plist_new_uint(swapped));
  PlistNode reply = request("Connect", std::move(fields));
  // A refusal by the multiplexer is returned as its non-zero code, not thrown; the caller must
  // check for 0 before using the socket as a stream.
  auto result = usbmux_result(reply.get());
  if (!result) throw ProtocolError("usbmuxd answered Connect with something other than a result");
  return *result;
}

}  // namespace velorin::ios
