#pragma once
// The few socket calls the device layer makes, the same on POSIX and on Winsock: connect to
// the multiplexer (a local socket or TCP) or to a device on the network, send, receive with
// a time limit, and ask whether the other end has closed or has read what was sent. Every
// system call of the device client goes through here. Blocking; one thread per socket at a
// time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velorin::ios {

// A file descriptor, or a Winsock SOCKET.
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket invalid_native_socket = ~NativeSocket{0};

// What a receive came to.
enum class SocketRead { data, timeout, closed, failed };

class DeviceSocket {
 public:
  DeviceSocket() = default;
  explicit DeviceSocket(NativeSocket s) : socket_(s) {}
  ~DeviceSocket();
  DeviceSocket(DeviceSocket&& other) noexcept : socket_(other.release()) {}
  DeviceSocket& operator=(DeviceSocket&& other) noexcept;
  DeviceSocket(const DeviceSocket&) = delete;
  DeviceSocket& operator=(const DeviceSocket&) = delete;

  // Connects to a local (AF_UNIX) socket or to host:port over TCP (host a name or a
  // numeric address). nullopt when the connection cannot be made; `error` then says why.
  static std::optional<DeviceSocket> connect_local(const std::string& path, std::string& error);
  static std::optional<DeviceSocket> connect_tcp(const std::string& host, std::uint16_t port, std::string& error);

  bool valid() const { return socket_ != invalid_native_socket; }
  NativeSocket native() const { return socket_; }
  NativeSocket release() {
    NativeSocket s = socket_;
    socket_ = invalid_native_socket;
    return s;
  }

  // Sends every byte; false when the connection fails (`error` says why).
  bool send_all(std::span<const char> bytes, std::string& error);
  // Receives between 1 and out.size() bytes into out, waiting at most timeout_ms.
  SocketRead receive_some(std::span<char> out, unsigned int timeout_ms, std::size_t& got, std::string& error);

  // Limits every later blocking send and receive on the socket (0: no limit).
  void set_io_timeout(unsigned int timeout_ms);

 private:
  NativeSocket socket_ = invalid_native_socket;
};

// True when the socket has data waiting or has closed, within timeout_ms.
bool socket_wait_readable(NativeSocket s, unsigned int timeout_ms);

// Ends both directions of the connection without closing the socket: a receive or wait
// under way on another thread returns (as closed) at once.
void socket_shutdown(NativeSocket s);

// True when the other end has closed the connection (or the socket is broken); never
// blocks and reads nothing.
bool socket_peer_closed(NativeSocket s);

// How many bytes sent on the socket the other end has not yet read (a local socket) or
// acknowledged (TCP); nullopt where the system does not tell.
std::optional<int> socket_unread_bytes(NativeSocket s);

// OpenSSL writes to a device's socket with write(), without MSG_NOSIGNAL: a device that
// has gone must fail the write, not end the process. Sets SIGPIPE to be ignored, once,
// unless the program has a handler of its own. Windows has no such signal.
void ignore_broken_pipe_signal();

}  // namespace velorin::ios
