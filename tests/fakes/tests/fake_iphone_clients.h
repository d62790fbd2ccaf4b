// Clients for the fake iPhone's own tests: libimobiledevice and libusbmuxd in this
// process (third-party code, so the fake is checked against what real clients do),
// and raw usbmuxd frames written by hand for what no library sends.
#pragma once

#include "fakes/fake_iphone/fake_iphone.h"
#include "fakes/fake_iphone/plist.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <usbmuxd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace fake_iphone_test {

// Points libusbmuxd (and so libimobiledevice) in this process at the fake.
class UseFake {
 public:
  // The variable is process-wide and the destructor removes it instead of restoring an earlier
  // value, so keep one UseFake alive at a time, and create it before the first client call that
  // should reach the fake.
  explicit UseFake(const fake_iphone::FakeIphone& fake) {
    setenv("USBMUXD_SOCKET_ADDRESS", fake.libusbmuxd_address().c_str(), 1);
  }
  ~UseFake() { unsetenv("USBMUXD_SOCKET_ADDRESS"); }
  UseFake(const UseFake&) = delete;
  UseFake& operator=(const UseFake&) = delete;
};

// Owns one libimobiledevice device handle; copying is deleted because two owners would free it
// twice. The constructor does not report a failed lookup, which shows as a null get() or as an
// error from the next call.
class DeviceHandle {
 public:
  explicit DeviceHandle(const std::string& udid, bool network = false) {
    idevice_new_with_options(&device_, udid.c_str(), network ? IDEVICE_LOOKUP_NETWORK : IDEVICE_LOOKUP_USBMUX);
  }
  ~DeviceHandle() {
    if (device_) idevice_free(device_);
  }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  idevice_t get() const { return device_; }

 private:
  idevice_t device_ = nullptr;
};

class LockdownHandle {
 public:
  LockdownHandle() = default;
  ~LockdownHandle() { reset(); }
  LockdownHandle(const LockdownHandle&) = delete;
  LockdownHandle& operator=(const LockdownHandle&) = delete;
  // For library calls that return a client through a pointer. The client held so far is freed
  // first, so the object can be reused without a leak, but a pointer taken earlier from get() is
  // dead after this.
  lockdownd_client_t* out() {
    reset();
    return &client_;
  }
  lockdownd_client_t get() const { return client_; }
  void reset() {
    if (client_) lockdownd_client_free(client_);
    client_ = nullptr;
  }

 private:
  lockdownd_client_t client_ = nullptr;
};

// A usbmuxd connection to `port` of the device, as raw bytes after Connect.
inline int connect_to_port(const std::string& udid, uint16_t port) {
  usbmuxd_device_info_t info{};
  // The lookup returns 1 for a device found; zero (not found) and negative errors both become -1
  // here. On success the caller owns the descriptor and must close it.
  if (usbmuxd_get_device_by_udid(udid.c_str(), &info) != 1) return -1;
  return usbmuxd_connect(info.handle, port);
}

// The simulate-location service's set command.
inline std::string set_command(const std::string& latitude, const std::string& longitude) {
  // The layout is a zero word, then each coordinate as text after its big-endian length: latitude
  // "48.1" becomes 00 00 00 00, 00 00 00 04, then the four characters.
  auto be32 = [](uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    return bytes;
  };
  return be32(0) + be32(static_cast<uint32_t>(latitude.size())) + latitude +
         be32(static_cast<uint32_t>(longitude.size())) + longitude;
}

// A single send must take all the bytes; a short one counts as failure. MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of a SIGPIPE that would end the test process.
inline bool send_bytes(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the peer ends the connection within `timeout` (anything it sends first is skipped).
inline bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that keeps sending cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // peer ending the connection.
    if (got <= 0) return true;
  }
}

