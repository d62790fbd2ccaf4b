// The TCP side of network-attached devices. A client of a device that usbmuxd
// lists as "Network" (libimobiledevice does this) connects straight to the address
// in the listing, at lockdownd's port and at the ports of started services. Each
// network attachment gets a loopback address of its own (127.x.y.z) so that port
// 62078 is free for it, and one thread accepts on every listening socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace fake_iphone {

class TcpEndpoints {
 public:
  // Called on the accepting thread with the new socket, which it then owns.
  using AcceptHandler = std::function<void(uint32_t attachment_id, uint16_t port, int fd)>;

  explicit TcpEndpoints(AcceptHandler on_accept);
  ~TcpEndpoints();
  TcpEndpoints(const TcpEndpoints&) = delete;
  TcpEndpoints& operator=(const TcpEndpoints&) = delete;

  void stop();

  // Listens on a loopback address where `port` is free; the address, or nullopt.
  std::optional<in_addr> listen_on_free_loopback(uint32_t attachment_id, uint16_t port);
  // Listens on `address`:`port` (0: any free port); the port, or 0 when it cannot.
  uint16_t listen(uint32_t attachment_id, in_addr address, uint16_t port);
  void close(uint32_t attachment_id, uint16_t port);
  void close_all(uint32_t attachment_id);

 private:
  struct Listener {
    int fd;
    uint32_t attachment_id;
    uint16_t port;
  };
  void run();
  void wake();

  AcceptHandler on_accept_;
  std::mutex mutex_;
  std::map<int, Listener> listeners_;  // by fd
  bool stopping_ = false;
  int wake_fd_;
  std::thread thread_;
};

}  // namespace fake_iphone
