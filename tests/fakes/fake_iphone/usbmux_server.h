// usbmuxd on a UNIX socket: ListDevices, Listen (attach, detach and paired events),
// Connect (after which the socket carries the device port's bytes), the pair record
// messages and ReadBUID, in the binary (version 0) and plist (version 1) protocols.
#pragma once

#include "fakes/fake_iphone/connection.h"
#include "fakes/fake_iphone/registry.h"
#include "fakes/fake_iphone/thread_group.h"

#include <memory>
#include <string>
#include <thread>

namespace fake_iphone {

class UsbmuxServer {
 public:
  // Listens on `path` (a stale socket file there is replaced). Throws
  // std::runtime_error when it cannot.
  UsbmuxServer(std::string path, Registry& registry, ThreadGroup& threads);
  ~UsbmuxServer();
  UsbmuxServer(const UsbmuxServer&) = delete;
  UsbmuxServer& operator=(const UsbmuxServer&) = delete;

  // Stops accepting clients and removes the socket file; served connections are
  // ended by the registry.
  void stop();

 private:
  void accept_loop();
  void serve_client(const std::shared_ptr<Connection>& connection);

  std::string path_;
  Registry& registry_;
  ThreadGroup& threads_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread accept_thread_;
};

}  // namespace fake_iphone
