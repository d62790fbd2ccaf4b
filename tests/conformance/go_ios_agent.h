// go-ios's tunnel agent (`ios tunnel start --userspace`) run against a fake iPhone, for
// tests and benchmarks of iOS 17 devices: it opens the device's CoreDeviceProxy tunnel
// and serves go-ios commands through it. The agent gets a home folder of its own, its
// API on a free loopback port and its tunnels on the ports after it; it is killed when
// the object goes.
#pragma once

#include "conformance/third_party_clients.h"
#include "support/child_process.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velorin::tests {

class GoIosAgent {
 public:
  // `usbmuxd` is the fake's address in go-ios's form ("unix:///...").
  GoIosAgent(std::string binary, std::string usbmuxd) : binary_(std::move(binary)), usbmuxd_(std::move(usbmuxd)) {
    char pattern[] = "/tmp/velorin-go-ios-home-XXXXXX";
    if (mkdtemp(pattern)) home_ = pattern;
    port_ = free_port_run(3);
  }
  ~GoIosAgent() {
    agent_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }
  GoIosAgent(const GoIosAgent&) = delete;
  GoIosAgent& operator=(const GoIosAgent&) = delete;

  bool ready() const { return !home_.empty() && port_ != 0; }

  // Starts the agent (killing one started before); it then looks for devices every second.
  bool start() {
    agent_.reset();
    agent_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{binary_, "tunnel", "start", "--userspace", "--pair-record-path=" + home_},
        environment());
    return agent_->started();
  }

  // Waits until the agent's API knows a tunnel to the device.
  bool wait_for_tunnel(const std::string& udid, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (api_status("GET", tunnel_path(udid)) == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Tells the agent to forget its tunnel to the device (it opens a new one on its next
  // round): the API's status, 204 when it knew one.
  int forget_tunnel(const std::string& udid) const { return api_status("DELETE", tunnel_path(udid)); }

  // What go-ios commands need to find the fake and this agent.
  Environment environment() const {
    return {{"USBMUXD_SOCKET_ADDRESS", usbmuxd_},
            {"HOME", home_},
            {"GO_IOS_AGENT_HOST", "127.0.0.1"},
            {"GO_IOS_AGENT_PORT", std::to_string(port_)},
            {"ENABLE_GO_IOS_AGENT", std::nullopt},
            {"GO_IOS_UDID", std::nullopt},
            {"udid", std::nullopt}};
  }

  // Runs `ios ARGS` through the agent.
  ProcessResult ios(std::vector<std::string> args, std::chrono::milliseconds timeout = kClientTimeout) const {
    args.insert(args.begin(), binary_);
    return run_process(args, environment(), timeout);
  }

  // Starts `ios ARGS` and leaves it running.
  std::unique_ptr<BackgroundProcess> start_ios(std::vector<std::string> args) const {
    args.insert(args.begin(), binary_);
    return std::make_unique<BackgroundProcess>(args, environment());
  }

  std::string output() const { return agent_ ? agent_->output() : std::string(); }

 private:
  static std::string tunnel_path(const std::string& udid) {
    std::string path = "/tunnel/";
    path += udid;
    return path;
  }

  // The first of `count` consecutive loopback ports free right now.
  static int free_port_run(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      RefusedPort first;
      int port = first.port();
      bool free = port + count - 1 <= 65535;
      for (int next = port + 1; free && next < port + count; ++next) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(next));
        free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
      }
      if (free) return port;
    }
    return 0;
  }

  // The status of one request to the agent's API; 0 when it did not answer.
  int api_status(const std::string& method, const std::string& path) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[256];
        ssize_t got = 0;
        while (reply.size() < 12 && (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
          reply.append(buffer, static_cast<std::size_t>(got));
        }
      }
    }
    close(fd);
    // "HTTP/1.1 200 OK"
    return reply.size() >= 12 && reply.compare(0, 5, "HTTP/") == 0 ? std::atoi(reply.c_str() + 9) : 0;
  }

  std::string binary_;
  std::string usbmuxd_;
  std::string home_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> agent_;
};

}  // namespace velorin::tests
