#pragma once
// The USB multiplexer's protocol (usbmuxd, on Windows the Apple Mobile Device Service):
// each message a 16-byte header (length with the header, version 1, message type 8 for a
// property list, tag; little-endian) and an XML property list. A request is answered on
// its own connection; Connect turns that connection into a byte stream to a port on the
// device. Blocking; each MuxConnection is used by one thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velorin/ios/device_socket.h"
#include "velorin/ios/plist_node.h"

namespace velorin::ios {

inline constexpr std::uint32_t usbmux_header_size = 16;
inline constexpr std::uint32_t usbmux_plist_version = 1;
inline constexpr std::uint32_t usbmux_plist_message = 8;

// The multiplexer's result codes.
inline constexpr std::uint64_t usbmux_result_ok = 0;
inline constexpr std::uint64_t usbmux_result_bad_device = 2;
inline constexpr std::uint64_t usbmux_result_connection_refused = 3;
// A pair-record request for a record the multiplexer does not keep: the system's ENOENT.
inline constexpr std::uint64_t usbmux_result_no_such_record = 2;

// Where the multiplexer listens: a local socket path, or a TCP host and port.
struct UsbmuxAddress {
  std::string local_path;  // set for a local socket
  std::string host;
  std::uint16_t port = 0;
};

// USBMUXD_SOCKET_ADDRESS ("UNIX:/path" or "host:port") when it is set and readable, else
// the system's own: /var/run/usbmuxd, and 127.0.0.1:27015 on Windows.
UsbmuxAddress usbmux_address();
// The address a setting names; nullopt when it names none.
std::optional<UsbmuxAddress> parse_usbmux_address(const std::string& setting);

// One message with its header; empty when the tree cannot be written.
std::string frame_usbmux_message(plist_t message, std::uint32_t tag);

struct UsbmuxHeader {
  std::uint32_t length = 0;  // with the header
  std::uint32_t version = 0;
  std::uint32_t message = 0;
  std::uint32_t tag = 0;
};
UsbmuxHeader read_usbmux_header(std::span<const unsigned char, usbmux_header_size> bytes);

// One device of the multiplexer's list, with what reaching it takes.
struct UsbmuxDeviceEntry {
  std::uint32_t device_id = 0;
  std::string udid;
  std::string connection_type;  // "USB", "Network" or empty
  std::uint64_t product_id = 0;
};

// The entries of a ListDevices reply, in its order. Throws ProtocolError for an entry
// that is not a dictionary with a device id.
std::vector<UsbmuxDeviceEntry> parse_device_list(plist_t reply);

class MuxConnection {
 public:
  // Connects to the multiplexer. Throws DeviceError ("cannot reach usbmuxd: ...").
  MuxConnection();

  // Sends a request (the MessageType and the client's name are added) and returns the
  // reply. Throws DeviceError when the multiplexer fails or answers out of turn.
  PlistNode request(const char* message_type, PlistNode fields = {});

  // Asks for a stream to the port on the device; the multiplexer's result code (0 when
  // the stream is open: the socket then carries it).
  std::uint64_t connect(std::uint32_t device_id, std::uint16_t port);

  // Sends a request like request() without reading the reply; the request's tag.
  std::uint32_t send_request(const char* message_type, PlistNode fields = {});

  // The next message the multiplexer sends, with its tag: a reply or, after Listen, a
  // report ("Attached", "Detached", "Paired", tag 0). Null when nothing starts to arrive
  // within wait_ms; once it starts, the rest must come within the reply time-out. Throws
  // DeviceError when the connection ends or fails, ProtocolError for a malformed message.
  PlistNode next_message(unsigned int wait_ms, std::uint32_t& tag);

  DeviceSocket& socket() { return socket_; }
  DeviceSocket release_socket() { return std::move(socket_); }

 private:
  PlistNode read_message(std::uint32_t& tag);

  DeviceSocket socket_;
  std::uint32_t tag_ = 0;
};

// The result code of a Result reply; nullopt when the reply is something else.
std::optional<std::uint64_t> usbmux_result(plist_t reply);

}  // namespace velorin::ios
