// Finding and running the third-party device clients the fake iPhone must satisfy:
// libimobiledevice's tools (Debian's libimobiledevice-utils) and go-ios (npm).
#pragma once

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velorin::tests {

inline constexpr std::chrono::seconds kClientTimeout{40};

// A libimobiledevice tool from PATH, or nullopt.
inline std::optional<std::string> libimobiledevice_tool(const std::string& name) { return find_in_path(name); }

// go-ios's binary as npm installs it next to the sources, or from PATH.
inline std::optional<std::string> go_ios_binary() {
  std::filesystem::path source_dir = VELORIN_TEST_SOURCE_DIR;
  std::filesystem::path installed =
      source_dir.parent_path() / "node_modules" / "go-ios" / "dist" / "go-ios-linux-amd64_linux_amd64" / "ios";
  if (access(installed.c_str(), X_OK) == 0) return installed.string();
  return find_in_path("ios");
}

// A TCP port nothing answers on while this object lives: go-ios asks its agent and
// tunnel service on fixed ports, and must find nobody there.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);  // bound, never listening
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace velorin::tests
