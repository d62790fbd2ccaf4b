#include "velorin/ios/lockdown/device_connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "velorin/ios/error_names.h"

namespace velorin::ios {

DeviceHandle open_device(const std::string& udid, const std::optional<std::string>& connection_type) {
  int options = 0;
  if (!connection_type) {
    options = IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK;
  } else if (*connection_type == "USB") {
    options = IDEVICE_LOOKUP_USBMUX;
  } else if (*connection_type == "Network") {
    options = IDEVICE_LOOKUP_NETWORK;
  } else {
    throw DeviceError(fmt::format("unknown connection type \"{}\"", *connection_type));
  }
  idevice_t device = nullptr;
  idevice_error_t err = idevice_new_with_options(&device, udid.c_str(), static_cast<idevice_options>(options));
  if (err != IDEVICE_E_SUCCESS || !device) {
    if (device) idevice_free(device);
    throw DeviceError(DeviceErrorCode::device_gone, fmt::format("device {} is not attached{}: {}", udid,
                                  connection_type ? " over " + *connection_type : std::string(),
                                  idevice_error_text(err)));
  }
  return DeviceHandle(device, [](idevice_t d) { idevice_free(d); });
}

ServiceConnection::ServiceConnection(DeviceHandle device, const lockdownd_service_descriptor& service, std::string name)
    : ServiceConnection(std::move(device), service.port, std::move(name)) {
  if (service.ssl_enabled) {
    idevice_error_t err = idevice_connection_enable_ssl(connection_.get());
    if (err != IDEVICE_E_SUCCESS) {
      throw DeviceError(idevice_error_code(err),
                        fmt::format("could not start TLS on {}: {}", name_, idevice_error_text(err)));
    }
  }
}

ServiceConnection::ServiceConnection(DeviceHandle device, std::uint16_t port, std::string name)
    : device_(std::move(device)), name_(std::move(name)) {
  idevice_connection_t connection = nullptr;
  idevice_error_t err = idevice_connect(device_.get(), port, &connection);
  if (err != IDEVICE_E_SUCCESS || !connection) {
    throw DeviceError(idevice_error_code(err),
                      fmt::format("could not connect to {}: {}", name_, idevice_error_text(err)));
  }
  connection_.reset(connection);
}

int ServiceConnection::fd() const {
  int fd = -1;
  if (idevice_connection_get_fd(connection_.get(), &fd) != IDEVICE_E_SUCCESS) return -1;
  return fd;
}

void ServiceConnection::send_all(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw DeviceError(name_ + ": message too long");
  size_t done = 0;
  while (done < bytes.size()) {
    uint32_t sent = 0;
    idevice_error_t err = idevice_connection_send(connection_.get(), bytes.data() + done,
                                                  static_cast<uint32_t>(bytes.size() - done), &sent);
    if (err != IDEVICE_E_SUCCESS) {
      throw DeviceError(idevice_error_code(err),
                        fmt::format("sending to {} failed: {}", name_, idevice_error_text(err)));
    }
    if (sent == 0)
      throw DeviceError(DeviceErrorCode::device_gone,
                        fmt::format("sending to {} failed: the connection is closed", name_));
    done += sent;
  }
}

void ServiceConnection::receive_exact(char* out, std::size_t size, unsigned int timeout_ms) {
  std::size_t done = 0;
  while (done < size) {
    uint32_t got = 0;
    const auto part = static_cast<uint32_t>(std::min<std::size_t>(size - done, std::numeric_limits<uint32_t>::max()));
    idevice_error_t err = idevice_connection_receive_timeout(connection_.get(), out + done, part, &got, timeout_ms);
    if (err == IDEVICE_E_TIMEOUT && got == 0)
      throw DeviceError(DeviceErrorCode::timeout, fmt::format("{} did not answer in time", name_));
    if (got == 0) {
      throw DeviceError(DeviceErrorCode::device_gone,
                        fmt::format("reading from {} failed: {}", name_, idevice_error_text(err)));
    }
    done += got;
  }
}

bool ServiceConnection::peer_closed() const {
  const int fd = this->fd();
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) return errno != EINTR;
  if (ready == 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void ServiceConnection::wait_until_read(std::chrono::milliseconds limit) const {
#if defined(__linux__)
  const int fd = this->fd();
  if (fd < 0) throw DeviceError(DeviceErrorCode::device_gone, fmt::format("{}: the connection is closed", name_));
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  // A device that keeps up reads within a few tens of microseconds: the first moments
  // are spent yielding rather than sleeping, whose wake-up alone would take longer.
  const auto spin_until = started + std::chrono::microseconds(300);
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // Bytes sent and not yet read by the other end (on a local socket), or not yet
    // acknowledged by it (over the network).
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return;
    if (unread <= 0) return;
    if (peer_closed())
      throw DeviceError(DeviceErrorCode::device_gone,
                        fmt::format("{} closed its connection before reading what was sent", name_));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      throw DeviceError(DeviceErrorCode::timeout,
                        fmt::format("{} has not read what was sent within {} ms", name_, limit.count()));
    if (now < spin_until) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
#else
  (void)limit;
#endif
}

}  // namespace velorin::ios