// Raw usbmuxd frames.
inline int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Lowest byte first, as usbmuxd headers have it: 258 becomes 02 01 00 00.
inline std::string le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// Needs four bytes from `at` onwards. The unsigned char cast stops bytes of 0x80 and above from
// being sign-extended over the rest of the value.
inline uint32_t read_le32(const std::string& bytes, std::size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The length field counts the 16-byte header too, so a 100-byte payload is announced as 116.
inline bool send_frame(int fd, uint32_t version, uint32_t message, uint32_t tag, const std::string& payload) {
  return send_bytes(fd, le32(static_cast<uint32_t>(16 + payload.size())) + le32(version) + le32(message) + le32(tag) +
                            payload);
}

inline bool send_plist_frame(int fd, uint32_t tag, const fake_iphone::Plist& body) {
  return send_frame(fd, 1, 8, tag, body.to_xml());
}

// The four header words without the length, and the payload without its header. plist() parses
// again on each call, so keep its result if you need it more than once.
struct Frame {
  uint32_t version = 0;
  uint32_t message = 0;
  uint32_t tag = 0;
  std::string payload;
  fake_iphone::Plist plist() const { return fake_iphone::Plist::parse(payload); }
};

// One deadline covers the whole read, however many pieces arrive. On false, `out` may hold the
// part that came in; a size of 0 succeeds without touching the socket.
inline bool read_exactly(int fd, std::string& out, std::size_t size, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  out.clear();
  while (out.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    // Never asks for more than is missing, so the start of the next frame stays in the socket for
    // the next call.
    ssize_t got = recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

inline std::optional<Frame> read_frame(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  std::string header;
  if (!read_exactly(fd, header, 16, timeout)) return std::nullopt;
  Frame frame;
  uint32_t length = read_le32(header, 0);
  frame.version = read_le32(header, 4);
  frame.message = read_le32(header, 8);
  frame.tag = read_le32(header, 12);
  // The length is checked before the subtraction, because one below 16 would wrap to a huge
  // unsigned size. Exactly 16 means an empty payload. Header and payload each get the full
  // timeout.
  if (length < 16 || !read_exactly(fd, frame.payload, length - 16, timeout)) return std::nullopt;
  return frame;
}

inline fake_iphone::Plist mux_request(const std::string& type) {
  fake_iphone::Plist body = fake_iphone::Plist::dict();
  body.set_string("MessageType", type);
  body.set_string("ProgName", "fake-iphone-test");
  body.set_string("ClientVersionString", "test");
  return body;
}

// A framed lockdown plist on a raw connection.
inline bool send_lockdown(int fd, const fake_iphone::Plist& body) {
  std::string xml = body.to_xml();
  auto length = static_cast<uint32_t>(xml.size());
  // Lockdown's prefix is big-endian and leaves itself out of the count, unlike the usbmuxd header
  // above: 300 bytes of XML go out after 00 00 01 2C.
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  return send_bytes(fd, frame + xml);
}

// A timeout or a closed connection gives a default Plist instead of an error, so callers notice it
// by the key they expect being absent.
inline fake_iphone::Plist read_lockdown(int fd) {
  std::string prefix;
  if (!read_exactly(fd, prefix, 4, std::chrono::seconds(5))) return {};
  uint32_t length = (uint32_t{static_cast<unsigned char>(prefix[0])} << 24) |
                    (uint32_t{static_cast<unsigned char>(prefix[1])} << 16) |
                    (uint32_t{static_cast<unsigned char>(prefix[2])} << 8) | static_cast<unsigned char>(prefix[3]);
  std::string body;
  if (!read_exactly(fd, body, length, std::chrono::seconds(5))) return {};
  return fake_iphone::Plist::parse(body);
}

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port of a "host:port" address.
inline uint16_t port_of(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Everything the peer sends until it closes (or `timeout` passes).
inline std::string read_until_closed(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  // Close, error and timeout all return what has arrived so far, and the caller cannot tell them
  // apart.
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(got));
  }
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// One POST over HTTP/1.1 to 127.0.0.1:`port`, as a signing server's clients send it.
inline HttpReply http_post(uint16_t port, const std::string& path, const std::string& body) {
  // Status stays 0 when connecting fails or the reply is not HTTP/1.1 with a complete header. The
  // reply is read until the server closes, so a server that keeps the connection open costs the
  // full five seconds.
  HttpReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  send_bytes(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string raw = read_until_closed(fd);
  close(fd);
  auto end = raw.find("\r\n\r\n");
  // The prefix is nine characters long, which is why the status is read from offset 9: "HTTP/1.1
  // 200 OK" gives 200. A shorter or empty reply fails the comparison.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  reply.body = raw.substr(end + 4);
  return reply;
}

}  // namespace fake_iphone_test
