/*
 * Opens local and TCP stream sockets, moves bytes over them and asks about their state, with most
 * differences between Winsock and POSIX kept in the small helpers at the top. Both connect
 * functions wrap a new handle in a DeviceSocket at once, so an early return closes it. The owner
 * then sends and receives through its methods, while the free functions at the end work on a bare
 * handle and never close it. Failures come back as return values, not exceptions.
 */
#include "velorin/ios/device_socket.h"

#include <csignal>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
// TCP_INFO_v0 (SIO_TCP_INFO) is declared for Windows 10 1703 and later.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <mstcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#endif

namespace velorin::ios {
namespace {

#if defined(_WIN32)
using SocketHandle = SOCKET;
bool invalid(SocketHandle s) { return s == INVALID_SOCKET; }
int last_error() { return WSAGetLastError(); }
bool interrupted(int) { return false; }
bool would_block(int e) { return e == WSAEWOULDBLOCK; }
void close_socket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }
int poll_one(NativeSocket s, short events, int timeout_ms, short& revents) {
  WSAPOLLFD p{static_cast<SOCKET>(s), events, 0};
  int r = ::WSAPoll(&p, 1, timeout_ms);
  revents = p.revents;
  return r;
}
constexpr int kNoSignal = 0;

// Winsock fails socket calls and name lookups until WSAStartup has run, so both connect functions
// call this first; the flag keeps it to one start per process.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

std::string error_text(int code) {
  char buf[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == '.')) buf[--n] = '\0';
  return n ? std::string(buf, n) : "socket error " + std::to_string(code);
}
#else
using SocketHandle = int;
bool invalid(SocketHandle s) { return s < 0; }
int last_error() { return errno; }
bool interrupted(int e) { return e == EINTR; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
void close_socket(NativeSocket s) { ::close(static_cast<int>(s)); }
// A signal can end poll early with EINTR, which says nothing about the socket, so the wait is made
// again. Above 0 means ready, 0 timed out, below 0 failed.
int poll_one(NativeSocket s, short events, int timeout_ms, short& revents) {
  pollfd p{static_cast<int>(s), events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  revents = p.revents;
  return r;
}
// A device that drops the connection must fail the send, not end the process.
constexpr int kNoSignal = MSG_NOSIGNAL;
void start_winsock() {}
std::string error_text(int code) { return std::strerror(code); }
#endif

// On POSIX the all-ones invalid_native_socket becomes -1 here, so a system call on an empty
// DeviceSocket fails instead of reaching some other descriptor.
SocketHandle handle(NativeSocket s) { return static_cast<SocketHandle>(s); }

}  // namespace

DeviceSocket::~DeviceSocket() {
  if (valid()) close_socket(socket_);
}

DeviceSocket& DeviceSocket::operator=(DeviceSocket&& other) noexcept {
  if (this != &other) {
    if (valid()) close_socket(socket_);
    socket_ = other.release();
  }
  return *this;
}

std::optional<DeviceSocket> DeviceSocket::connect_local(const std::string& path, std::string& error) {
  ignore_broken_pipe_signal();
  start_winsock();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that just fills sun_path is turned away too, since one byte must stay for the closing
  // zero: a 108-byte field takes at most 107. The zeroed address supplies that byte, as memcpy
  // copies none.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path is empty or too long";
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  SocketHandle s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (invalid(s)) {
    error = error_text(last_error());
    return std::nullopt;
  }
  DeviceSocket socket(static_cast<NativeSocket>(s));
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = error_text(last_error());
    return std::nullopt;
  }
  return socket;
}

std::optional<DeviceSocket> DeviceSocket::connect_tcp(const std::string& host, std::uint16_t port, std::string& error) {
  ignore_broken_pipe_signal();
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); r != 0 || !found) {
#if defined(_WIN32)
    error = error_text(r);
#else
    error = ::gai_strerror(r);
#endif
    return std::nullopt;
  }
  error = "no address to connect to";
  std::optional<DeviceSocket> connected;
  // Tries the addresses in the order the lookup gave them until one connects. `error` is not
  // cleared on success: it still holds the text set above or an earlier address's failure, so only
  // the returned optional tells the outcome.
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    SocketHandle s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (invalid(s)) {
      error = error_text(last_error());
      continue;
    }
    DeviceSocket socket(static_cast<NativeSocket>(s));
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = error_text(last_error());
      continue;
    }
    // Small requests and their answers go out at once.
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The move empties `socket`, so its destructor at the end of this pass leaves the connection
    // open.
    connected = std::move(socket);
  }
  ::freeaddrinfo(found);
  return connected;
}

