/*
 * Accepts TCP clients for many listening sockets on one thread and hands each accepted socket to a
 * handler. Other threads add and remove listeners in a map guarded by the mutex, then write to an
 * eventfd so that the polling thread rebuilds its descriptor list from the map. The handler runs
 * outside the mutex. Stopping sets a flag, wakes and joins the thread, and closes the remaining
 * listeners after that.
 */
#include "fakes/fake_iphone/tcp_endpoints.h"

#include "fakes/fake_iphone/certificates.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace fake_iphone {

namespace {

int open_listener(in_addr address, uint16_t port, uint16_t* bound_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_addr = address;
  socket_address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof socket_address;
  // With port 0 the kernel picks the port at bind(), so the real number is read back from the
  // socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&socket_address), &length);
  *bound_port = ntohs(socket_address.sin_port);
  return fd;
}

}  // namespace

TcpEndpoints::TcpEndpoints(AcceptHandler on_accept)
    : on_accept_(std::move(on_accept)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

TcpEndpoints::~TcpEndpoints() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Waits for a running handler to return, so the handler itself must not call this: the thread
// would join itself. A later call returns early once the thread is joined.
void TcpEndpoints::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake();
  // Joined without the lock, because run() needs the mutex to see stopping_.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& [fd, listener] : listeners_) ::close(fd);
  listeners_.clear();
}

// Several wakes before the next read add up in the eventfd's counter, and one read clears them
// all.
void TcpEndpoints::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

// `port` must not be 0, which is what listen() returns for failure. A failed attempt draws a new
// address.
std::optional<in_addr> TcpEndpoints::listen_on_free_loopback(uint32_t attachment_id, uint16_t port) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string random = random_bytes(3);
    in_addr address{};
    // 127.a.b.c with a >= 1 keeps clear of 127.0.0.x, where other programs listen.
    uint32_t a = 1 + static_cast<unsigned char>(random[0]) % 254;
    uint32_t b = static_cast<unsigned char>(random[1]);
    uint32_t c = 1 + static_cast<unsigned char>(random[2]) % 254;
    // Random bytes 254, 7 and 9 give a = 1 + 254 % 254 = 1, b = 7 and c = 1 + 9 = 10, so
    // 127.1.7.10.
    address.s_addr = htonl((127u << 24) | (a << 16) | (b << 8) | c);
    if (listen(attachment_id, address, port) == port) return address;
  }
  return std::nullopt;
}

uint16_t TcpEndpoints::listen(uint32_t attachment_id, in_addr address, uint16_t port) {
  uint16_t bound = 0;
  int fd = open_listener(address, port, &bound);
  if (fd < 0) return 0;
  {
    std::lock_guard lock(mutex_);
    // stop() may already have emptied the map, and then nothing would close a descriptor added
    // now.
    if (stopping_) {
      ::close(fd);
      return 0;
    }
    listeners_[fd] = {fd, attachment_id, bound};
  }
  wake();
  return bound;
}

void TcpEndpoints::close(uint32_t attachment_id, uint16_t port) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second.attachment_id == attachment_id && it->second.port == port) {
      ::close(it->first);
      listeners_.erase(it);
      break;
    }
  }
  wake();
}

void TcpEndpoints::close_all(uint32_t attachment_id) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second.attachment_id == attachment_id) {
      ::close(it->first);
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
  wake();
}

void TcpEndpoints::run() {
  for (;;) {
    // A snapshot of the map, so that poll() can wait without the mutex; later changes are
    // announced through wake_fd_.
    std::vector<pollfd> fds;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (const auto& [fd, listener] : listeners_) fds.push_back({fd, POLLIN, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      // While the counter is above zero poll() returns at once, so it has to be read back to zero.
      uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint32_t attachment_id = 0;
      uint16_t port = 0;
      int client = -1;
      {
        // Lookup and accept share one lock, so close() cannot close the descriptor between them.
        std::lock_guard lock(mutex_);
        auto found = listeners_.find(fds[i].fd);
        if (found == listeners_.end()) continue;  // closed meanwhile
        // The listener does not block; the accepted socket does (Linux does not pass the flag on).
        client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        attachment_id = found->second.attachment_id;
        port = found->second.port;
      }
      if (client < 0) continue;
      // Outside the lock, so the handler may call listen() or close() without a deadlock.
      on_accept_(attachment_id, port, client);
    }
  }
}

}  // namespace fake_iphone
