// usbmuxd on a UNIX socket and/or a TCP address (where Apple's usbmuxd listens on
// Windows, 127.0.0.1:27015): ListDevices, Listen (attach, detach and paired events),
// Connect (after which the socket carries the device port's bytes), the pair record
// messages and ReadBUID, in the binary (version 0) and plist (version 1) protocols.
#pragma once

#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/listen_socket.h"
#include "fakes/fake_iphone/registry.h"
#include "fakes/fake_iphone/thread_group.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace fake_iphone {

class UsbmuxServer {
 public:
  // Listens on the UNIX socket `path` (a stale socket file there is replaced) unless it
  // is empty, and on `tcp` when given. Throws std::runtime_error when it cannot.
  UsbmuxServer(std::string path, std::optional<HostPort> tcp, Registry& registry, ThreadGroup& threads);
  ~UsbmuxServer();
  UsbmuxServer(const UsbmuxServer&) = delete;
  UsbmuxServer& operator=(const UsbmuxServer&) = delete;

  // Stops accepting clients and removes the socket file; served connections are
  // ended by the registry.
  void stop();

  // The TCP address with the port it took, when listening on TCP.
  const std::optional<HostPort>& tcp_address() const { return tcp_address_; }

 private:
  void accept_loop();
  void serve_client(const std::shared_ptr<Connection>& connection);

  std::string path_;
  Registry& registry_;
  ThreadGroup& threads_;
  int listen_fd_ = -1;
  int tcp_fd_ = -1;
  std::optional<HostPort> tcp_address_;
  int wake_fd_ = -1;
  std::thread accept_thread_;
};

}  // namespace fake_iphone