// send may take fewer bytes than offered, so `done` moves on by what it took until nothing is
// left. On false, part of the bytes may already have gone out, so sending them again on this
// connection could repeat data. Running into the limit of set_io_timeout also ends as a failure.
bool DeviceSocket::send_all(std::span<const char> bytes, std::string& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Winsock takes the length as an int, so a piece is at most 1 GiB: 2.5 GiB needs at least
    // three sends.
    const std::size_t part = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    auto n = ::send(handle(socket_), bytes.data() + done, static_cast<int>(part), kNoSignal);
    if (n < 0) {
      int e = last_error();
      if (interrupted(e)) continue;
      error = error_text(e);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `out` must have room for at least one byte: a read of length 0 returns 0, which is taken for a
// closed connection.
SocketRead DeviceSocket::receive_some(std::span<char> out, unsigned int timeout_ms, std::size_t& got,
                                      std::string& error) {
  got = 0;
  for (;;) {
    short revents = 0;
    int ready = poll_one(socket_, POLLIN, static_cast<int>(timeout_ms), revents);
    if (ready == 0) return SocketRead::timeout;
    if (ready < 0) {
      error = error_text(last_error());
      return SocketRead::failed;
    }
    const std::size_t part = std::min<std::size_t>(out.size(), 1u << 30);
    auto n = ::recv(handle(socket_), out.data(), static_cast<int>(part), 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return SocketRead::data;
    }
    if (n == 0) return SocketRead::closed;
    int e = last_error();
    // poll can report a socket ready that then has nothing to read, so this goes back to waiting
    // instead of failing.
    if (interrupted(e) || would_block(e)) continue;
    error = error_text(e);
    return SocketRead::failed;
  }
}

void DeviceSocket::set_io_timeout(unsigned int timeout_ms) {
#if defined(_WIN32)
  DWORD value = timeout_ms;
#else
  timeval value{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
#endif
  ::setsockopt(handle(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
  ::setsockopt(handle(socket_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

// A closed or broken connection counts as readable, because `revents` is not looked at; the
// receive that follows tells which it is. A failed poll gives false, like a timeout.
bool socket_wait_readable(NativeSocket s, unsigned int timeout_ms) {
  short revents = 0;
  return poll_one(s, POLLIN, static_cast<int>(timeout_ms), revents) > 0;
}

void socket_shutdown(NativeSocket s) {
#if defined(_WIN32)
  ::shutdown(handle(s), SD_BOTH);
#else
  ::shutdown(handle(s), SHUT_RDWR);
#endif
}

bool socket_peer_closed(NativeSocket s) {
  if (s == invalid_native_socket) return true;
  short revents = 0;
  int ready = poll_one(s, POLLIN, 0, revents);
  if (ready < 0) return true;
  if (ready == 0) return false;
  // A hang-up or an error counts as closed even when bytes are still waiting to be read.
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  // Readable without blocking: a peek of 0 bytes means the other end has closed.
  auto n = ::recv(handle(s), &byte, 1, MSG_PEEK);
  if (n == 0) return true;
  // Waiting data counts as open; a close queued behind it shows once that data has been read.
  if (n > 0) return false;
  int e = last_error();
  return !(interrupted(e) || would_block(e));
}

std::optional<int> socket_unread_bytes(NativeSocket s) {
#if defined(_WIN32)
  // Over TCP, Windows 10 1703 and later tell the bytes sent and not yet acknowledged; other
  // sockets and older systems answer an error.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return static_cast<int>(info.BytesInFlight);
#elif defined(__linux__)
  int unread = 0;
  if (::ioctl(static_cast<int>(s), SIOCOUTQ, &unread) != 0) return std::nullopt;
  return unread;
#else
  (void)s;
  return std::nullopt;
#endif
}

void ignore_broken_pipe_signal() {
#if !defined(_WIN32)
  static std::once_flag once;
  std::call_once(once, [] {
    // sigaction without a new action only reads the present one, so SIGPIPE is changed only from
    // its default.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
#endif
}

}  // namespace velorin::ios
