/*
 * Parses and prints host:port addresses and opens listening sockets for them and for UNIX paths.
 * listen_tcp tries the resolved addresses in turn and keeps the first that binds and listens. Both
 * listen functions close what they opened before they throw; on success the caller owns the
 * descriptor and must close it.
 */
#include "fakes/fake_iphone/listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fake_iphone {

std::string HostPort::text() const {
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<HostPort> parse_host_port(const std::string& text) {
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". "::1:80" leaves
  // the host "::1", which is refused below for want of brackets.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  HostPort address;
  address.host = text.substr(0, colon);
  if (address.host.front() == '[') {
    if (address.host.size() < 3 || address.host.back() != ']') return std::nullopt;
    address.host = address.host.substr(1, address.host.size() - 2);
  } else if (address.host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  std::string port = text.substr(colon + 1);
  // At most five digits keeps std::stoul from overflowing; 99999 gets this far and fails the range
  // check.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long value = std::stoul(port);
  if (value > 65535) return std::nullopt;
  address.port = static_cast<uint16_t>(value);
  return address;
}

TcpListener listen_tcp(const HostPort& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    throw std::runtime_error("cannot resolve " + address.text());
  }
  std::string reason;
  TcpListener listener;
  for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    int fd = ::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      // Saved before close(), which may change errno.
      reason = std::strerror(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // With port 0 the kernel picks the port, so it has to be read back. The host stays as the
    // caller gave it, not the address it resolved to.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    listener.fd = fd;
    listener.address.host = address.host;
    listener.address.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    break;
  }
  freeaddrinfo(found);
  if (listener.fd < 0) throw std::runtime_error("cannot listen on " + address.text() + ": " + reason);
  return listener;
}

int listen_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero copied below.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path is empty or too long: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing {};
  // bind() fails when the path exists, so an old socket is removed first. lstat() looks at a
  // symbolic link itself, so a link is refused even if it leads to a socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw std::runtime_error("not a socket: " + path);
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("no socket for " + path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + path + ": " + reason);
  }
  return fd;
}

}  // namespace fake_iphone
