// Listening sockets for the fake's servers: TCP on a "host:port" address (port 0:
// any free port) and a UNIX socket at a path. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fake_iphone {

struct HostPort {
  std::string host;
  uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:27015", "[::1]:27015"
};

// "127.0.0.1:27015", "localhost:0", "[::1]:27015"; nullopt when it is none of these.
std::optional<HostPort> parse_host_port(const std::string& text);

// A listening socket (close-on-exec, non-blocking accept) and the port it took;
// throws std::runtime_error with the reason when it cannot listen.
struct TcpListener {
  int fd = -1;
  HostPort address;  // with the port actually bound
};
TcpListener listen_tcp(const HostPort& address);

// Listens on `path`, replacing a stale socket file there (but nothing else); throws
// std::runtime_error when it cannot.
int listen_unix(const std::string& path);

}  // namespace fake_iphone
